"""Build backend of the stand-in runtime, standard library only.

The app installs the project with "pip install -e <project>[vision,documents,images]" into an
environment that may have no network: a backend fetched from an index (setuptools, wheel)
would make that fail, so the project builds its own wheels. Metadata come from the [project]
table of pyproject.toml; the packages are everything under src/ named in PACKAGES.
"""

from __future__ import annotations

import base64
import hashlib
import io
import tarfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "src"
TAG = "py3-none-any"


def _project() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as file:
        return tomllib.load(file)["project"]


def _base_name(project: dict) -> str:
    return f"{project['name']}-{project['version']}"


def _metadata(project: dict) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
        f"Requires-Python: {project['requires-python']}",
    ]
    lines += [f"Requires-Dist: {requirement}" for requirement in project.get("dependencies", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {needed}; extra == "{extra}"' for needed in requirements]
    return "\n".join(lines) + "\n"


def _entry_points(project: dict) -> str:
    scripts = project.get("scripts", {})
    lines = [f"{name} = {target}\n" for name, target in scripts.items()]
    return "[console_scripts]\n" + "".join(lines)


# The runtime's package, and the stand-ins of the libraries its downloads and voice import.
PACKAGES = ("nimbra", "huggingface_hub", "mlx_audio", "misaki")


def _package_files() -> list[Path]:
    return sorted(
        path
        for package in PACKAGES
        for path in (SOURCE / package).rglob("*")
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc"
    )


def _wheel(wheel_directory: str, payload: dict[str, bytes]) -> str:
    project = _project()
    base = _base_name(project)
    dist_info = f"{base}.dist-info"
    files = dict(payload)
    files[f"{dist_info}/METADATA"] = _metadata(project).encode()
    files[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: nimbra_build_backend\nRoot-Is-Purelib: true\nTag: {TAG}\n"
    ).encode()
    files[f"{dist_info}/entry_points.txt"] = _entry_points(project).encode()
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()

    wheel_name = f"{base}-{TAG}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    payload = {path.relative_to(SOURCE).as_posix(): path.read_bytes() for path in _package_files()}
    return _wheel(wheel_directory, payload)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file keeps the installed package pointing at this checkout.
    return _wheel(wheel_directory, {"__editable__.nimbra.pth": f"{SOURCE}\n".encode()})


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = _base_name(project)
    members = [ROOT / "pyproject.toml", ROOT / "README.md", *(ROOT / "backend").glob("*.py")]
    members += _package_files()
    sdist_name = f"{base}.tar.gz"
    target = Path(sdist_directory) / sdist_name
    with tarfile.open(target, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in members:
            sdist.add(path, arcname=f"{base}/{path.relative_to(ROOT).as_posix()}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return sdist_name
