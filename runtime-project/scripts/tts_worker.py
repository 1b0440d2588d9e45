"""Speech worker of the Nimbra offline stand-in runtime.

    python scripts/tts_worker.py

A long-lived process that reads aloud through espeak-ng. It speaks JSON lines in both directions,
one compact UTF-8 object per line:

  in  {"text": T, "voice": V, "language": L, "output": PATH}   all four members strings
  out {"event": "ready"}                                        once, at start
      {"event": "complete", "output": PATH}                     the WAV file is in place
      {"event": "error", "output": PATH, "message": M}          this request failed

Requests are handled one at a time, in the order they arrive. The WAV is written to a temporary
name in the output's folder and renamed to PATH only once it is complete, so a reader never sees
half a file. The output's folder must exist: the app removes it when the user stops a reading, and
the worker never creates it again (that would leave files behind). Every member of an event is a
string, and every line is flushed at once: a pipe would otherwise hold the events back.

The language picks espeak-ng's voice ("Chinese" cmn, "English" en-us); the speaker picks a
variant and pitch of it, so the six speakers sound apart. The text goes to espeak-ng on its
standard input, never on the command line, where a leading "-" would read as an option.

The worker exits with status 0 when its standard input closes. NIMBRA_ESPEAK=PROGRAM replaces the
espeak-ng program (tests use it to make synthesis fail). Diagnostics go to standard error.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

LANGUAGES = {"Chinese": "cmn", "English": "en-us"}

# speaker -> (espeak-ng variant, pitch 0-99, words per minute)
SPEAKERS = {
    "Vivian": ("f3", 52, 165),  # gentle female voice
    "Serena": ("f4", 68, 175),  # bright female voice
    "Dylan": ("m3", 48, 170),  # Beijing male voice
    "Uncle_Fu": ("m1", 32, 155),  # calm male voice
    "Ryan": ("m3", 45, 165),
    "Aiden": ("m7", 55, 170),
}
DEFAULT_SPEAKER = ("", 50, 165)
REQUEST_KEYS = ("text", "voice", "language", "output")


class RequestError(Exception):
    pass


def emit(event: dict) -> None:
    sys.stdout.write(json.dumps(event, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def parse(line: bytes) -> dict:
    """The request's four strings; RequestError (with whatever output it names) otherwise."""
    try:
        request = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise RequestError("bad request") from error
    if not isinstance(request, dict):
        raise RequestError("bad request")
    for key in REQUEST_KEYS:
        if not isinstance(request.get(key), str):
            raise RequestError("bad request")
    return request


def espeak_command(voice: str, language: str, wav: str) -> list[str]:
    base = LANGUAGES[language]
    variant, pitch, speed = SPEAKERS.get(voice, DEFAULT_SPEAKER)
    program = os.environ.get("NIMBRA_ESPEAK") or "espeak-ng"
    name = base + ("+" + variant if variant else "")
    return [program, "-b", "1", "-v", name, "-p", str(pitch), "-s", str(speed), "-w", wav,
            "--stdin"]


def synthesise(request: dict) -> None:
    text, output = request["text"], request["output"]
    if not text.strip():
        raise RequestError("empty text")
    if not os.path.isabs(output):
        raise RequestError("output is not an absolute path")
    folder = os.path.dirname(output)
    if not os.path.isdir(folder):
        raise RequestError("output folder is gone")
    if request["language"] not in LANGUAGES:
        raise RequestError("unknown language")
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=".reply-", suffix=".tmp.wav", dir=folder)
    except OSError as error:
        raise RequestError("cannot write to the output folder") from error
    os.close(descriptor)
    command = espeak_command(request["voice"], request["language"], temporary)
    try:
        try:
            result = subprocess.run(command, input=text.encode("utf-8"),
                                    stdout=subprocess.DEVNULL, stderr=sys.stderr, check=False)
        except OSError as error:
            raise RequestError("espeak-ng cannot run") from error
        # espeak-ng exits 0 even when it could not write the file (the folder went meanwhile).
        try:
            written = os.path.getsize(temporary)
        except OSError:
            written = 0
        if result.returncode != 0 or written <= 44:
            raise RequestError("espeak-ng failed")
        # The folder may have gone meanwhile; then the rename fails and nothing is left behind.
        try:
            os.rename(temporary, output)
        except OSError as error:
            raise RequestError("output folder is gone") from error
    finally:
        try:
            os.unlink(temporary)
        except OSError:
            pass


def handle(line: bytes) -> dict:
    output = ""
    try:
        try:
            request = json.loads(line.decode("utf-8"))
            if isinstance(request, dict) and isinstance(request.get("output"), str):
                output = request["output"]
        except (UnicodeDecodeError, ValueError):
            pass
        synthesise(parse(line))
    except RequestError as error:
        print("tts_worker: %s" % error, file=sys.stderr)
        return {"event": "error", "output": output, "message": str(error)}
    except Exception as error:  # noqa: BLE001 - one failed request never ends the worker
        print("tts_worker: unexpected failure: %r" % error, file=sys.stderr)
        return {"event": "error", "output": output, "message": "synthesis failed"}
    return {"event": "complete", "output": output}


def main() -> int:
    try:
        emit({"event": "ready"})
        for line in sys.stdin.buffer:
            if not line.strip():
                continue
            emit(handle(line.rstrip(b"\r\n")))
    except BrokenPipeError:
        # The app has gone; nobody reads the answers any more.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
