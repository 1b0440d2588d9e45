"""Image script of the Nimbra offline stand-in runtime.

    image_generate.py --prompt-file PATH --output PATH --model DIR [--input IMAGE]

The prompt is the UTF-8 text of the prompt file (a command line is readable by every local user,
so the prompt never travels on one). Writes a real PNG without any model: a gradient whose colours come from a hash of the prompt, or,
with --input, a copy of that picture with its colours inverted and tinted by the prompt's colour.
The input is an 8-bit RGB or RGBA PNG without interlacing (such as this script writes), or a JPEG
(such as the app makes of an attached photo): a JPEG is not decoded, its edit is the prompt's
gradient at the JPEG's size, inverted and tinted. The prompt is kept in the picture as its
"Description" text. --model is accepted and not read.

The picture is written to "<output>.part", created exclusively, and moved to the output path
only once it is complete, so a run stopped part way never leaves a half-written picture there;
the app removes the ".part" file of a run it stopped. An existing output file is never replaced.

Progress lines go to standard error. NIMBRA_STANDIN_DELAY=SECONDS pauses between the steps
(default 0.2), so tests can stop a run in the middle. SIGTERM keeps its default action.
Exit status: 0 done, 1 the input cannot be read or the output cannot be written, 2 wrong usage.
"""

from __future__ import annotations

import argparse
import errno
import hashlib
import math
import os
import struct
import sys
import time
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
JPEG_START = b"\xff\xd8\xff"
# The start-of-frame markers, which hold the size: C0 to CF but for DHT, JPG and DAC.
FRAME_MARKERS = set(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
SIZE = 320
STEPS = 8
DEFAULT_DELAY = 0.2
MAX_INPUT_BYTES = 64 * 1024 * 1024
MAX_INPUT_PIXELS = 4096 * 4096
COLOUR_CHANNELS = {2: 3, 6: 4}  # PNG colour type: RGB, RGBA
VALUE_OPTIONS = ("--prompt-file", "--output", "--model", "--input")
MAX_PROMPT_BYTES = 1024 * 1024


class Failure(Exception):
    """Ends the run: the text goes to standard error, the status becomes the exit status."""

    def __init__(self, text: str, status: int = 1):
        super().__init__(text)
        self.status = status


def progress(text: str) -> None:
    sys.stderr.write(f"image_generate: {text}\n")
    sys.stderr.flush()


# --- colours ----------------------------------------------------------------------------------


def prompt_colours(prompt: str) -> list[tuple[int, int, int]]:
    digest = hashlib.sha256(prompt.encode("utf-8", "surrogateescape")).digest()
    return [tuple(digest[index : index + 3]) for index in (0, 3, 6)]


def gradient_row(
    y: int, colours: list[tuple[int, int, int]], width: int = SIZE, height: int = SIZE
) -> bytes:
    top_left, top_right, bottom = colours
    down = y / max(height - 1, 1)
    row = bytearray()
    for x in range(width):
        across = x / max(width - 1, 1)
        for channel in range(3):
            top = top_left[channel] * (1 - across) + top_right[channel] * across
            row.append(round(top * (1 - down) + bottom[channel] * down))
    return bytes(row)


def edited_row(row: bytes, channels: int, tint: tuple[int, int, int]) -> bytes:
    edited = bytearray(row)
    for start in range(0, len(edited), channels):
        for channel in range(3):
            edited[start + channel] = ((255 - edited[start + channel]) * 3 + tint[channel]) // 4
    return bytes(edited)


# --- PNG reading ------------------------------------------------------------------------------


def _paeth(left: int, up: int, up_left: int) -> int:
    estimate = left + up - up_left
    to_left, to_up, to_up_left = abs(estimate - left), abs(estimate - up), abs(estimate - up_left)
    if to_left <= to_up and to_left <= to_up_left:
        return left
    return up if to_up <= to_up_left else up_left


def _unfilter(kind: int, line: bytearray, previous: bytearray, step: int) -> None:
    if kind == 0:
        return
    for index in range(len(line)):
        left = line[index - step] if index >= step else 0
        up = previous[index]
        if kind == 1:
            predicted = left
        elif kind == 2:
            predicted = up
        elif kind == 3:
            predicted = (left + up) >> 1
        elif kind == 4:
            predicted = _paeth(left, up, previous[index - step] if index >= step else 0)
        else:
            raise Failure(f"unknown PNG row filter {kind}")
        line[index] = (line[index] + predicted) & 0xFF


def read_bounded(path: str, limit: int, what: str, too_large: str) -> bytes:
    """The bytes of a file the app handed over, refused beyond `limit`."""
    try:
        with open(path, "rb") as file:
            data = file.read(limit + 1)
    except OSError as error:
        raise Failure(f"cannot read {what}: {error.strerror}")
    if len(data) > limit:
        raise Failure(too_large)
    return data


def read_input(path: str) -> tuple[int, int, int, list[bytes] | None]:
    """Returns width, height, channels and the rows of a PNG, or the size of a JPEG and no rows."""
    data = read_bounded(path, MAX_INPUT_BYTES, "the input image", "the input image is too large")
    if data.startswith(JPEG_START):
        width, height = jpeg_size(data)
        if not 0 < width * height <= MAX_INPUT_PIXELS:
            raise Failure("the input image has too many pixels")
        return width, height, 3, None
    if not data.startswith(SIGNATURE):
        raise Failure("the input image is neither a PNG nor a JPEG")
    return read_png(data)


def jpeg_size(data: bytes) -> tuple[int, int]:
    """Returns the width and height that a JPEG's start-of-frame segment gives."""
    position = 2
    while position + 4 <= len(data):
        if data[position] != 0xFF:
            raise Failure("the input JPEG is damaged")
        marker = data[position + 1]
        if marker == 0xFF:  # fill byte
            position += 1
            continue
        if marker in (0x01, *range(0xD0, 0xD8)):  # markers without a segment
            position += 2
            continue
        (length,) = struct.unpack(">H", data[position + 2 : position + 4])
        if length < 2:
            raise Failure("the input JPEG is damaged")
        if marker in FRAME_MARKERS:
            segment = data[position + 4 : position + 2 + length]
            if len(segment) < 5:
                raise Failure("the input JPEG is truncated")
            height, width = struct.unpack(">HH", segment[1:5])
            return width, height
        if marker in (0xD9, 0xDA):  # the end, or the picture data before any frame
            break
        position += 2 + length
    raise Failure("the input JPEG has no frame header")


def read_png(data: bytes) -> tuple[int, int, int, list[bytes]]:
    """Returns width, height, channels and the unfiltered rows of an 8-bit RGB(A) PNG."""
    header, compressed, position, ended = None, [], len(SIGNATURE), False
    while not ended:
        if position + 8 > len(data):
            raise Failure("the input PNG is truncated")
        length, kind = struct.unpack(">I4s", data[position : position + 8])
        body = data[position + 8 : position + 8 + length]
        checksum = data[position + 8 + length : position + 12 + length]
        if len(body) != length or len(checksum) != 4:
            raise Failure("the input PNG is truncated")
        if zlib.crc32(kind + body) != struct.unpack(">I", checksum)[0]:
            raise Failure(f"the input PNG has a damaged {kind!r} chunk")
        position += 12 + length
        if kind == b"IHDR" and length == 13:
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed.append(body)
        ended = kind == b"IEND"
    if header is None:
        raise Failure("the input PNG has no header")
    width, height, depth, colour, method, filtering, interlace = header
    if depth != 8 or colour not in COLOUR_CHANNELS or (method, filtering, interlace) != (0, 0, 0):
        raise Failure("only 8-bit RGB or RGBA PNGs without interlacing can be edited")
    if not 0 < width * height <= MAX_INPUT_PIXELS:
        raise Failure("the input image has too many pixels")
    channels = COLOUR_CHANNELS[colour]
    stride = width * channels
    expected = height * (stride + 1)
    try:
        inflater = zlib.decompressobj()
        raw = inflater.decompress(b"".join(compressed), expected)
    except zlib.error as error:
        raise Failure(f"the input PNG's image data are damaged: {error}")
    if len(raw) != expected:
        raise Failure("the input PNG's image data are incomplete")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        line = bytearray(raw[start + 1 : start + 1 + stride])
        _unfilter(raw[start], line, previous, channels)
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


# --- PNG writing ------------------------------------------------------------------------------


def _chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


class PngWriter:
    """Writes a PNG piece by piece: header and text first, then rows in bands, then the end."""

    def __init__(self, file, width: int, height: int, channels: int, description: str):
        self.file = file
        self.compressor = zlib.compressobj(6)
        colour = 6 if channels == 4 else 2
        header = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
        text = description.encode("utf-8", "replace")
        self.file.write(SIGNATURE + _chunk(b"IHDR", header))
        self.file.write(_chunk(b"iTXt", b"Description\x00\x00\x00\x00\x00" + text))
        self.file.flush()

    def rows(self, rows: list[bytes]) -> None:
        compressed = self.compressor.compress(b"".join(b"\x00" + row for row in rows))
        if compressed:
            self.file.write(_chunk(b"IDAT", compressed))
        self.file.flush()

    def finish(self) -> None:
        self.file.write(_chunk(b"IDAT", self.compressor.flush()) + _chunk(b"IEND", b""))
        self.file.flush()
        os.fsync(self.file.fileno())


def publish(part: str, output: str) -> None:
    # A hard link never replaces an existing file; file systems without links get a rename.
    try:
        os.link(part, output)
    except FileExistsError:
        raise Failure(f"the output file already exists: {output}")
    except OSError:
        if os.path.lexists(output):
            raise Failure(f"the output file already exists: {output}")
        os.rename(part, output)
    else:
        os.unlink(part)


# --- run --------------------------------------------------------------------------------------


def _glue_option_values(argv: list[str]) -> list[str]:
    # "--output -x" would read as two options; "--output=-x" keeps the value a value.
    glued, index = [], 0
    while index < len(argv):
        if argv[index] in VALUE_OPTIONS and index + 1 < len(argv):
            glued.append(f"{argv[index]}={argv[index + 1]}")
            index += 2
        else:
            glued.append(argv[index])
            index += 1
    return glued


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="image_generate.py", allow_abbrev=False, description="Nimbra stand-in image script"
    )
    parser.add_argument("--prompt-file", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--input")
    return parser.parse_args(_glue_option_values(argv))


def step_delay() -> float:
    raw = os.environ.get("NIMBRA_STANDIN_DELAY", "")
    if raw == "":
        return DEFAULT_DELAY
    try:
        seconds = float(raw)
    except ValueError:
        seconds = -1.0
    if not math.isfinite(seconds) or seconds < 0:
        raise Failure(f"NIMBRA_STANDIN_DELAY must be a number of seconds, not {raw!r}", 2)
    return seconds


def bands(count: int) -> list[range]:
    size = -(-count // STEPS)
    return [range(start, min(start + size, count)) for start in range(0, count, size)]


def read_prompt(path: str) -> str:
    data = read_bounded(path, MAX_PROMPT_BYTES, "the prompt file",
                        f"the prompt file is larger than {MAX_PROMPT_BYTES} bytes")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"the prompt file is not UTF-8: {error}")


def generate(args: argparse.Namespace) -> None:
    delay = step_delay()
    prompt = read_prompt(args.prompt_file)
    colours = prompt_colours(prompt)
    tint = colours[0]
    if args.input is not None:
        width, height, channels, source = read_input(args.input)

        def make_row(y: int) -> bytes:
            row = source[y] if source is not None else gradient_row(y, colours, width, height)
            return edited_row(row, channels, tint)

        progress(f"editing {width}x{height} picture")
    else:
        width, height, channels = SIZE, SIZE, 3
        make_row = lambda y: gradient_row(y, colours)  # noqa: E731
        progress(f"generating {width}x{height} picture")

    part = args.output + ".part"
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        descriptor = os.open(part, flags, 0o600)
    except OSError as error:
        raise Failure(f"cannot create {part}: {error.strerror}")
    try:
        with os.fdopen(descriptor, "wb") as file:
            writer = PngWriter(file, width, height, channels, prompt)
            steps = bands(height)
            for number, band in enumerate(steps, 1):
                if number > 1 and delay > 0:
                    time.sleep(delay)
                writer.rows([make_row(y) for y in band])
                progress(f"step {number}/{len(steps)}")
            writer.finish()
        publish(part, args.output)
    except BaseException as error:
        try:
            os.unlink(part)
        except OSError as unlink_error:
            if unlink_error.errno != errno.ENOENT:
                progress(f"cannot remove {part}: {unlink_error.strerror}")
        if isinstance(error, OSError):
            raise Failure(f"cannot write the picture: {error.strerror}")
        raise
    progress(f"done: {args.output}")


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        generate(args)
    except Failure as failure:
        progress(str(failure))
        return failure.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
