"""Runs the stand-in command line as a child process, the way the app does."""

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
CHECKPOINT = "artifacts/demo/checkpoints/final.pt"
TOKENIZER = "artifacts/demo/tokenizer.model"
TAG = "（离线替身运行时）"


def environment(**hooks):
    # Without PYTHONUNBUFFERED the child's output is block-buffered, as under the app.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("NIMBRA_STANDIN_") and k != "PYTHONUNBUFFERED"}
    env.update(PYTHONPATH=str(PROJECT / "src"), NIMBRA_STANDIN_DELAY="0", **hooks)
    return env


def command(*arguments):
    return [sys.executable, "-m", "nimbra.cli", *arguments]


def run(*arguments, **hooks):
    return subprocess.run(
        command(*arguments), cwd=PROJECT, env=environment(**hooks), capture_output=True, timeout=60
    )


def parsed_lines(stdout: bytes):
    text = stdout.decode("utf-8")
    assert text.endswith("\n"), text
    return [json.loads(line) for line in text[:-1].split("\n")]


class StandInTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)
        self.image = self.scratch / "photo.png"
        self.image.write_bytes(b"\x89PNG" + bytes(96))
        self.workspace = self.scratch / "workspace"
        self.workspace.mkdir()
        for name in ("notes.md", "报告.txt"):
            (self.workspace / name).write_text("x")

    def message_file(self, text, name="message.txt"):
        # As the app writes it: the whole message as UTF-8 text, in a file only its owner reads.
        path = self.scratch / name
        path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        path.chmod(0o600)
        return "--message-file=" + str(path)

    def write_history(self, messages, **extra):
        path = self.scratch / "history.json"
        path.write_text(json.dumps({"version": 1, "messages": messages, **extra}), "utf-8")
        return str(path)

    def answer(self, *arguments, **hooks):
        result = run(*arguments, **hooks)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        lines = parsed_lines(result.stdout)
        deltas = [line["text"] for line in lines if line.get("event") == "delta"]
        self.assertEqual([line.get("event") for line in lines[len(deltas) :]], ["complete", None])
        complete, final = lines[-2:]
        self.assertEqual(complete["reply"], final["reply"])
        return "".join(deltas), final

    def subcommands(self, text):
        # The argument lists the app builds for each answer mode.
        message = self.message_file(text)
        return {
            "open-generate": ["open-generate", message, "--temperature", "0.2",
                              "--max-tokens", "256"],
            "vision-generate": ["vision-generate", "--image", str(self.image), message],
            "math-generate": ["math-generate", message, "--max-tokens", "512",
                              "--temperature", "0.6"],
            "chat": ["chat", "--device", "mps", "--checkpoint", CHECKPOINT,
                     "--tokenizer", TOKENIZER, message, "--temperature", "0.2",
                     "--top-k", "20", "--max-new-tokens", "80"],
            "agent-run": ["agent-run", "--workspace", str(self.workspace), message,
                          "--answer", "--max-tokens", "384"],
        }

    def test_every_subcommand_streams_and_ends_with_the_reply_object(self):
        message = '-starts with a hyphen\n"quoted" 第二行'
        history = self.write_history(
            [{"role": "user", "content": "你好"}, {"role": "assistant", "content": "a/b"},
             {"role": "user", "content": "再说一次"}]
        )
        details = {"vision-generate": "100 字节", "agent-run": "notes.md、报告.txt",
                   "chat": "mps"}
        for name, arguments in self.subcommands(message).items():
            with self.subTest(name):
                streamed, final = self.answer(*arguments, "--history-file", history)
                self.assertEqual(streamed, final["reply"])
                expected = (TAG, name, f"{len(message)} 个字符", "3 条消息", details.get(name, ""))
                for text in expected:
                    self.assertIn(text, final["reply"])
                self.assertEqual("verified" in final, name == "math-generate")

    def test_thinking_section_reaches_only_the_deltas(self):
        base = ["open-generate", self.message_file("hi"), "--temperature", "0.6",
                "--max-tokens", "768"]
        plain, _ = self.answer(*base)
        streamed, final = self.answer(*base, "--thinking", "--stream")
        self.assertTrue(streamed.startswith("<think>"))
        self.assertEqual(streamed.split("</think>", 1)[1], final["reply"])
        self.assertEqual(final["reply"], plain)
        self.assertNotIn("<think>", plain)

    def test_math_marks_evaluated_arithmetic_as_verified(self):
        language = "\n\nReply in the language identified by BCP-47 code en."
        cases = [
            ("以下是用户上传文件的内容：\n1 + 1\n\n用户问题：12 * (3 + 4) / 5" + language, True,
             "= 16.8"),
            ("算一下\n-(2 - 9) * 3", True, "= 21"),
            ("1 / 3" + language, True, "≈ 0.333333333333"),
            ("用户问题：2 + 2\n那么呢？", False, "不是简单算式"),
            ("1 / (2 - 2)", False, "不是简单算式"),
            ("2 ** 8", False, "不是简单算式"),
            ("__import__('os')", False, "不是简单算式"),
        ]
        for message, verified, expected in cases:
            with self.subTest(message):
                _, final = self.answer(*self.subcommands(message)["math-generate"])
                self.assertIs(final["verified"], verified)
                self.assertEqual(final["engine"], "nimbra-thinking")
                self.assertIn(expected, final["reply"])

    def test_failures_exit_with_status_and_stderr(self):
        missing = str(self.scratch / "missing")
        x = self.message_file("x")
        cases = [
            ("missing image", ["vision-generate", "--image", missing, x], {}, 1),
            ("image is a folder", ["vision-generate", "--image", str(self.scratch), x], {}, 1),
            ("missing workspace", ["agent-run", "--workspace", missing, x], {}, 1),
            ("empty workspace path", ["agent-run", "--workspace", "", x], {}, 1),
            ("missing checkpoint", ["chat", "--checkpoint", missing, "--tokenizer", TOKENIZER, x],
             {}, 1),
            ("bad history", ["open-generate", x, "--history-file",
                             self.write_history([{"role": "system", "content": "x"}])], {}, 1),
            ("forced exit", ["open-generate", x], {"NIMBRA_STANDIN_EXIT": "3"}, 3),
            ("missing message file", ["open-generate", "--message-file=" + missing], {}, 1),
            ("message file not UTF-8", ["open-generate", self.message_file(b"\xff", "bad.txt")],
             {}, 1),
            ("message file over the limit",
             ["open-generate", self.message_file("x" * 131073, "long.txt")], {}, 1),
            ("no message", ["open-generate"], {}, 2),
            ("message on the command line", ["open-generate", "--message=x"], {}, 2),
        ]
        for name, arguments, hooks, status in cases:
            with self.subTest(name):
                result = run(*arguments, **hooks)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr.strip())
                self.assertNotIn(b"mlx_vlm", result.stderr.lower())

    def test_forced_exit_writes_the_given_stderr_bytes(self):
        text = "ModuleNotFoundError: No module named 'mlx_vlm'"
        result = run("open-generate", self.message_file("x"), NIMBRA_STANDIN_EXIT="1",
                     NIMBRA_STANDIN_STDERR=text)
        self.assertEqual((result.returncode, result.stderr), (1, text.encode() + b"\n"))

    def test_no_reply_hook_writes_deltas_only(self):
        result = run("open-generate", self.message_file("x"), NIMBRA_STANDIN_NO_REPLY="1")
        self.assertEqual(result.returncode, 0)
        self.assertEqual({line["event"] for line in parsed_lines(result.stdout)}, {"delta"})

    def test_split_hook_cuts_lines_inside_characters(self):
        child = subprocess.Popen(
            command("open-generate", self.message_file("x")), cwd=PROJECT, stdout=subprocess.PIPE,
            env=environment(NIMBRA_STANDIN_SPLIT="1", NIMBRA_STANDIN_SPLIT_PAUSE="0.05"),
        )
        reads = []
        while chunk := os.read(child.stdout.fileno(), 65536):
            reads.append(chunk)
        child.stdout.close()
        self.assertEqual(child.wait(timeout=60), 0)

        def decodes(data):
            try:
                data.decode("utf-8")
                return True
            except UnicodeDecodeError:
                return False

        # Pieces of one line arrive one pause apart, so some reads end inside a character.
        self.assertFalse(all(decodes(chunk) for chunk in reads))
        lines = parsed_lines(b"".join(reads))
        self.assertEqual(lines[-1]["reply"], "".join(line.get("text", "") for line in lines))

    def test_sigterm_stops_a_hanging_run(self):
        cases = [
            (["open-generate", self.message_file("x")], {"NIMBRA_STANDIN_HANG": "1"}, True),
            (["math-doctor"], {"NIMBRA_STANDIN_DOCTOR": "hang"}, False),
        ]
        for arguments, hooks, delta_first in cases:
            with self.subTest(arguments[0]):
                child = subprocess.Popen(command(*arguments), cwd=PROJECT, env=environment(**hooks),
                                         stdout=subprocess.PIPE)
                self.addCleanup(child.kill)
                if delta_first:
                    # A delta that is never flushed would leave the reader waiting for good.
                    self.assertTrue(select.select([child.stdout], [], [], 30)[0], "no delta line")
                    self.assertEqual(json.loads(child.stdout.readline())["event"], "delta")
                child.send_signal(signal.SIGTERM)
                self.assertEqual(child.wait(timeout=60), -signal.SIGTERM)
                self.assertEqual(child.stdout.read(), b"")
                child.stdout.close()

    @staticmethod
    def streamed(received: bytes) -> str:
        return "".join(line.get("text", "") for line in parsed_lines(received))

    def test_gate_hook_holds_the_run_until_its_file_exists(self):
        cases = [
            ("thinking", ["--thinking", "--stream"], lambda text: text.endswith("</think>")),
            ("plain", [], lambda text: len(text) > 0),
        ]
        for name, options, held in cases:
            with self.subTest(name):
                gate = self.scratch / f"gate-{name}"
                child = subprocess.Popen(
                    command("open-generate", self.message_file("x"), *options), cwd=PROJECT,
                    env=environment(NIMBRA_STANDIN_GATE=str(gate)), stdout=subprocess.PIPE,
                )
                self.addCleanup(child.kill)
                received = b""
                # Unbuffered reads: a buffered reader would hide lines from select().
                while not (received.endswith(b"\n") and held(self.streamed(received))):
                    self.assertTrue(select.select([child.stdout], [], [], 30)[0], received)
                    received += os.read(child.stdout.fileno(), 65536)
                # Held: nothing more comes while the file is missing.
                self.assertFalse(select.select([child.stdout], [], [], 0.2)[0])
                self.assertIsNone(child.poll())
                gate.touch()
                while chunk := os.read(child.stdout.fileno(), 65536):
                    received += chunk
                child.stdout.close()
                self.assertEqual(child.wait(timeout=60), 0)
                lines = parsed_lines(received)
                text = self.streamed(received)
                self.assertTrue(text.endswith(lines[-1]["reply"]), text)
                self.assertEqual(("<think>" in text), name == "thinking")

    def test_doctors_print_one_json_object(self):
        for name in ("open-doctor", "math-doctor", "vision-doctor"):
            with self.subTest(name):
                result = run(name)
                self.assertEqual(result.returncode, 0)
                self.assertIs(json.loads(result.stdout)["ready"], True)
        # The app accepts only a whole-output JSON object whose "ready" is the literal true.
        log = run("open-doctor", NIMBRA_STANDIN_DOCTOR="log")
        self.assertEqual(log.returncode, 0)
        self.assertRaises(ValueError, json.loads, log.stdout)
        self.assertIs(json.loads(log.stdout.splitlines()[-1])["ready"], True)
        one = run("open-doctor", NIMBRA_STANDIN_DOCTOR="one")
        self.assertEqual((one.returncode, type(json.loads(one.stdout)["ready"])), (0, int))
        self.assertEqual(run("open-doctor", NIMBRA_STANDIN_DOCTOR="fail").returncode, 1)
        self.assertEqual(run("vision-doctor", "--extra").returncode, 2)


class OfflineInstallTest(unittest.TestCase):
    def test_project_installs_and_runs_without_an_index(self):
        with tempfile.TemporaryDirectory() as scratch:
            venv = Path(scratch) / "venv"
            subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
            env = environment(PIP_NO_INDEX="1")
            del env["PYTHONPATH"]
            pip = [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-input"]
            for arguments in (["-e", f"{PROJECT}[vision,documents,images]"],
                              ["-r", str(PROJECT / "requirements-voice.lock")]):
                result = subprocess.run(pip + arguments, env=env, capture_output=True, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
            result = subprocess.run([str(venv / "bin" / "nimbra"), "vision-doctor"], cwd=PROJECT,
                                    env=env, capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertIs(json.loads(result.stdout)["ready"], True)


if __name__ == "__main__":
    unittest.main()
