"""What the screen must show after each of GopExerciser's drawing stages,
computed from the same definition as exerciser/Pattern.h: the
coordinate-coded pattern, the colours, and the Blt cases in their order.
tests/harness/test_pattern.py checks the two against the exerciser run on
the host's fake Graphics Output.

A picture is (width, height, RGB bytes), as a screendump is read.
"""

# (red, green, blue)
BLT_BACKGROUND = (0x10, 0x20, 0x40)
FILL_1 = (0xC0, 0x30, 0x90)
FILL_2 = (0x70, 0xD0, 0x20)
SENTINEL = (0x33, 0x22, 0x11)
INVALID_BACKGROUND = (0x90, 0x60, 0x30)
MODES_FILL = (0x30, 0x50, 0x70)
FRAMEBUFFER_READ_SEED = 4
FRAMEBUFFER_WRITE_SEED = 5
LAST_LINE_SEED = 6
MIN_BLT_MODE = (320, 200)  # the smallest mode the Blt cases fit in


def pattern_pixel(x, y, seed):
    """(red, green, blue) of the pattern at column x, row y."""
    blue = (x ^ (seed * 0x35)) & 0xFF
    green = (y ^ (seed * 0x5B)) & 0xFF
    red = (((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4)) ^ ((seed * 0x9D) & 0xFF)
    return red, green, blue


def pattern_rows(width, height, seed):
    """The pattern over width x height, as RGB bytes: a row at a time, since
    blue depends on x alone, green on y alone, and red on both only through
    their high bits."""
    blue = bytes((x ^ (seed * 0x35)) & 0xFF for x in range(width))
    reds = {}
    rows = []
    for y in range(height):
        high = (y >> 8) & 0xF
        if high not in reds:
            reds[high] = bytes((((x >> 8) & 0xF) | (high << 4)) ^ ((seed * 0x9D) & 0xFF) for x in range(width))
        row = bytearray(width * 3)
        row[0::3], row[1::3], row[2::3] = reds[high], bytes([(y ^ (seed * 0x5B)) & 0xFF]) * width, blue
        rows.append(bytes(row))
    return b"".join(rows)


def solid(width, height, rgb):
    return width, height, bytes(rgb) * (width * height)


# The Blt cases, in order: (number, what it tests, operation, arguments).
# A buffer case varies one property (a wide Delta, a row offset, a column
# offset); exerciser/Pattern.h says why.
# Negative coordinates count from the right or bottom edge.
#   fill:           (colour, x, y, width, height)
#   to_video:       (buffer seed or colour, buffer width, buffer height, source x, y, destination x, y,
#                    width, height)
#   to_buffer:      (source x, y, width, height): reads only, the screen stays
#   video_to_video: (source x, y, destination x, y, width, height)
BLT_CASES = (
    (0, "to_video", "background", None),
    (1, "fill", "fill", (FILL_1, 13, 7, 101, 37)),
    (2, "fill", "fill", (FILL_2, -51, -29, 51, 29)),
    (3, "to_video", "to_video", (1, 64, 48, 0, 0, 131, 9, 64, 48)),
    (4, "to_video", "to_video", (2, 160, 90, 0, 0, 203, 61, 77, 43)),
    (5, "to_video", "to_video", (3, 40, 30, 0, 0, -40, -30, 40, 30)),
    (6, "to_buffer", "to_buffer", None),
    (7, "to_buffer", "to_buffer", None),
    (8, "video_to_video", "video_to_video", (131, 9, 11, 121, 64, 48)),
    (9, "video_to_video", "video_to_video", (203, 61, 203, 75, 77, 43)),
    (10, "video_to_video", "video_to_video", (203, 75, 203, 68, 77, 43)),
    (11, "video_to_video", "video_to_video", (11, 121, 29, 121, 64, 48)),
    (12, "video_to_video", "video_to_video", (29, 121, 20, 121, 64, 48)),
    (13, "video_to_video", "video_to_video", (-40, -30, -104, -24, 40, 24)),
    (14, "video_to_video", "video_to_video", (131, 9, 110, 125, 64, 40)),
    (15, "to_video", "to_video", (7, 48, 60, 0, 12, 11, 61, 48, 40)),
    (16, "to_video", "to_video", (8, 96, 40, 19, 0, 70, 61, 56, 32)),
    (17, "to_buffer", "to_buffer", None),
    (18, "to_buffer", "to_buffer", None),
)


class Screen:
    """A model screen the Blt cases are played on."""

    def __init__(self, width, height, rgb=(0, 0, 0)):
        self.width, self.height = width, height
        self.rows = [bytearray(bytes(rgb) * width) for _ in range(height)]

    def at(self, x, y):
        return x + self.width if x < 0 else x, y + self.height if y < 0 else y

    def fill(self, rgb, x, y, width, height):
        x, y = self.at(x, y)
        for row in self.rows[y:y + height]:
            row[x * 3:(x + width) * 3] = bytes(rgb) * width

    def draw(self, source, x, y):
        """source: rows of RGB bytes, drawn with their top-left at (x, y)."""
        x, y = self.at(x, y)
        for offset, line in enumerate(source):
            self.rows[y + offset][x * 3:x * 3 + len(line)] = line

    def grab(self, x, y, width, height):
        x, y = self.at(x, y)
        return [bytes(row[x * 3:(x + width) * 3]) for row in self.rows[y:y + height]]

    def picture(self):
        return self.width, self.height, b"".join(bytes(r) for r in self.rows)


def _buffer_rows(seed, x, y, width, height):
    return [b"".join(bytes(pattern_pixel(i, j, seed)) for i in range(x, x + width)) for j in range(y, y + height)]


def blt_picture(width, height):
    """The screen after the Blt stage's cases, played in order."""
    screen = Screen(width, height, BLT_BACKGROUND)
    for _, _, operation, arguments in BLT_CASES:
        if operation == "fill":
            screen.fill(*arguments)
        elif operation == "to_video":
            seed, _, _, source_x, source_y, x, y, w, h = arguments
            screen.draw(_buffer_rows(seed, source_x, source_y, w, h), x, y)
        elif operation == "video_to_video":
            source_x, source_y, x, y, w, h = arguments
            screen.draw(screen.grab(source_x, source_y, w, h), x, y)
    return screen.picture()


def stage_picture(stage, width, height):
    """What the screen of a width x height mode must show once the stage
    has returned; None for a stage that draws nothing."""
    if stage == "framebuffer":
        return width, height, pattern_rows(width, height, FRAMEBUFFER_WRITE_SEED)
    if stage == "blt":
        return blt_picture(width, height)
    if stage == "invalid":
        return solid(width, height, INVALID_BACKGROUND)
    if stage == "modes":
        return solid(width, height, MODES_FILL)
    return None


def first_difference(expected, seen):
    """(x, y, expected RGB, seen RGB) of the first differing pixel, in
    reading order, or None when the pictures agree. Pictures of different
    sizes differ at their size, reported as x = y = None."""
    (width, height, want), (seen_width, seen_height, got) = expected, seen
    if (width, height) != (seen_width, seen_height):
        return None, None, (width, height), (seen_width, seen_height)
    if want == got:
        return None
    low, high = 0, len(want) // 3  # pixels before low agree; the first difference is below high
    while high - low > 1:
        middle = (low + high) // 2
        if want[:middle * 3] == got[:middle * 3]:
            low = middle
        else:
            high = middle
    index = low  # pixels before it agree, and the prefix through it does not
    return index % width, index // width, tuple(want[index * 3:index * 3 + 3]), tuple(got[index * 3:index * 3 + 3])


# A pixel that differs, in a colour no picture dimmed to half has.
DIFFERS = b"\xff\x00\xff"


_HALF = bytes(v >> 1 for v in range(256))


def difference_picture(expected, seen):
    """Where two same-sized pictures differ: DIFFERS, elsewhere the expected
    picture dimmed to half; and how many pixels differ. Rows that agree
    whole are dimmed at once (a picture seldom differs in many)."""
    width, height, want = expected
    got = seen[2]
    out = bytearray(want.translate(_HALF))
    stride, differing = width * 3, 0
    for row in range(0, len(want), stride):
        if want[row:row + stride] == got[row:row + stride]:
            continue
        for i in range(row, row + stride, 3):
            if want[i:i + 3] != got[i:i + 3]:
                out[i:i + 3] = DIFFERS
                differing += 1
    return width, height, bytes(out), differing
