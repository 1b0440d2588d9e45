"""Runs the speech worker as the app does: a child with pipes, speaking through real espeak-ng."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
WORKER = "scripts/tts_worker.py"


def environment(**extra):
    # Without PYTHONUNBUFFERED the worker's output is block-buffered, as under the app.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONUNBUFFERED", "NIMBRA_ESPEAK")}
    env.update(extra)
    return env


def request(text, output, voice="Vivian", language="Chinese"):
    line = json.dumps({"text": text, "voice": voice, "language": language, "output": str(output)},
                      ensure_ascii=False, separators=(",", ":"))
    return line.encode("utf-8") + b"\n"


class Worker:
    """The worker with its pipes open; events are read one line at a time."""

    def __init__(self, **env):
        self.process = subprocess.Popen([sys.executable, WORKER], cwd=PROJECT,
                                        env=environment(**env), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def send(self, line: bytes):
        self.process.stdin.write(line)
        self.process.stdin.flush()

    def event(self):
        line = self.process.stdout.readline()
        assert line.endswith(b"\n"), line
        event = json.loads(line)
        assert all(isinstance(value, str) for value in event.values()), event
        return event

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=60)
        self.process.stdout.close()
        return code


def wav_facts(path):
    """Duration in seconds and peak level (0..1) of a 16-bit mono WAV."""
    with wave.open(str(path), "rb") as audio:
        frames = audio.readframes(audio.getnframes())
        assert audio.getsampwidth() == 2 and audio.getnchannels() == 1
        duration = audio.getnframes() / audio.getframerate()
    samples = memoryview(frames).cast("h")
    return duration, max(abs(s) for s in samples) / 32768


@unittest.skipUnless(shutil.which("espeak-ng"), "espeak-ng is not installed")
class TtsWorkerTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def folder(self, name):
        folder = self.scratch / name
        folder.mkdir(mode=0o700)
        return folder

    def test_ready_then_a_playable_wav_then_exit_when_input_closes(self):
        worker = Worker()
        self.assertEqual(worker.event(), {"event": "ready"})
        output = self.folder("nimbra-speech-A") / "reply.wav"
        worker.send(request("你好，这是一段用来朗读的回答。", output))
        # The pipe stays open: the event arrives only because the worker flushes each line.
        self.assertEqual(worker.event(), {"event": "complete", "output": str(output)})
        duration, peak = wav_facts(output)
        self.assertGreater(duration, 0.5)
        self.assertGreater(peak, 0.1)
        self.assertEqual(sorted(os.listdir(output.parent)), ["reply.wav"])
        if shutil.which("soxi"):
            reported = subprocess.run(["soxi", "-D", str(output)], capture_output=True, check=True)
            self.assertAlmostEqual(float(reported.stdout), duration, places=2)
        self.assertEqual(worker.close(), 0)

    def test_requests_are_answered_in_order(self):
        worker = Worker()
        self.assertEqual(worker.event()["event"], "ready")
        outputs = [self.folder("r%d" % i) / "reply.wav" for i in range(3)]
        # All three written before the first answer, as the app does after a stop.
        worker.send(b"".join(request("第%d句。" % i, path) for i, path in enumerate(outputs)))
        self.assertEqual([worker.event() for _ in outputs],
                         [{"event": "complete", "output": str(path)} for path in outputs])
        self.assertEqual(worker.close(), 0)

    def test_failures_answer_error_with_the_output_and_leave_nothing_behind(self):
        gone = self.scratch / "removed-by-the-app" / "reply.wav"
        kept = self.folder("kept")
        cases = [
            # name, request line, output named in the error
            ("the folder is gone", request("你好", gone), str(gone)),
            ("not JSON", b"{\"text\": \n", ""),
            ("not an object", b"[\"text\"]\n", ""),
            ("a number", b"{\"text\":1,\"voice\":\"Ryan\",\"language\":\"English\","
                         b"\"output\":\"/x/reply.wav\"}\n", "/x/reply.wav"),
            ("a member missing", b"{\"text\":\"hi\",\"voice\":\"Ryan\",\"output\":\"/y\"}\n",
             "/y"),
            ("a relative output", request("hi", "reply.wav", "Ryan", "English"), "reply.wav"),
            ("an unknown language", request("hi", kept / "reply.wav", "Ryan", "Klingon"),
             str(kept / "reply.wav")),
            ("nothing to say", request("  ", kept / "reply.wav"), str(kept / "reply.wav")),
            ("bad UTF-8", b"{\"text\":\"\xff\"}\n", ""),
        ]
        worker = Worker()
        self.assertEqual(worker.event()["event"], "ready")
        for name, line, output in cases:
            with self.subTest(name):
                worker.send(line)
                event = worker.event()
                self.assertEqual(event["event"], "error")
                self.assertEqual(event["output"], output)
        self.assertFalse(gone.parent.exists())
        self.assertEqual(os.listdir(kept), [])
        # The worker goes on after errors.
        output = kept / "reply.wav"
        worker.send(request("- 以减号开头的文字也照样朗读", output))
        self.assertEqual(worker.event(), {"event": "complete", "output": str(output)})
        self.assertGreater(wav_facts(output)[0], 0.5)
        self.assertEqual(worker.close(), 0)

    def test_synthesis_failure_is_an_error_and_leaves_no_temporary_file(self):
        worker = Worker(NIMBRA_ESPEAK="false")
        self.assertEqual(worker.event()["event"], "ready")
        folder = self.folder("failing")
        worker.send(request("你好", folder / "reply.wav"))
        event = worker.event()
        self.assertEqual((event["event"], event["output"]), ("error", str(folder / "reply.wav")))
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(worker.close(), 0)

    def test_a_folder_removed_during_synthesis_is_an_error_and_the_worker_goes_on(self):
        # The app removes a stopped reading's folder at once; espeak-ng then cannot write its file
        # and still exits 0.
        fake = self.scratch / "espeak-that-loses-its-folder"
        fake.write_text("#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\n"
                        "rm -rf \"$(dirname \"$1\")\"\ncat >/dev/null\nexit 0\n")
        fake.chmod(0o700)
        worker = Worker(NIMBRA_ESPEAK=str(fake))
        self.assertEqual(worker.event()["event"], "ready")
        outputs = [self.folder("stopped-%d" % i) / "reply.wav" for i in range(2)]
        for output in outputs:
            worker.send(request("你好", output))
            event = worker.event()
            self.assertEqual((event["event"], event["output"]), ("error", str(output)))
            self.assertFalse(output.parent.exists())
        self.assertEqual(worker.close(), 0)

    def test_each_speaker_sounds_different_and_english_speaks_english(self):
        speakers = [("Vivian", "Chinese"), ("Serena", "Chinese"), ("Dylan", "Chinese"),
                    ("Uncle_Fu", "Chinese"), ("Ryan", "English"), ("Aiden", "English")]
        worker = Worker()
        self.assertEqual(worker.event()["event"], "ready")
        sounds = set()
        for speaker, language in speakers:
            output = self.folder(speaker) / "reply.wav"
            worker.send(request("Nimbra 你好 hello", output, speaker, language))
            self.assertEqual(worker.event()["event"], "complete")
            sounds.add(output.read_bytes())
        self.assertEqual(len(sounds), len(speakers))
        self.assertEqual(worker.close(), 0)


if __name__ == "__main__":
    unittest.main()
