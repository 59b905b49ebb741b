"""`make matrix`: which combinations of firmware, architecture, display
device and mode there are, what each run's report.json and exit status
make of its cell (check applies the lists of known faults; a cell only
reads its verdict), and the table on the terminal and in index.html.
Nothing here boots anything.
"""

import base64
import html
import os
import re
import struct
import zlib
from dataclasses import dataclass, field

from harness.arches import ARCHES, DEVICES
from harness.checks import FAILURE_AT_ONCE, status_of
from harness.errors import KINDS
from harness.families import family_of
from harness.pictures import png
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

# Each state of a cell: its word, and what it means (the page's legend).
STATES = {
    "pass": ("PASS", "every check passed"),
    "known": ("KNOWN", "failed only as listed for this firmware build"),
    "partial": ("PARTIAL", "nothing failed of what this boot can judge, the rest not judged"),
    "fail": ("FAIL", "a failure not listed as known"),
    "error": ("ERROR", "no verdict"),
    "n/a": ("n/a", "not run: this device or firmware takes no mode asked"),
}
# The states that let `make matrix` pass. An ERROR never does.
GREEN = ("pass", "known", "partial", "n/a")


@dataclass
class Cell:
    combination: Combination
    state: str  # a key of STATES
    text: str  # the word, then the reason: what the terminal's table says
    known: list = field(default_factory=list)  # [(check name, its "known" entry from report.json)]
    failed: list = field(default_factory=list)  # [(check name, detail)] of the unexpected failures
    seconds: float = None
    files: dict = field(default_factory=dict)  # label -> path relative to the matrix directory

    @property
    def ok(self):
        return self.state in GREEN

    @property
    def word(self):
        return STATES[self.state][0]

    @property
    def reason(self):
        return self.text[len(self.word):].strip()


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
    dict, or None if it wrote none). timed_out: the hard timeout it hit.
    Green only where check itself said pass or known and exited 0."""
    if combination.not_offered:
        return Cell(combination, "n/a", "n/a " + combination.not_offered)
    if timed_out:
        return Cell(combination, "error", "ERROR no verdict within %d s" % timed_out)
    if report is None:
        return Cell(combination, "error", "ERROR check wrote no report (exit %s)" % status)
    checks = report.get("checks", [])
    verdict = report.get("verdict")
    known = [(c["name"], k) for c in checks if status_of(c) == "known" for k in c.get("known", ())]
    failed = [(c["name"], c.get("detail", "")) for c in checks if status_of(c) == "fail"]
    # A check that does not apply is said, never counted as passed.
    absent = [c["name"] for c in checks if status_of(c) == "n/a"]
    also = " (n/a: %s)" % ", ".join(absent) if absent else ""
    if status == 0 and verdict == "pass":
        # A run with no display passes on the failure path: say which it took.
        failure_path = any(c["name"] == FAILURE_AT_ONCE for c in checks)
        return Cell(combination, "pass", ("PASS failure line" if failure_path else "PASS") + also)
    if status == 0 and verdict == "known":
        names = list(dict.fromkeys(name for name, _ in known))
        return Cell(combination, "known", "KNOWN " + (", ".join(names) or "(no known check named)") + also,
                    known=known)
    if status == 0 and verdict == "partial":
        # One reason stands for all: the boot asked for cannot run them.
        unjudged = [c.get("detail", "") for c in checks if status_of(c) == "not judged"]
        why = unjudged[0].replace("not judged: ", "", 1).split(" (")[0] if unjudged else "(none named)"
        return Cell(combination, "partial", "PARTIAL %d not judged: %s" % (len(unjudged), why), known=known)
    if status == 1 and verdict == "fail":
        return Cell(combination, "fail", "FAIL " + (failed[0][0] if failed else "(no failing check named)"),
                    known=known, failed=failed)
    if verdict in ("pass", "known", "partial", "fail"):  # the report and the exit status disagree
        return Cell(combination, "error", "ERROR check exited %s with the verdict %s" % (status, verdict))
    return Cell(combination, "error", "ERROR " + error_reason(report))


def summary(cells):
    """(exit status, the counts in one line, the runs that failed it)."""
    bad = [c for c in cells if not c.ok]
    counts = ", ".join("%d %s" % (sum(1 for c in cells if c.state == s), STATES[s][0])
                       for s in ("pass", "known", "partial", "fail", "error"))
    offered = sum(1 for c in cells if c.state == "n/a")
    if offered:
        counts += " (and %d n/a, not run)" % offered
    return (1 if bad else 0), counts, ["%s: %s" % (c.combination.id, c.text) for c in bad]


# -- the table -------------------------------------------------------------

def rows(cells):
    """[(row, {mode: cell})] in table order."""
    table = {}
    for cell in cells:
        table.setdefault(cell.combination.row, {})[cell.combination.mode] = cell
    return list(table.items())


def cell_words(cell, width):
    """The word and a short reason; n/a alone, as the line under the table
    says why."""
    text = cell.word if cell.state == "n/a" else cell.text
    return text if len(text) <= width else text[:width - 3] + "..."


def text_table(cells, width=34):
    header = ["arch", "firmware", "device"] + list(MODES)
    lines = [header]
    for (arch, firmware, device), by_mode in rows(cells):
        lines.append([arch, firmware, device] + [cell_words(by_mode[m], width) if m in by_mode else ""
                                                  for m in MODES])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = ["  ".join(value.ljust(w) for value, w in zip(line, widths)).rstrip() for line in lines]
    out.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(out) + "\n\n" + legend() + "\n"


def legend():
    return "; ".join("%s %s" % (word, meaning) for word, meaning in STATES.values())


def read_png(data):
    """(width, height, RGB) of a PNG as harness.pictures.png writes them:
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


# -- the page --------------------------------------------------------------

# The grid must show whole in a 1400x900 window (tools/check-page.py): 39
# rows of about 19 px each, under a short heading.
STYLE = """
body { font-family: sans-serif; margin: 8px 12px; color: #222; font-size: 13px; }
h1 { font-size: 16px; margin: 0 0 2px; } h2 { font-size: 15px; margin: 24px 0 4px; }
p { margin: 2px 0 6px; }
table#grid { border-collapse: collapse; }
#grid th, #grid td { border: 1px solid #bbb; padding: 0 6px; height: 18px; line-height: 16px; font-size: 12px; }
#grid th { background: #eee; text-align: left; }
#grid td.cell { padding: 0; width: 84px; text-align: center; font-weight: bold; }
#grid td.cell a { display: block; color: inherit; text-decoration: none; }
.pass { background: #bfe6bf; } .known { background: #c9d3e0; } .partial { background: #e6e2b8; }
.fail { background: #f2a3a3; }
.error { background: #f8c98a; } .na { background: #e4e4e4; color: #777; font-weight: normal; }
.legend { font-size: 12px; } .legend span { padding: 0 4px; font-weight: bold; }
section { border-top: 1px solid #ccc; padding: 4px 0; }
section h3 { font-size: 13px; margin: 4px 0; } section h3 span { padding: 0 4px; }
section img { display: block; margin: 4px 0; border: 1px solid #999; }
section li { margin: 2px 0; }
"""


def css(state):
    return "na" if state == "n/a" else state


def grid(cells):
    """The table, one word a cell, each linking to its run's details; the
    architecture and firmware span their devices' rows."""
    e = html.escape
    out = ['<table id="grid"><tr><th>arch</th><th>firmware</th><th>device</th>%s</tr>' % "".join(
        "<th>%s</th>" % e(m) for m in MODES)]
    table = rows(cells)
    for index, ((arch, firmware, device), by_mode) in enumerate(table):
        line = ["<tr>"]
        if index == 0 or table[index - 1][0][:2] != (arch, firmware):
            span = next((n for n, (row, _) in enumerate(table[index:]) if row[:2] != (arch, firmware)),
                        len(table) - index)
            line.append('<td rowspan="%d">%s</td><td rowspan="%d">%s</td>' % (span, e(arch), span, e(firmware)))
        line.append("<td>%s</td>" % e(device))
        for mode in MODES:
            cell = by_mode.get(mode)
            if cell is None:
                line.append("<td></td>")
            elif cell.state == "n/a":
                line.append('<td class="cell na" title="%s">n/a</td>' % e(cell.text))
            else:
                line.append('<td class="cell %s" title="%s"><a href="#%s">%s</a></td>' % (
                    css(cell.state), e(cell.text), e(cell.combination.id), e(cell.word)))
        out.append("".join(line) + "</tr>")
    out.append("</table>")
    return out


def details(cell, thumbnails):
    """A run's section under the grid: what its cell stands for."""
    e = html.escape
    ident = cell.combination.id
    out = ['<section id="%s"><h3>%s <span class="%s">%s</span> %s</h3>' % (
        e(ident), e(ident), css(cell.state), e(cell.word), e(cell.reason))]
    if cell.failed:
        out.append("<p>failed, not listed as known:</p><ul>%s</ul>" % "".join(
            "<li><b>%s</b>: %s</li>" % (e(name), e(detail)) for name, detail in cell.failed))
    if cell.known:
        out.append("<p>known faults of this firmware build:</p><ul>%s</ul>" % "".join(
            "<li><b>%s</b>%s: %s (found %s; %s%s)</li>" % (
                e(name), ", %s" % e(k["case"]) if k.get("case") else "", e(k.get("why", "")),
                e(k.get("found", "?")), e(k.get("source", "")), "; see %s" % e(k["doc"]) if k.get("doc") else "")
            for name, k in cell.known))
    if ident in thumbnails:
        image = '<img alt="screens of %s" src="data:image/png;base64,%s">' % (
            e(ident), base64.b64encode(thumbnails[ident]).decode())
        link = cell.files.get("contact sheet")
        out.append('<a href="%s">%s</a>' % (e(link), image) if link else image)
    links = ['<a href="%s">%s</a>' % (e(path), e(label)) for label, path in cell.files.items()]
    if cell.seconds is not None:
        links.append("%.0f s" % cell.seconds)
    out.append("<p>%s &middot; <a href=\"#grid\">back to the grid</a></p></section>" % " &middot; ".join(links))
    return "".join(out)


# For tools/check-page.py, once the page has loaded: how many of its images
# the browser could show, the window's size and where the grid's cells end.
MEASURE = """<script>addEventListener('load', () => {
  const all = [...document.images], body = document.body.dataset;
  body.imagesLoaded = all.filter(i => i.complete && i.naturalWidth > 0).length + '/' + all.length;
  const cells = [...document.querySelectorAll('#grid td.cell')].map(c => c.getBoundingClientRect());
  body.viewport = innerWidth + 'x' + innerHeight;
  body.gridBottom = Math.ceil(Math.max(0, ...cells.map(r => r.bottom + scrollY)));
  body.gridRight = Math.ceil(Math.max(0, ...cells.map(r => r.right + scrollX)));
});</script>"""


def html_page(cells, title, facts, thumbnails):
    """The page: the grid at a glance, a legend, and below it a section per
    run with its reason, known faults, thumbnail (inlined, as a data: URI)
    and links to its files, relative to the page's directory.
    thumbnails: {id: PNG bytes}."""
    e = html.escape
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           "<title>%s</title><style>%s</style></head><body>" % (e(title), STYLE),
           "<h1>%s</h1>" % e(title), "<p>%s</p>" % " &middot; ".join(e(f) for f in facts)]
    out += grid(cells)
    out.append('<p class="legend">%s</p>' % " &middot; ".join(
        '<span class="%s">%s</span> %s' % (css(state), e(word), e(meaning))
        for state, (word, meaning) in STATES.items()))
    out.append("<h2>Every run</h2>")
    out += [details(c, thumbnails) for c in cells if c.state != "n/a"]
    out.append(MEASURE)
    out.append("</body></html>")
    return "\n".join(out) + "\n"


LINK = re.compile(r'(?:href|src)="([^"]*)"')
ID = re.compile(r'\sid="([^"]*)"')


def broken_links(page, directory):
    """The links and sources of the page that lead nowhere: a relative one
    that names no file, or a #fragment that no id on the page has."""
    ids = {html.unescape(i) for i in ID.findall(page)}
    broken = []
    for target in LINK.findall(page):
        target = html.unescape(target)
        if target.startswith(("data:", "http:", "https:")):
            continue
        if target.startswith("#"):
            if target[1:] not in ids:
                broken.append(target)
        elif not os.path.isfile(os.path.join(directory, target)):
            broken.append(target)
    return broken
