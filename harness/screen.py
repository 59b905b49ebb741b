"""Screendumps: reading QEMU's PPM files and saying what a frame shows.

A fill paints from the top row down, so a frame taken mid-fill shows the
new level above and the previous one below: a "tear".
"""

import hashlib
from dataclasses import dataclass, field

from harness.errors import FirmwareError


@dataclass
class Frame:
    """One screendump: its size and what the harness made of its pixels."""
    width: int
    height: int
    kind: str  # "solid", "tear" (a fill caught mid-way) or "other"
    levels: tuple  # solid: (level,); tear: (new, old); other: a few colours seen, as hex
    gray: bool
    digest: str = ""  # identifies the exact pixels
    elapsed: float = 0.0  # machine seconds since the image started
    taken: float = 0.0  # Machine.clock() when the dump was taken
    tear_row: int = 0  # tear: the first row of the old level
    rgb: tuple = ()  # the top-left pixel
    rgb_below: tuple = ()  # tear: the colour under the boundary
    # other: how far from the top-left the first colour holds: whole rows,
    # then columns into the next row
    uniform_rows: int = 0
    first_other_column: int = 0
    # (width, height, RGB) when the machine was asked to keep one
    thumbnail: tuple = field(default=None, repr=False)
    row_digests: tuple = field(default=(), repr=False)  # one per row, to tell which rows changed

    @property
    def boundary_row(self):
        """The row where the top colour stops (the last row for a solid frame)."""
        if self.kind == "solid":
            return self.height
        return self.tear_row if self.kind == "tear" else self.uniform_rows

    @property
    def level(self):
        return self.levels[0] if self.kind == "solid" else None


def parse_ppm(data):
    """(width, height, RGB bytes) of a binary PPM (P6, maxval 255)."""
    fields = []
    position = 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b"#":  # a comment runs to the end of its line
            while data[position:position + 1] not in (b"\n", b""):
                position += 1
            continue
        end = position
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        if end == position:
            raise FirmwareError("truncated PPM header")
        fields.append(data[position:end])
        position = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise FirmwareError("not a P6 PPM with maxval 255 (header %r)" % b" ".join(fields))
    width, height = int(fields[1]), int(fields[2])
    pixels = data[position + 1:position + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise FirmwareError("PPM of %dx%d holds %d bytes of pixels, not %d" % (
            width, height, len(pixels), width * height * 3))
    return width, height, pixels


def read_ppm(path):
    with open(path, "rb") as f:
        return parse_ppm(f.read())


def _prefix_run(pixels, pixel):
    """How many bytes at the start of pixels repeat the 3-byte pixel."""
    pattern = pixel * (len(pixels) // 3)
    if pixels == pattern:
        return len(pixels)
    low, high = 0, len(pixels) // 3  # in pixels: low matches, high does not
    while high - low > 1:
        middle = (low + high) // 2
        if pixels[:middle * 3] == pattern[:middle * 3]:
            low = middle
        else:
            high = middle
    return low * 3


def _is_gray(pixel):
    return pixel[0] == pixel[1] == pixel[2]


def row_digests(width, height, pixels):
    stride = width * 3
    return tuple(hashlib.md5(pixels[y * stride:(y + 1) * stride]).digest() for y in range(height))


def classify(width, height, pixels, *, taken=0.0, since=None, keep_thumbnail=False):
    """The Frame of a screen's pixels, whole: what it shows (one colour, a
    fill caught mid-way, with one colour over the top rows and another
    over the rest, or something else), its digest, when it was taken
    (machine seconds; elapsed counts from since, if given) and, if asked,
    a thumbnail."""
    frame = _classify(width, height, pixels)
    if frame.kind == "solid":
        frame.row_digests = (hashlib.md5(pixels[:width * 3]).digest(),) * height
    else:
        frame.row_digests = row_digests(width, height, pixels)
    frame.digest = hashlib.sha1(pixels).hexdigest()
    frame.taken = taken
    frame.elapsed = taken - since if since is not None else 0.0
    if keep_thumbnail:
        frame.thumbnail = thumbnail(width, height, pixels)
    return frame


def read_frame(path, **when):
    """The Frame of a screendump file (see classify for when)."""
    width, height, pixels = read_ppm(path)
    return classify(width, height, pixels, **when)


def over_previous_screen(frame, before):
    """Whether frame is a fill caught mid-way over the screen before: one
    gray from the top, and below the row where it stops, the rows of the
    screen as it was."""
    if before is None or not frame.rgb or len(set(frame.rgb)) != 1 or frame.kind == "solid":
        return False
    if (frame.width, frame.height) != (before.width, before.height) or not before.row_digests:
        return False
    below = frame.boundary_row + 1
    return frame.row_digests[below:] == before.row_digests[below:]


def _classify(width, height, pixels):
    first = pixels[:3]
    rgb = tuple(first)
    run = _prefix_run(pixels, first)
    if run == len(pixels):
        return Frame(width, height, "solid", (first[0],), _is_gray(first), rgb=rgb)
    rest = pixels[run:]
    second = rest[:3]
    if _prefix_run(rest, second) == len(rest):
        return Frame(width, height, "tear", (first[0], second[0]),
                     _is_gray(first) and _is_gray(second), tear_row=run // 3 // width, rgb=rgb,
                     rgb_below=tuple(second))
    # Keep a little of what was seen, for the failure message.
    colours = sorted({pixels[i:i + 3] for i in range(0, len(pixels), 3 * 251)})
    return Frame(width, height, "other", tuple(c.hex() for c in colours[:6]), False, rgb=rgb,
                 uniform_rows=run // 3 // width, first_other_column=run // 3 % width)


def in_brief(frame):
    """A frame in the runner's few words (runner/FillWatch.cpp's DescribeFrame):
    its size and colours, which the same screen left by the same fault
    repeats; the case of a failed last screen."""
    size, colour = "%dx%d" % (frame.width, frame.height), "#%02x%02x%02x" % tuple(frame.rgb)
    if frame.kind == "solid":
        return "%s all %s" % (size, colour)
    if frame.kind == "tear":
        return "%s %s over #%02x%02x%02x from row %d" % ((size, colour) + tuple(frame.rgb_below) + (frame.tear_row,))
    return "%s %s then other colours from row %d column %d" % (size, colour, frame.uniform_rows,
                                                                frame.first_other_column)


def describe(frame):
    """A frame in plain words, for reports and failure messages."""
    if frame is None:
        return "no display"
    size = "%dx%d" % (frame.width, frame.height)
    if frame.kind == "solid":
        level = frame.levels[0]
        if frame.gray:
            return "%s, all gray level %d" % (size, level)
        return "%s, all one colour (%d,%d,%d), not gray" % ((size,) + frame.rgb)
    if frame.kind == "tear":
        new, old = frame.levels
        if frame.gray and new == old + 1:
            return "%s, a fill caught mid-way between levels %d and %d (row %d)" % (
                size, old, new, frame.tear_row)
        if not frame.gray:
            return "%s, (%d,%d,%d) over rows 0 to %d and (%d,%d,%d) below, not gray" % (
                (size,) + frame.rgb + (frame.tear_row - 1,) + frame.rgb_below)
        return "%s, level %d over rows 0 to %d and level %d below (not neighbouring grays)" % (
            size, new, frame.tear_row - 1, old)
    top = "(%d,%d,%d)" % frame.rgb
    if frame.uniform_rows:
        where = "%s over rows 0 to %d, then other colours from row %d" % (
            top, frame.uniform_rows - 1, frame.uniform_rows)
    else:
        where = "%s only up to column %d of row 0" % (top, frame.first_other_column - 1)
    return "%s, not a fill: %s (colours seen: %s)" % (
        size, where, ", ".join("#" + c for c in frame.levels[:4]))


def thumbnail(width, height, pixels, target_width=200):
    """(w, h, RGB) of the frame shrunk to target_width by taking every
    n-th pixel of every n-th row: cheap, and a fill is flat anyway."""
    step = max(1, -(-width // target_width))
    w, h = -(-width // step), -(-height // step)
    out = bytearray(w * h * 3)
    for y in range(h):
        row = pixels[y * step * width * 3:(y * step + 1) * width * 3]
        target = out[y * w * 3:(y + 1) * w * 3]
        for channel in range(3):
            target[channel::3] = row[channel::step * 3][:w]
        out[y * w * 3:(y + 1) * w * 3] = target
    return w, h, bytes(out)
