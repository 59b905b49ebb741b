"""The board's console as a lab captures it (a board farm's log, or any
capture of the serial port): the runner's case lines, which a lab's
monitor turns into test cases (MONITOR), and the runner's report, printed
between its begin and end lines, each line with its CRC32
(runner/LabLines.h, read by harness.contract). A report that comes back
cut, garbled or twice over is refused, never judged."""

import re
import zlib

from harness.contract import LAB
from harness.errors import NoVerdict

# A lab's monitor for the runner's case lines: start, end, and the pattern
# with the named groups a lab takes (test_case_id, result, measurement, units).
# It ends at the report's end line, not the cases': LAVA stops reading the
# console, and ends the job, once its monitor has ended, and the report,
# printed after the cases, must be whole in the job's log.
MONITOR = {
    "name": "grayramp-stick",
    "start": re.escape(LAB.cases_start),
    "end": re.escape(LAB.report_prefix + "end "),
    "pattern": LAB.case_pattern,
}

# A board farm's log (LAVA's: lava-run's output, or the server's
# output.yaml, whose records start "- "), one YAML flow mapping a line:
# {"dt": ..., "lvl": "target", "msg": "<a line>"}. The board's lines are
# "target" while an action reads them and "feedback" (with the namespace,
# "ns") when read after it: the line that ended the test's monitor is one.
# Before it is logged a line has every " escaped as \" and every CR and
# ESC dropped; "msg" is a YAML double-quoted string.
LOG_RECORD = re.compile(r'^(?:- )?\{"dt": "[^"]*", "lvl": "(?:target|feedback)", "msg": "((?:[^"\\]|\\.)*)"'
                        r'(?:, "ns": "(?:[^"\\]|\\.)*")?\}\s*$')
# YAML's escapes in a double-quoted string (YAML 1.1, 5.7).
YAML_ESCAPE = re.compile(r'\\(?:x([0-9A-Fa-f]{2})|u([0-9A-Fa-f]{4})|U([0-9A-Fa-f]{8})|(.))', re.S)
YAML_CHARACTERS = {"0": "\0", "a": "\a", "b": "\b", "t": "\t", "\t": "\t", "n": "\n", "v": "\v", "f": "\f",
                   "r": "\r", "e": "\x1b", " ": " ", '"': '"', "/": "/", "\\": "\\", "N": "\x85", "_": "\xa0",
                   "L": "\u2028", "P": "\u2029"}
BEGIN = re.compile(r"^begin (\d{4}\.json) (\d+) ([0-9a-f]{8})$")
LINE = re.compile(r"^(\d+) (.+) ([0-9a-f]{8})$")
END = re.compile(r"^end (\d{4}\.json) (\d+)$")


class CaptureError(NoVerdict):
    """A capture whose report cannot be taken whole: the message says where."""

    def __init__(self, message):
        super().__init__(message, "capture")


def monitor_cases(text):
    """The cases a lab's monitor finds in text, as it finds them (LAVA's
    monitor: pexpect's earliest match of the end or the pattern): from the
    first start line, each earliest match of the pattern or the end line
    in turn, until the end line; a list of dicts of the pattern's groups."""
    start = re.search(MONITOR["start"], text)
    if not start:
        return []
    pattern, end = re.compile(MONITOR["pattern"]), re.compile(MONITOR["end"])
    found, at = [], start.end()
    while True:
        case, stop = pattern.search(text, at), end.search(text, at)
        if not case or (stop and stop.start() < case.start()):
            return found
        found.append(case.groupdict())
        at = case.end()


def is_capture(head):
    """Whether a file that begins with head is a console capture rather
    than a disk image (a disk's first sector ends 55 AA)."""
    return head[510:512] != b"\x55\xaa"


def console_lines(data):
    """The capture's lines of the board's output: a lab's log records'
    messages where it is one, else its lines; every CR dropped (a pty's
    CR CR LF, a console's CR LF)."""
    text = data.decode("utf-8", errors="replace")
    lines = text.replace("\r", "").split("\n")
    records = [LOG_RECORD.match(line) for line in lines]
    if not any(records):
        return lines
    return [log_message(r.group(1)).replace("\r", "") for r in records if r]


def log_message(quoted):
    """The board's line from a log record's "msg" (between its quotes)."""
    def unescape(escape):
        code = escape.group(1) or escape.group(2) or escape.group(3)
        if code:
            return chr(int(code, 16))
        if escape.group(4) not in YAML_CHARACTERS:
            raise CaptureError("a board farm's log whose messages cannot be read (\\%s in %r)" % (
                escape.group(4), quoted[:80]))
        return YAML_CHARACTERS[escape.group(4)]
    return YAML_ESCAPE.sub(unescape, quoted).replace('\\"', '"')


def read_capture(data, source="the capture"):
    """[(name, bytes)] of every report whole in the capture, in the order
    printed; CaptureError for one that is cut, garbled or doubled."""
    prefix = LAB.report_prefix
    found, current = [], None
    for number, line in enumerate(console_lines(data), 1):
        at = line.find(prefix)
        if at < 0:
            continue
        body = line[at + len(prefix):]
        where = "%s, line %d" % (source, number)
        begin, chunk, end = BEGIN.match(body), LINE.match(body), END.match(body)
        if begin:
            if current:
                raise CaptureError("%s: report %s begins before %s ended: the capture is cut" % (
                    where, begin.group(1), current["name"]))
            current = {"name": begin.group(1), "size": int(begin.group(2)), "crc": int(begin.group(3), 16),
                       "chunks": []}
        elif not current:
            raise CaptureError("%s: a report's line outside any report (its begin line is missing): %r" % (
                where, line[:80]))
        elif chunk:
            if int(chunk.group(1)) != len(current["chunks"]) + 1:
                raise CaptureError("%s: report %s's line %s where line %d was due: a line is missing or "
                                   "doubled" % (where, current["name"], chunk.group(1), len(current["chunks"]) + 1))
            piece = chunk.group(2).encode("ascii", errors="replace")
            if len(piece) > LAB.report_chunk or zlib.crc32(piece) != int(chunk.group(3), 16):
                raise CaptureError("%s: report %s's line %s is garbled (its CRC32 does not match)" % (
                    where, current["name"], chunk.group(1)))
            current["chunks"].append(piece)
        elif end:
            text = b"".join(current["chunks"])
            if end.group(1) != current["name"] or int(end.group(2)) != len(current["chunks"]) or \
                    len(text) != current["size"] or zlib.crc32(text) != current["crc"]:
                raise CaptureError("%s: report %s ends with %d lines, %d bytes, where its begin line said %d "
                                   "bytes (and the end line %s lines): the capture is cut or garbled" % (
                                       where, current["name"], len(current["chunks"]), len(text), current["size"],
                                       end.group(2)))
            found.append((current["name"], text + b"\n"))
            current = None
        else:
            raise CaptureError("%s: report %s has a line cut or garbled: %r" % (where, current["name"], line[:80]))
    if current:
        raise CaptureError("%s: report %s has no end line (%d of its lines seen): the capture is cut" % (
            source, current["name"], len(current["chunks"])))
    return found
