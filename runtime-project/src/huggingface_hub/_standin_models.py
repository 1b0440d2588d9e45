"""The stand-in runtime's own model snapshots.

The stand-in answers without weights, so a fresh machine needs nothing from the network: when no
source is configured, snapshot_download lays these files out as the snapshot of their repository.
Each snapshot holds small configuration files and weight files without tensors. Where the app
judges a model by the sizes of its weight files (the image model), the weight file has that size
and is laid out sparse, so it takes no disk space.
"""

from __future__ import annotations

import hashlib
import json
import struct
from dataclasses import dataclass


@dataclass(frozen=True)
class Sparse:
    """A file of `size` zero bytes, laid out without writing them."""

    size: int


def _json(value: dict) -> bytes:
    return (json.dumps(value, ensure_ascii=False, indent=2, sort_keys=True) + "\n").encode()


def _safetensors_without_tensors() -> bytes:
    header = json.dumps({"__metadata__": {"format": "pt", "nimbra": "stand-in"}}).encode()
    header += b" " * (-len(header) % 8)
    return struct.pack("<Q", len(header)) + header


_NOTE = "Offline stand-in snapshot of the Nimbra runtime: configuration only, no weights.\n"
_WEIGHTS = _safetensors_without_tensors()


def _language_model(model_type: str, **extra) -> dict[str, bytes | Sparse]:
    return {
        "README.md": _NOTE.encode(),
        "config.json": _json({"model_type": model_type, "nimbra_stand_in": True, **extra}),
        "model.safetensors": _WEIGHTS,
    }


SNAPSHOTS: dict[str, dict[str, bytes | Sparse]] = {
    "Qwen/Qwen3-4B-MLX-4bit": _language_model("qwen3"),
    "mlx-community/Qwen3-VL-4B-Instruct-4bit": _language_model("qwen3_vl"),
    "mlx-community/Qwen3-TTS-12Hz-0.6B-CustomVoice-4bit": _language_model("qwen3_tts"),
    "segmind/tiny-sd": {
        "README.md": _NOTE.encode(),
        "model_index.json": _json({"_class_name": "StableDiffusionPipeline", "nimbra_stand_in": True}),
        "text_encoder/config.json": _json({"model_type": "clip_text_model"}),
        "text_encoder/pytorch_model.bin": Sparse(240_000_000),
        "unet/config.json": _json({"_class_name": "UNet2DConditionModel"}),
        "unet/diffusion_pytorch_model.bin": Sparse(640_000_000),
        "vae/config.json": _json({"_class_name": "AutoencoderKL"}),
        "vae/diffusion_pytorch_model.bin": Sparse(165_000_000),
    },
}


def snapshot(repo_id: str) -> dict[str, bytes | Sparse] | None:
    """The stand-in's files of a repository, or None when the stand-in has no such model."""
    return SNAPSHOTS.get(repo_id)


def commit(files: dict[str, bytes | Sparse]) -> str:
    """One version per snapshot: its commit follows from its contents."""
    digest = hashlib.sha1()
    for name in sorted(files):
        content = files[name]
        digest.update(name.encode() + b"\0")
        digest.update(content if isinstance(content, bytes) else b"sparse:%d" % content.size)
        digest.update(b"\0")
    return digest.hexdigest()
