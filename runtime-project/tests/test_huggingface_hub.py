"""The hub library stand-in, run the way the app runs it: `python -c <download script>`."""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
REVISION = "52a5ab34fa604bc8af6d3ce0cac0cab10b7eb495"
SCRIPT = ('from huggingface_hub import snapshot_download\n'
          'snapshot_download(repo_id="Qwen/Qwen3-4B-MLX-4bit", revision="%s")' % REVISION)
FILES = {"config.json": b'{"model_type": "qwen3"}', "model.safetensors": bytes(range(256)) * 40,
         "tokenizer/vocab.txt": "你好\n".encode()}


def download(env, script=SCRIPT):
    return subprocess.run([sys.executable, "-c", script], cwd=PROJECT, env=env,
                          capture_output=True, timeout=60)


class HubStandInTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)
        self.source = self.scratch / "source"
        for name, data in FILES.items():
            path = self.source / "Qwen" / "Qwen3-4B-MLX-4bit" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        (self.source / "Qwen" / "Qwen3-4B-MLX-4bit" / ".git").mkdir()
        (self.source / "Qwen" / "Qwen3-4B-MLX-4bit" / ".git" / "HEAD").write_text("ref")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("HF_HUB_CACHE", "HF_HOME", "HF_HUB_OFFLINE", "NIMBRA_HF_SOURCE")}
        self.env.update(HOME=str(self.scratch / "home"), PYTHONPATH=str(PROJECT / "src"),
                        PYTHONDONTWRITEBYTECODE="1")
        self.model = self.scratch / "home/.cache/huggingface/hub/models--Qwen--Qwen3-4B-MLX-4bit"

    def assert_snapshot(self, model, commit):
        snapshot = model / "snapshots" / commit
        for name, data in FILES.items():
            link = snapshot / name
            self.assertTrue(link.is_symlink(), name)
            self.assertFalse(os.path.isabs(os.readlink(link)), "links are relative, as the hub's")
            self.assertEqual(link.resolve().parent, (model / "blobs").resolve())
            self.assertEqual(link.read_bytes(), data)
        self.assertEqual(sorted(p.name for p in (model / "blobs").iterdir()),
                         sorted(p.resolve().name for p in snapshot.rglob("*") if p.is_symlink()),
                         "one complete blob per file, nothing left half-written")
        self.assertFalse((snapshot / ".git").exists())
        self.assertEqual((model / "refs" / "main").read_text(), commit)

    def test_folder_source_fills_the_cache_and_a_later_offline_run_finds_it(self):
        first = download(dict(self.env, NIMBRA_HF_SOURCE=str(self.source)))
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assert_snapshot(self.model, REVISION)

        # Without a source the cached revision is returned, like the real library offline.
        script = SCRIPT.replace("snapshot_download(", "print(snapshot_download(") + ")"
        again = download(self.env, script)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout.decode().strip(), str(self.model / "snapshots" / REVISION))

    def test_without_a_source_only_a_model_the_stand_in_lacks_fails_like_an_offline_download(self):
        unknown = SCRIPT.replace("Qwen/Qwen3-4B-MLX-4bit", "Qwen/Unknown-Model")
        cases = [
            ("no source, a model the stand-in lacks", {}, unknown, "models--Qwen--Unknown-Model"),
            ("empty source, a model the stand-in lacks", {"NIMBRA_HF_SOURCE": ""}, unknown,
             "models--Qwen--Unknown-Model"),
            ("offline mode with a source", {"NIMBRA_HF_SOURCE": str(self.source),
                                            "HF_HUB_OFFLINE": "1"}, SCRIPT, self.model.name),
            ("offline mode, a model of the stand-in", {"HF_HUB_OFFLINE": "1"}, SCRIPT,
             self.model.name),
        ]
        for name, extra, script, folder in cases:
            with self.subTest(name):
                result = download(dict(self.env, **extra), script)
                self.assertEqual(result.returncode, 1)
                stderr = result.stderr.decode()
                self.assertIn("huggingface_hub.errors.LocalEntryNotFoundError", stderr)
                self.assertIn("Please check your internet connection", stderr)
                self.assertFalse((self.model.parent / folder / "snapshots").exists())

    def test_without_a_source_the_models_the_app_installs_come_from_the_stand_in(self):
        hub = self.scratch / "home/.cache/huggingface/hub"
        cases = [
            # repository, pinned revision, files that must be there
            ("Qwen/Qwen3-4B-MLX-4bit", REVISION, ["config.json", "model.safetensors"]),
            ("mlx-community/Qwen3-VL-4B-Instruct-4bit", "2fd8dacbdb8f1e54b8c005f081ec5bf79c56376b",
             ["config.json", "model.safetensors"]),
            ("mlx-community/Qwen3-TTS-12Hz-0.6B-CustomVoice-4bit", None,
             ["config.json", "model.safetensors"]),
        ]
        for repo, revision, names in cases:
            with self.subTest(repo):
                arguments = 'repo_id="%s"' % repo + (', revision="%s"' % revision if revision else "")
                script = ("from huggingface_hub import snapshot_download\n"
                          "print(snapshot_download(%s))" % arguments)
                for attempt in ("first", "again, with the snapshot in place"):
                    result = download(self.env, script)
                    self.assertEqual(result.returncode, 0, (attempt, result.stderr))
                model = hub / ("models--" + repo.replace("/", "--"))
                commit = (model / "refs" / "main").read_text()
                self.assertEqual(commit, revision or commit)
                snapshot = model / "snapshots" / commit
                self.assertEqual(result.stdout.decode().strip(), str(snapshot))
                for name in names:
                    link = snapshot / name
                    self.assertTrue(link.is_symlink(), name)
                    self.assertEqual(link.resolve().parent, (model / "blobs").resolve())
                config = json.loads((snapshot / "config.json").read_text())
                self.assertTrue(config["nimbra_stand_in"])
                # A weights file with a header and no tensors, as safetensors readers expect.
                weights = (snapshot / "model.safetensors").read_bytes()
                length = int.from_bytes(weights[:8], "little")
                self.assertEqual(len(weights), 8 + length)
                self.assertIn("__metadata__", json.loads(weights[8:]))
                self.assertEqual(len(list((model / "blobs").iterdir())),
                                 len([p for p in snapshot.rglob("*") if p.is_symlink()]))

    def test_without_a_source_the_image_model_is_laid_out_sparse_in_its_folder(self):
        target = self.scratch / "home/.cache/nimbra/models/tiny-sd"
        script = ("import sys; from huggingface_hub import snapshot_download; "
                  "snapshot_download(repo_id=sys.argv[1], local_dir=sys.argv[2])")
        # The sizes the app requires before it counts the model as downloaded.
        weights = {"unet/diffusion_pytorch_model.bin": 640000000,
                   "vae/diffusion_pytorch_model.bin": 165000000,
                   "text_encoder/pytorch_model.bin": 240000000}
        for attempt in ("first", "again"):
            result = subprocess.run([sys.executable, "-c", script, "segmind/tiny-sd", str(target)],
                                    cwd=PROJECT, env=self.env, capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, (attempt, result.stderr))
        for name, size in weights.items():
            info = (target / name).stat()
            self.assertEqual(info.st_size, size, name)
            self.assertLess(info.st_blocks * 512, 1024 * 1024, "no disk space taken: " + name)
        self.assertTrue((target / "model_index.json").is_file())
        self.assertEqual([p.name for p in target.rglob("*.incomplete")], [])

    def test_cache_folder_follows_the_environment(self):
        home = self.scratch / "home"
        cases = [
            ("HF_HUB_CACHE with a tilde", {"HF_HUB_CACHE": "~/hub-cache", "HF_HOME": "/nowhere"},
             home / "hub-cache"),
            ("empty HF_HUB_CACHE counts as unset", {"HF_HUB_CACHE": "", "HF_HOME": "~/hf"},
             home / "hf/hub"),
            ("default", {}, home / ".cache/huggingface/hub"),
        ]
        for name, extra, cache in cases:
            with self.subTest(name):
                env = dict(self.env, NIMBRA_HF_SOURCE=str(self.source), **extra)
                result = download(env, SCRIPT.replace(REVISION, "main"))
                self.assertEqual(result.returncode, 0, result.stderr)
                model = cache / "models--Qwen--Qwen3-4B-MLX-4bit"
                commit = (model / "refs" / "main").read_text()
                self.assertRegex(commit, "^[0-9a-f]{40}$")
                self.assert_snapshot(model, commit)

    def test_loopback_http_source_answers_like_the_hub(self):
        requests = []

        class Hub(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                prefix = "/Qwen/Qwen3-4B-MLX-4bit/resolve/" + REVISION + "/"
                if self.path == "/api/models/Qwen/Qwen3-4B-MLX-4bit/revision/" + REVISION:
                    body = json.dumps({"sha": REVISION,
                                       "siblings": [{"rfilename": n} for n in FILES]}).encode()
                elif self.path.startswith(prefix) and self.path[len(prefix):] in FILES:
                    body = FILES[self.path[len(prefix):]]
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d" % server.server_address[1]

        result = download(dict(self.env, NIMBRA_HF_SOURCE=url))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_snapshot(self.model, REVISION)
        self.assertEqual(len(requests), 1 + len(FILES))

        # Only the loopback address: a source elsewhere would reach the network.
        refused = download(dict(self.env, NIMBRA_HF_SOURCE="http://example.org"),
                           SCRIPT.replace("Qwen3-4B", "Other"))
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(b"loopback", refused.stderr)


if __name__ == "__main__":
    unittest.main()
