"""Command line of the Nimbra offline stand-in runtime.

Answers deterministically, without any model, in the formats the Nimbra app reads. An answer
is a stream of JSON lines on standard output: {"event":"delta","text":...} pieces, then
{"event":"complete","reply":...}, then the reply object {"reply":...} (math-generate adds
"verified" and "engine"); the exit status is 0.

Subcommands:
  open-generate    --message-file=PATH --temperature T --max-tokens N [--thinking] [--stream]
  vision-generate  --image PATH --message-file=PATH
  math-generate    --message-file=PATH --max-tokens N --temperature T
  chat             --device D --checkpoint PATH --tokenizer PATH --message-file=PATH
                   --temperature T --top-k K --max-new-tokens N
  agent-run        --workspace PATH --message-file=PATH --answer --max-tokens N
  the message file holds the whole message as UTF-8 text (a command line is readable by every
  local user, so the message never travels on one); each of the above takes an optional
  trailing --history-file PATH, a JSON file {"version":1,"messages":[{"role":...,"content":...}]}
  open-doctor, math-doctor, vision-doctor
                   no options; print one JSON object {"ready": true, ...} and exit 0

Environment hooks, so the app's tests can drive every path:
  NIMBRA_STANDIN_DELAY=SECONDS   pause between delta lines (default 0.03; 0 for tests)
  NIMBRA_STANDIN_EXIT=N          before any output, write NIMBRA_STANDIN_STDERR (default a
                                 Python-style traceback) to standard error and exit with N
  NIMBRA_STANDIN_STDERR=TEXT     the standard-error text for NIMBRA_STANDIN_EXIT
  NIMBRA_STANDIN_HANG=1          write one delta line, then sleep until killed
  NIMBRA_STANDIN_GATE=PATH       after the delta lines of the thinking section (else after the
                                 first delta line), wait until PATH exists, then go on
  NIMBRA_STANDIN_NO_REPLY=1      write the delta lines only: no complete line, no reply object
  NIMBRA_STANDIN_SPLIT=1         write every delta line in two flushed pieces, cut inside a
                                 multi-byte UTF-8 character, NIMBRA_STANDIN_SPLIT_PAUSE seconds
                                 apart (default 0.06, longer than the app's read interval)
  NIMBRA_STANDIN_ENGINE=NAME     engine of the math-generate reply object instead of
                                 "nimbra-thinking"; empty leaves the member out
  NIMBRA_STANDIN_DOCTOR=MODE     doctor subcommands: "log" writes a log line before the JSON,
                                 "one" writes {"ready": 1}, "hang" sleeps until killed,
                                 "fail" exits with status 1

SIGTERM keeps its default action, so the app can stop a run at any moment. Wrong usage or a
malformed hook value exits with status 2; a request that cannot be answered (missing image,
workspace, model file, or a malformed history file) exits with status 1.
"""

from __future__ import annotations

import argparse
import ast
import json
import math
import os
import sys
import time
from dataclasses import dataclass, field
from fractions import Fraction

from nimbra import __version__

STANDIN_TAG = "（离线替身运行时）"
THINK_SECTION = (
    "<think>离线替身运行时没有模型可以思考：先数清消息和历史的长度，再给出固定的回答。</think>"
)
DEFAULT_STDERR = (
    "Traceback (most recent call last):\n"
    '  File "nimbra/cli.py", line 1, in <module>\n'
    "RuntimeError: offline stand-in failure requested through NIMBRA_STANDIN_EXIT\n"
)
DELTA_CHARACTERS = 4
DEFAULT_DELAY = 0.03
DEFAULT_SPLIT_PAUSE = 0.06
HISTORY_BYTE_LIMIT = 65536
MESSAGE_BYTE_LIMIT = 131072
HISTORY_ROLES = ("user", "assistant")
QUESTION_MARKER = "用户问题："
LANGUAGE_SENTENCE_PREFIX = "Reply in "
ARITHMETIC_CHARACTERS = frozenset("0123456789+-*/() \t")
REASONING_ENGINE = "nimbra-thinking"
WORKSPACE_LISTING_LIMIT = 10

DOCTOR_COMMANDS = ("open-doctor", "math-doctor", "vision-doctor")
VALUE_OPTIONS = frozenset(
    {
        "--message-file",
        "--temperature",
        "--max-tokens",
        "--image",
        "--device",
        "--checkpoint",
        "--tokenizer",
        "--top-k",
        "--max-new-tokens",
        "--workspace",
        "--history-file",
    }
)


class Failure(Exception):
    """Ends the run: the text goes to standard error, the status becomes the exit status."""

    def __init__(self, text: str, status: int = 1):
        super().__init__(text)
        self.status = status


@dataclass
class Answer:
    reply: str
    extra: dict = field(default_factory=dict)


# --- command line -----------------------------------------------------------------------------


def _glue_option_values(argv: list[str]) -> list[str]:
    # "--image -x.png" would read as two options; "--image=-x.png" keeps the value a value.
    glued = []
    index = 0
    while index < len(argv):
        argument = argv[index]
        if argument in VALUE_OPTIONS and index + 1 < len(argv):
            glued.append(f"{argument}={argv[index + 1]}")
            index += 2
        else:
            glued.append(argument)
            index += 1
    return glued


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="nimbra", allow_abbrev=False, description="Nimbra offline stand-in runtime"
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, summary: str) -> argparse.ArgumentParser:
        return commands.add_parser(name, allow_abbrev=False, help=summary)

    open_generate = command("open-generate", "answer as the assistant")
    open_generate.add_argument("--message-file", required=True)
    open_generate.add_argument("--temperature", type=float, default=0.2)
    open_generate.add_argument("--max-tokens", type=int, default=256)
    open_generate.add_argument("--thinking", action="store_true")
    open_generate.add_argument("--stream", action="store_true")

    vision_generate = command("vision-generate", "answer about an image")
    vision_generate.add_argument("--image", required=True)
    vision_generate.add_argument("--message-file", required=True)

    math_generate = command("math-generate", "answer with reasoning")
    math_generate.add_argument("--message-file", required=True)
    math_generate.add_argument("--max-tokens", type=int, default=512)
    math_generate.add_argument("--temperature", type=float, default=0.6)

    chat = command("chat", "answer with the app's own small model")
    chat.add_argument("--device", default="cpu")
    chat.add_argument("--checkpoint", required=True)
    chat.add_argument("--tokenizer", required=True)
    chat.add_argument("--message-file", required=True)
    chat.add_argument("--temperature", type=float, default=0.2)
    chat.add_argument("--top-k", type=int, default=20)
    chat.add_argument("--max-new-tokens", type=int, default=80)

    agent_run = command("agent-run", "answer about a workspace folder")
    agent_run.add_argument("--workspace", required=True)
    agent_run.add_argument("--message-file", required=True)
    agent_run.add_argument("--answer", action="store_true")
    agent_run.add_argument("--max-tokens", type=int, default=384)

    for generator in (open_generate, vision_generate, math_generate, chat, agent_run):
        generator.add_argument("--history-file")

    for name in DOCTOR_COMMANDS:
        command(name, "report readiness as one JSON object")
    return parser


# --- environment hooks ------------------------------------------------------------------------


def _env_flag(name: str) -> bool:
    return os.environ.get(name, "") not in ("", "0")


def _env_seconds(name: str, default: float) -> float:
    raw = os.environ.get(name, "")
    if raw == "":
        return default
    try:
        seconds = float(raw)
    except ValueError:
        seconds = -1.0
    if not math.isfinite(seconds) or seconds < 0:
        raise Failure(f"nimbra: {name} must be a number of seconds, not {raw!r}", 2)
    return seconds


def _sleep_forever() -> None:
    while True:
        time.sleep(3600)


def _wait_for_file(path: str) -> None:
    while not os.path.exists(path):
        time.sleep(0.01)


# --- output -----------------------------------------------------------------------------------


def _write_stderr(text: str) -> None:
    if text and not text.endswith("\n"):
        text += "\n"
    # surrogateescape lets a test hand over bytes that are not UTF-8.
    sys.stderr.buffer.write(text.encode("utf-8", "surrogateescape"))
    sys.stderr.flush()


def _printable(text: str) -> str:
    # Names from the file system may hold bytes that are not UTF-8; JSON output must stay UTF-8.
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _split_point(data: bytes) -> int:
    for index, byte in enumerate(data):
        if byte >= 0xC0:  # lead byte of a multi-byte character: cut right after it
            return index + 1
    return len(data) // 2


class LineWriter:
    """Writes JSON lines as bytes and flushes each one: standard output is a file, not a tty."""

    def __init__(self, split_pause: float):
        self.stream = sys.stdout.buffer
        self.split_pause = split_pause

    def line(self, obj: dict, split: bool = False) -> None:
        data = (json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n").encode()
        if split:
            cut = _split_point(data)
            self._put(data[:cut])
            time.sleep(self.split_pause)
            self._put(data[cut:])
        else:
            self._put(data)

    def raw(self, text: str) -> None:
        self._put(text.encode())

    def _put(self, data: bytes) -> None:
        self.stream.write(data)
        self.stream.flush()


def _pieces(text: str) -> list[str]:
    size = DELTA_CHARACTERS
    return [text[start : start + size] for start in range(0, len(text), size)]


# --- inputs -----------------------------------------------------------------------------------


def _read_bounded(path: str, limit: int, what: str) -> bytes:
    """The bytes of the file the app wrote, refused beyond `limit`."""
    try:
        with open(path, "rb") as file:
            data = file.read(limit + 1)
    except OSError as error:
        raise Failure(f"nimbra: cannot read the {what} file: {error.strerror}")
    if len(data) > limit:
        raise Failure(f"nimbra: the {what} file is larger than {limit} bytes")
    return data


def read_history(path: str) -> list[dict]:
    data = _read_bounded(path, HISTORY_BYTE_LIMIT, "history")
    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise Failure(f"nimbra: the history file is not UTF-8 JSON: {error}")
    # Strict on purpose: a stray member or wrong type points at a fault in the app's writer.
    if not isinstance(document, dict) or set(document) != {"version", "messages"}:
        raise Failure('nimbra: the history file must hold exactly "version" and "messages"')
    if type(document["version"]) is not int or document["version"] != 1:
        raise Failure("nimbra: the history file version must be 1")
    messages = document["messages"]
    if not isinstance(messages, list):
        raise Failure('nimbra: "messages" in the history file must be an array')
    for index, message in enumerate(messages):
        if (
            not isinstance(message, dict)
            or set(message) != {"role", "content"}
            or message["role"] not in HISTORY_ROLES
            or not isinstance(message["content"], str)
        ):
            raise Failure(f"nimbra: history message {index} must be {{role, content}} strings")
    return messages


def read_message(path: str) -> str:
    data = _read_bounded(path, MESSAGE_BYTE_LIMIT, "message")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"nimbra: the message file is not UTF-8: {error}")


def _require_readable(path: str, what: str) -> int:
    """Returns the size in bytes of a readable file."""
    try:
        with open(path, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            file.read(1)
    except OSError as error:
        raise Failure(f"nimbra: cannot read the {what} {path!r}: {error.strerror}")
    return size


# --- arithmetic -------------------------------------------------------------------------------


def question_last_line(message: str) -> str:
    question = message.rsplit(QUESTION_MARKER, 1)[-1]
    lines = [line.strip() for line in question.splitlines() if line.strip()]
    # The app ends every local prompt with a reply-language sentence after the question.
    if lines and lines[-1].startswith(LANGUAGE_SENTENCE_PREFIX):
        lines.pop()
    return lines[-1] if lines else ""


def _value(node: ast.AST) -> Fraction:
    if isinstance(node, ast.Constant) and type(node.value) is int:
        return Fraction(node.value)
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.UAdd, ast.USub)):
        operand = _value(node.operand)
        return operand if isinstance(node.op, ast.UAdd) else -operand
    if isinstance(node, ast.BinOp):
        left, right = _value(node.left), _value(node.right)
        if isinstance(node.op, ast.Add):
            return left + right
        if isinstance(node.op, ast.Sub):
            return left - right
        if isinstance(node.op, ast.Mult):
            return left * right
        if isinstance(node.op, ast.Div):
            return left / right
    raise ValueError("not simple arithmetic")


def evaluate_arithmetic(expression: str) -> str | None:
    """Returns "= value" or "≈ value" text, or None when this is not simple arithmetic."""
    if not set(expression) <= ARITHMETIC_CHARACTERS or not any(c.isdigit() for c in expression):
        return None
    try:
        value = _value(ast.parse(expression, mode="eval").body)
        if value.denominator == 1:
            return f"= {value.numerator}"
        shown = f"{float(value):.12g}"
        return f"= {shown}" if Fraction(shown) == value else f"≈ {shown}"
    except (SyntaxError, ValueError, ZeroDivisionError, OverflowError, RecursionError, MemoryError):
        return None


# --- answers ----------------------------------------------------------------------------------


def _header(command: str, message: str, history: list[dict]) -> str:
    return (
        f"{STANDIN_TAG}这是离线替身运行时的固定回答，没有调用任何模型。"
        f"模式：{command}；消息长度：{len(message)} 个字符；历史：{len(history)} 条消息。"
    )


def answer(args: argparse.Namespace, message: str, history: list[dict]) -> Answer:
    header = _header(args.command, message, history)
    if args.command == "vision-generate":
        size = _require_readable(args.image, "image")
        return Answer(f"{header}图片大小：{size} 字节。")
    if args.command == "math-generate":
        expression = question_last_line(message)
        result = evaluate_arithmetic(expression)
        engine = os.environ.get("NIMBRA_STANDIN_ENGINE", REASONING_ENGINE)
        extra = {"verified": result is not None}
        if engine:
            extra["engine"] = engine
        if result is None:
            return Answer(f"{header}问题的最后一行不是简单算式，无法验证。", extra)
        return Answer(f"{header}计算：{expression} {result}。", extra)
    if args.command == "chat":
        _require_readable(args.checkpoint, "checkpoint")
        _require_readable(args.tokenizer, "tokenizer")
        return Answer(f"{header}设备：{_printable(args.device)}。")
    if args.command == "agent-run":
        if not args.workspace:
            raise Failure("nimbra: agent-run needs a workspace folder")
        try:
            names = sorted(os.listdir(args.workspace))
        except OSError as error:
            raise Failure(f"nimbra: cannot list the workspace {args.workspace!r}: {error.strerror}")
        if not names:
            return Answer(f"{header}工作区是空的。")
        shown = "、".join(_printable(name) for name in names[:WORKSPACE_LISTING_LIMIT])
        return Answer(f"{header}工作区共 {len(names)} 项：{shown}。")
    return Answer(header)


def run_generate(args: argparse.Namespace) -> int:
    delay = _env_seconds("NIMBRA_STANDIN_DELAY", DEFAULT_DELAY)
    writer = LineWriter(_env_seconds("NIMBRA_STANDIN_SPLIT_PAUSE", DEFAULT_SPLIT_PAUSE))
    forced_exit = os.environ.get("NIMBRA_STANDIN_EXIT", "")
    if forced_exit != "":
        try:
            status = int(forced_exit)
        except ValueError:
            raise Failure(f"nimbra: NIMBRA_STANDIN_EXIT must be an integer, not {forced_exit!r}", 2)
        _write_stderr(os.environ.get("NIMBRA_STANDIN_STDERR", DEFAULT_STDERR))
        return status

    message = read_message(args.message_file)
    history = read_history(args.history_file) if args.history_file is not None else []
    result = answer(args, message, history)
    thinking = args.command == "open-generate" and args.thinking
    streamed = THINK_SECTION + result.reply if thinking else result.reply
    split = _env_flag("NIMBRA_STANDIN_SPLIT")
    gate = os.environ.get("NIMBRA_STANDIN_GATE", "")
    # A reader held at the gate has the whole thinking section (or a first piece of the reply).
    gate_after = len(THINK_SECTION) if thinking else 1
    written = 0
    for index, piece in enumerate(_pieces(streamed)):
        if index > 0 and delay > 0:
            time.sleep(delay)
        writer.line({"event": "delta", "text": piece}, split=split)
        if _env_flag("NIMBRA_STANDIN_HANG"):
            _sleep_forever()
        if gate and written < gate_after <= written + len(piece):
            _wait_for_file(gate)
        written += len(piece)
    if _env_flag("NIMBRA_STANDIN_NO_REPLY"):
        return 0
    writer.line({"event": "complete", "reply": result.reply})
    writer.line({"reply": result.reply, **result.extra})
    return 0


def run_doctor(command: str) -> int:
    mode = os.environ.get("NIMBRA_STANDIN_DOCTOR", "")
    if mode not in ("", "log", "one", "hang", "fail"):
        raise Failure(f"nimbra: unknown NIMBRA_STANDIN_DOCTOR value {mode!r}", 2)
    if mode == "fail":
        raise Failure(f"nimbra {command}: failure requested through NIMBRA_STANDIN_DOCTOR")
    if mode == "hang":
        _sleep_forever()
    writer = LineWriter(0)
    if mode == "log":
        writer.raw(f"INFO nimbra {command}: checking the offline stand-in runtime\n")
    if mode == "one":
        writer.line({"ready": 1})
    else:
        writer.line(
            {"ready": True, "check": command, "runtime": "offline-stand-in", "version": __version__}
        )
    return 0


def main(argv: list[str] | None = None) -> None:
    arguments = sys.argv[1:] if argv is None else argv
    args = build_parser().parse_args(_glue_option_values(arguments))
    try:
        if args.command in DOCTOR_COMMANDS:
            status = run_doctor(args.command)
        else:
            status = run_generate(args)
    except Failure as failure:
        _write_stderr(str(failure))
        status = failure.status
    sys.exit(status)


if __name__ == "__main__":
    main()
