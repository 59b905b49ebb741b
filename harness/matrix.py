"""`make matrix`: which combinations of firmware, architecture, display
device and mode there are, what each run's report.json and exit status
make of its cell, the list of expected failures, and the table on the
terminal and in index.html. Nothing here boots anything.
"""

import base64
import html
import os
import re
import struct
import zlib
from dataclasses import dataclass, field

from harness.arches import ARCHES, DEVICES
from harness.checks import FAILURE_AT_ONCE
from harness.errors import KINDS
from harness.families import family_of
from harness.report import png
from harness.screen import thumbnail

MODES = ("default", "640x480", "1920x1080")


@dataclass(frozen=True)
class Combination:
    arch: str
    firmware: object  # a harness.arches.Firmware
    device: str
    mode: str
    not_offered: str = ""  # why this mode is not run on this device, if it is not

    @property
    def row(self):
        return (self.arch, self.firmware.label, self.device)

    @property
    def id(self):
        """Also the run's directory under build/matrix/. The architecture's
        own firmware goes unnamed; another family is named."""
        own = self.firmware is ARCHES[self.arch].default_firmware
        return "-".join([self.arch] + ([] if own else [self.firmware.family]) + [self.device, self.mode])

    @property
    def res(self):
        """The mode asked of the device, (width, height), or None."""
        if self.mode == "default":
            return None
        return tuple(int(v) for v in self.mode.split("x"))


def combinations():
    """Every combination, in table order: each architecture's own firmware,
    then the other families' builds; a mode the device cannot be asked for
    is marked, not run."""
    out = []
    families = []
    for arch in ARCHES.values():
        for firmware in arch.firmware:
            if firmware.family not in families:
                families.append(firmware.family)
    for family in families:
        for arch in ARCHES.values():
            for firmware in (f for f in arch.firmware if f.family == family):
                for device in arch.devices:
                    for mode in MODES:
                        why = ""
                        if mode != "default" and not DEVICES[device].sized:
                            why = "%s takes no mode" % device
                        elif mode != "default" and family_of(firmware).SETS_ITS_OWN_MODE:
                            why = "%s sets its own mode" % firmware.label
                        out.append(Combination(arch.name, firmware, device, mode, why))
    return out


# -- one run's cell --------------------------------------------------------

@dataclass
class Cell:
    combination: Combination
    state: str  # "pass", "fail", "error" or "not offered"
    text: str  # what the table says
    expected: str = ""  # why it is listed as expected to fail, if it is
    seconds: float = None
    files: dict = field(default_factory=dict)  # label -> path relative to the matrix directory

    @property
    def ok(self):
        """Whether this cell lets `make matrix` pass: a listed run must fail."""
        if self.expected:
            return self.state in ("fail", "error")
        return self.state in ("pass", "not offered")


def error_reason(report):
    """The cause of a run with no verdict, from the kind its error was
    raised with; the first line of the message if it has none."""
    kind = report.get("error_kind")
    if kind in KINDS:
        return KINDS[kind]
    first = (report.get("error") or "no report").split("\n")[0]
    return first if len(first) <= 60 else first[:57] + "..."


def cell_for(combination, status, report, timed_out=None):
    """The cell of a run from check's exit status and report.json (a
    dict, or None if it wrote none). timed_out: the hard timeout it hit."""
    if combination.not_offered:
        return Cell(combination, "not offered", "mode not offered: " + combination.not_offered)
    if timed_out:
        return Cell(combination, "error", "ERROR no verdict within %d s" % timed_out)
    if report is None:
        return Cell(combination, "error", "ERROR check wrote no report (exit %s)" % status)
    if status == 0 and report.get("verdict") == "pass":
        # A run with no display passes on the failure path: say which it took.
        failure_path = any(c["name"] == FAILURE_AT_ONCE for c in report.get("checks", []))
        # A check that does not apply is said, never counted as passed.
        absent = [c["name"] for c in report.get("checks", []) if c.get("applies") is False]
        return Cell(combination, "pass", ("PASS failure line" if failure_path else "PASS") + (
            " (n/a: %s)" % ", ".join(absent) if absent else ""))
    if status == 1 and report.get("verdict") == "fail":
        first = next((c for c in report.get("checks", []) if c["pass"] is False), None)
        return Cell(combination, "fail", "FAIL " + (first["name"] if first else "(no failing check named)"))
    return Cell(combination, "error", "ERROR " + error_reason(report))


# -- expected failures -----------------------------------------------------

class ExpectedListError(Exception):
    pass


DATE = re.compile(r"\d{4}-\d{2}-\d{2}$")


def parse_expected(text, known_ids):
    """{id: "since DATE: why"} from the list: one entry a line, "ID DATE WHY",
    '#' starting a comment. Every entry must name a combination that runs,
    give the date it was found and say why."""
    entries = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split(None, 2)
        where = "line %d" % number
        if len(fields) < 3 or not DATE.match(fields[1]):
            raise ExpectedListError("%s: write ID YYYY-MM-DD WHY (got %r)" % (where, line))
        ident, since, why = fields
        if ident not in known_ids:
            raise ExpectedListError("%s: %s is no combination that runs (see build/matrix/index.html)"
                                    % (where, ident))
        if ident in entries:
            raise ExpectedListError("%s: %s is listed twice" % (where, ident))
        entries[ident] = "since %s: %s" % (since, why)
    return entries


def apply_expected(cells, expected):
    for cell in cells:
        cell.expected = expected.get(cell.combination.id, "")
    return cells


def summary(cells):
    """(exit status, lines saying why) for the whole matrix."""
    bad = [c for c in cells if not c.ok]
    lines = []
    for cell in bad:
        if cell.expected:
            lines.append("%s passed, but is listed as expected to fail: drop it from the list"
                         % cell.combination.id)
        else:
            lines.append("%s: %s" % (cell.combination.id, cell.text))
    return (1 if bad else 0), lines


# -- the table -------------------------------------------------------------

def rows(cells):
    """[(row, {mode: cell})] in table order."""
    table = {}
    for cell in cells:
        table.setdefault(cell.combination.row, {})[cell.combination.mode] = cell
    return list(table.items())


def cell_words(cell):
    if cell.state == "not offered":
        return "-"
    return cell.text + (" (expected)" if cell.expected else "")


def text_table(cells, width=52):
    clip = lambda s: s if len(s) <= width else s[:width - 3] + "..."
    header = ["arch", "firmware", "device"] + list(MODES)
    lines = [header]
    for (arch, firmware, device), by_mode in rows(cells):
        lines.append([arch, firmware, device] + [clip(cell_words(by_mode[m])) if m in by_mode else ""
                                                  for m in MODES])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = ["  ".join(value.ljust(w) for value, w in zip(line, widths)).rstrip() for line in lines]
    out.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(out) + "\n\n- not run: the device takes no mode, or U-Boot sets its own\n"


def read_png(data):
    """(width, height, RGB) of a PNG as harness.report.png writes them:
    8-bit RGB, one IDAT, every row unfiltered."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if (depth, colour) != (8, 2):
        raise ValueError("not 8-bit RGB")
    position, idat = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        if kind == b"IDAT":
            idat += data[position + 8:position + 8 + length]
        position += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3 + 1
    if any(raw[y * stride] != 0 for y in range(height)):
        raise ValueError("filtered rows")
    return width, height, b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height))


def small_png(data, target_width=180):
    """The contact sheet shrunk to about target_width, for a thumbnail
    inside the page."""
    w, h, pixels = thumbnail(*read_png(data), target_width=target_width)
    return png(w, h, [pixels[y * w * 3:(y + 1) * w * 3] for y in range(h)])


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #bbb; padding: 6px; vertical-align: top; font-size: 13px; }
th { background: #eee; text-align: left; }
td.pass { background: #e3f4e3; } td.fail { background: #fbe3e3; } td.error { background: #fdf0d5; }
td.expected { background: #e8e8f4; } td.not-offered { background: #f4f4f4; color: #888; }
td img { display: block; margin-top: 4px; border: 1px solid #999; }
.word { font-weight: bold; } .why { color: #555; font-size: 12px; max-width: 200px; }
"""


def html_page(cells, title, facts, thumbnails):
    """The page: the table with one thumbnail per run (inlined, as data:
    URIs) and links to its contact sheet, ramp and report, which are
    relative to the page's directory. thumbnails: {id: PNG bytes}."""
    e = html.escape
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           "<title>%s</title><style>%s</style></head><body>" % (e(title), STYLE),
           "<h1>%s</h1>" % e(title), "<p>%s</p>" % " &middot; ".join(e(f) for f in facts),
           "<table><tr><th>arch</th><th>firmware</th><th>device</th>%s</tr>" % "".join(
               "<th>%s</th>" % e(m) for m in MODES)]
    for (arch, firmware, device), by_mode in rows(cells):
        out.append("<tr><td>%s</td><td>%s</td><td>%s</td>" % (e(arch), e(firmware), e(device)))
        for mode in MODES:
            cell = by_mode.get(mode)
            if cell is None:
                out.append("<td></td>")
                continue
            css = "expected" if cell.expected and cell.ok else cell.state.replace(" ", "-")
            word, _, rest = cell.text.partition(" ")
            if cell.state == "not offered":
                word, rest = "-", cell.text
            parts = ['<td class="%s" id="%s"><span class="word">%s</span>' % (css, e(cell.combination.id), e(word))]
            if rest:
                parts.append('<div class="why">%s</div>' % e(rest))
            if cell.expected:
                parts.append('<div class="why">expected to fail, %s</div>' % e(cell.expected))
            if cell.combination.id in thumbnails:
                link = cell.files.get("frames", "")
                image = '<img alt="screens of %s" src="data:image/png;base64,%s">' % (
                    e(cell.combination.id), base64.b64encode(thumbnails[cell.combination.id]).decode())
                parts.append('<a href="%s">%s</a>' % (e(link), image) if link else image)
            if cell.files:
                parts.append('<div class="why">%s</div>' % " ".join(
                    '<a href="%s">%s</a>' % (e(path), e(label)) for label, path in cell.files.items()))
            if cell.seconds is not None:
                parts.append('<div class="why">%.0f s</div>' % cell.seconds)
            out.append("".join(parts) + "</td>")
        out.append("</tr>")
    out.append("</table>")
    # For tools/check-page.py: how many of the images the browser could show.
    out.append("<script>addEventListener('load', () => { const all = [...document.images]; "
               "document.body.dataset.imagesLoaded = all.filter(i => i.complete && i.naturalWidth > 0)"
               ".length + '/' + all.length; });</script>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"


LINK = re.compile(r'(?:href|src)="([^"]*)"')


def broken_links(page, directory):
    """The relative links and sources of the page that name no file."""
    broken = []
    for target in LINK.findall(page):
        target = html.unescape(target)
        if target.startswith(("data:", "http:", "https:", "#")):
            continue
        if not os.path.isfile(os.path.join(directory, target)):
            broken.append(target)
    return broken
