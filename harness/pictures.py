"""The pictures a run leaves: ramp.svg (the gray level on screen against
time), frames.png (a contact sheet of sampled screens, labelled with their
time and level), final.png and the exerciser's stage pictures, written as
PNG with a small built-in font for their captions."""

import os
import struct
import zlib
from xml.sax.saxutils import escape

from harness.grayramp import PAUSES_SECONDS


# -- ramp.svg --------------------------------------------------------------

def ramp_svg(samples, duration, title, subtitle=""):
    """The level seen on the screen against time, with the time the pauses
    alone take marked, and the white that the sweep must never reach. With
    no fill seen, a plain picture saying so."""
    width, height, left, right, top, bottom = 720, 380, 60, 20, 60, 50
    shown = [s for s in samples if s.kind in ("solid", "tear")]
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (width, height if shown else 120),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="14">%s</text>' % (12, escape(title))]
    if subtitle:
        out.append('<text x="12" y="42">%s</text>' % escape(subtitle))
    if not shown:
        out.append('<text x="12" y="80" font-size="14">nothing drawn: the screen showed no gray fill; the '
                   'image returned at %.2f s</text>' % duration)
        return "\n".join(out + ["</svg>"]) + "\n"
    span = max([duration, PAUSES_SECONDS] + [s.elapsed for s in samples]) * 1.05
    x = lambda t: left + (width - left - right) * t / span
    y = lambda level: height - bottom - (height - top - bottom) * level / 255

    def label(at_x, at_y, text, colour):
        """Text beside a mark, on whichever side keeps it on the picture."""
        anchor, dx = ("start", 4) if at_x < (left + width - right) / 2 else ("end", -4)
        return '<text x="%.1f" y="%d" text-anchor="%s" fill="%s">%s</text>' % (
            at_x + dx, at_y, anchor, colour, escape(text))
    out.append('<path d="M%d %d V%d H%d" fill="none" stroke="black"/>' % (
        left, top, height - bottom, width - right))
    for level in (0, 50, 100, 150, 200, 254):
        out.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (left - 6, y(level) + 4, level))
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (
            left, width - right, y(level), y(level)))
    step = 0.5 if span <= 5 else 1 if span <= 10 else 5
    tick = 0.0
    while tick <= span:
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (
            x(tick), height - bottom + 16, tick))
        tick += step
    out.append('<text x="%d" y="%d" text-anchor="middle">seconds since the image started</text>' % (
        (left + width - right) / 2, height - 12))
    out.append('<text x="14" y="%d" transform="rotate(-90 14 %d)" text-anchor="middle">'
               'gray level on screen</text>' % ((top + height - bottom) / 2, (top + height - bottom) / 2))
    out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="red" stroke-dasharray="6 4"/>' % (
        left, width - right, y(255), y(255)))
    out.append('<text x="%d" y="%.1f" fill="red">255: white, never to be drawn</text>' % (
        left + 8, y(255) - 5))
    out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="blue" stroke-dasharray="6 4"/>' % (
        x(PAUSES_SECONDS), x(PAUSES_SECONDS), top, height - bottom))
    out.append(label(x(PAUSES_SECONDS), top + 40, "%.3f s: the pauses alone" % PAUSES_SECONDS, "blue"))
    points = " ".join("%.1f,%.1f" % (x(s.elapsed), y(s.levels[0])) for s in shown)
    out.append('<polyline points="%s" fill="none" stroke="black" stroke-width="2"/>' % points)
    for s in shown:
        out.append('<circle cx="%.1f" cy="%.1f" r="2" fill="#555"/>' % (x(s.elapsed), y(s.levels[0])))
    out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="green"/>' % (
        x(duration), x(duration), top, height - bottom))
    out.append(label(x(duration), top + 70, "returned at %.2f s" % duration, "green"))
    out.append("</svg>")
    return "\n".join(out) + "\n"


# -- frames.png and final.png ----------------------------------------------

# A 3x5 bitmap font for the labels, capitals only: each glyph is five rows
# of three bits.
FONT = {
    "0": (7, 5, 5, 5, 7), "1": (2, 6, 2, 2, 7), "2": (7, 1, 7, 4, 7), "3": (7, 1, 7, 1, 7),
    "4": (5, 5, 7, 1, 1), "5": (7, 4, 7, 1, 7), "6": (7, 4, 7, 5, 7), "7": (7, 1, 2, 2, 2),
    "8": (7, 5, 7, 5, 7), "9": (7, 5, 7, 1, 7),
    "A": (2, 5, 7, 5, 5), "B": (6, 5, 6, 5, 6), "C": (3, 4, 4, 4, 3), "D": (6, 5, 5, 5, 6),
    "E": (7, 4, 6, 4, 7), "F": (7, 4, 6, 4, 4), "G": (3, 4, 5, 5, 3), "H": (5, 5, 7, 5, 5),
    "I": (7, 2, 2, 2, 7), "J": (1, 1, 1, 5, 2), "K": (5, 5, 6, 5, 5), "L": (4, 4, 4, 4, 7),
    "M": (5, 7, 7, 5, 5), "N": (6, 5, 5, 5, 5), "O": (2, 5, 5, 5, 2), "P": (6, 5, 6, 4, 4),
    "Q": (2, 5, 5, 6, 3), "R": (6, 5, 6, 5, 5), "S": (3, 4, 2, 1, 6), "T": (7, 2, 2, 2, 2),
    "U": (5, 5, 5, 5, 7), "V": (5, 5, 5, 5, 2), "W": (5, 5, 7, 7, 5), "X": (5, 5, 2, 5, 5),
    "Y": (5, 5, 2, 2, 2), "Z": (7, 1, 2, 4, 7),
    ".": (0, 0, 0, 0, 2), " ": (0, 0, 0, 0, 0), "-": (0, 0, 7, 0, 0), ":": (0, 2, 0, 2, 0),
    "/": (1, 1, 2, 4, 4), "(": (1, 2, 2, 2, 1), ")": (4, 2, 2, 2, 4), ",": (0, 0, 0, 2, 4),
    "=": (0, 7, 0, 7, 0), "_": (0, 0, 0, 0, 7), "+": (0, 2, 7, 2, 0), "'": (2, 2, 0, 0, 0),
    "?": (7, 1, 2, 0, 2), ";": (0, 2, 0, 2, 4),
}
SCALE = 2
ADVANCE = 4 * SCALE  # a glyph and the space after it
LINE_HEIGHT = 5 * SCALE + 6


def wrap(text, width):
    """text in lines that fit width pixels, broken between words."""
    most = max(1, (width - 6) // ADVANCE)
    lines, line = [], ""
    for word in text.split():
        while len(word) > most:
            if line:
                lines.append(line)
                line = ""
            lines.append(word[:most])
            word = word[most:]
        if line and len(line) + 1 + len(word) > most:
            lines.append(line)
            line = word
        else:
            line = (line + " " + word).strip()
    return lines + ([line] if line else [])


def caption_rows(text, width, background=b"\x20", ink=b"\xff\xff\xff"):
    """RGB rows of a strip with text (capitals) on it, wrapped to width."""
    lines = wrap(text.upper(), width) or [""]
    rows = [bytearray(background * (width * 3 // len(background))) for _ in range(LINE_HEIGHT * len(lines))]
    for number, line in enumerate(lines):
        x = 3
        for char in line:
            glyph = FONT.get(char, FONT["?"])
            for gy, bits in enumerate(glyph):
                for gx in range(3):
                    if bits & (4 >> gx):
                        for dy in range(SCALE):
                            for dx in range(SCALE):
                                px = x + gx * SCALE + dx
                                if px < width:
                                    row = rows[number * LINE_HEIGHT + 3 + gy * SCALE + dy]
                                    row[px * 3:px * 3 + 3] = ink
            x += ADVANCE
    return rows


def png(width, height, rows):
    """A PNG (8-bit RGB) of height rows of width*3 bytes each."""
    raw = b"".join(b"\0" + bytes(row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def pick(samples, count):
    """count samples spread evenly over the run, first and last included."""
    if len(samples) <= count:
        return list(samples)
    return [samples[round(i * (len(samples) - 1) / (count - 1))] for i in range(count)]


def contact_sheet(frames, title="", legend="", columns=4, gap=6):
    """frames: (label, thumbnail) with thumbnail (width, height, RGB bytes),
    all of one size. Returns PNG bytes of a grid of them, each labelled,
    under title and over legend (what the labels mean)."""
    width, height = frames[0][1][0], frames[0][1][1]
    rows_of_cells = (len(frames) + columns - 1) // columns
    sheet_width = columns * width + (columns + 1) * gap
    cell_height = height + LINE_HEIGHT
    grid = [bytearray(b"\x60" * (sheet_width * 3)) for _ in range(rows_of_cells * cell_height + (rows_of_cells + 1) * gap)]
    for index, (label, (w, h, pixels)) in enumerate(frames):
        left = gap + (index % columns) * (width + gap)
        top = gap + (index // columns) * (cell_height + gap)
        for y in range(h):
            grid[top + y][left * 3:(left + w) * 3] = pixels[y * w * 3:(y + 1) * w * 3]
        for y, row in enumerate(caption_rows(label, width)):
            grid[top + h + y][left * 3:(left + width) * 3] = row
    rows = ((caption_rows(title, sheet_width) if title else []) + grid
            + (caption_rows(legend, sheet_width) if legend else []))
    return png(sheet_width, len(rows), rows)


def frame_label(frame, after=False):
    level = "%d" % frame.levels[0] if frame.kind in ("solid", "tear") and frame.gray else "-"
    if after:
        return "end L%s" % level
    return "%.2f s L%s" % (frame.elapsed, level)


FRAMES_LEGEND = ("each screen: seconds since the image started, L and the gray level on it (L- when it is not "
                 "one gray); END: the screen once the image returned")


def picture_title(arch, firmware, device, mode, drivers, verdict):
    """What a picture shows, in one line: where it ran and what was judged."""
    parts = ["GrayRamp on %s" % arch, os.path.basename(firmware) if firmware else "default firmware",
             ("%s %s" % (device, "x".join(map(str, mode))) if mode else device) if device else "no display"]
    parts += ["driver " + os.path.basename(d) for d in drivers]
    return ", ".join(parts) + (": verdict %s" % verdict.upper() if verdict else "")


def labelled_screen(width, height, pixels, caption):
    """PNG bytes of a whole screen with caption below it, and swatches of
    254 and of white (255) side by side, so that GrayRamp's last level is
    not taken for white."""
    swatch = min(80, max(40, width // 8))
    strip = caption_rows(caption, width - 2 * swatch)
    rows = [bytearray(pixels[y * width * 3:(y + 1) * width * 3]) for y in range(height)]
    band = max(len(strip), LINE_HEIGHT * 2)
    for y in range(band):
        row = bytearray(strip[y] if y < len(strip) else b"\x20" * ((width - 2 * swatch) * 3))
        for level in (254, 255):
            row += bytes((level,) * 3) * swatch
        rows.append(row)
    for offset, level in ((width - 2 * swatch, 254), (width - swatch, 255)):
        for y, row in enumerate(caption_rows(str(level), swatch, background=bytes((level,)),
                                       ink=b"\x00\x00\x00")[:LINE_HEIGHT]):
            rows[height + y][offset * 3:(offset + swatch) * 3] = row[:swatch * 3]
    return png(width, len(rows), rows)
