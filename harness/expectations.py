"""Known faults: which checks a firmware build is known to fail, and how,
so that a verdict tells a fault already known for that exact build from a
new one, and names the known one every time.

A list is a TOML file of [[fault]] entries (expectations/debian-12.toml
ships Debian 12's and applies by itself wherever the firmware's sha256
matches; --expect FILE adds a user's own):

    [[fault]]
    firmware = ["<sha256 of the code flash image>", ...]  # or, for a board's stick:
    identity = ["<what the stick's runner records of the firmware>", ...]
    arch = ["x64"]              # optional: only there
    device = ["VGA", "ramfb"]   # optional: only with these display devices
    mode = ["640x480"]          # optional: only with these modes asked ("default": none asked)
    check = "gop.blt_video_to_video"          # a check's stable id (harness.checks.CHECKS)
    case = "case 8 [inside: row 0, ...]"     # a case of its failure, or a list of one fault's cases;
                                             # "" for the check as a whole
    found = 2026-12-24
    why = "the cause in one line, where known"
    doc = "docs/known-faults.md#anchor"      # optional

A check whose every failing case is listed for the run is "known". A case
that is not listed fails, and says which known fault it resembles, if
any. A listed case that the judged check did not show fails the check too
(the list must stay true): "drop it from the list".
"""

import dataclasses
import datetime
import json
import os
import re
import tomllib
from dataclasses import dataclass

from harness.checks import NAMES

SHIPPED = os.path.join("expectations", "debian-12.toml")  # in the repository

FIELDS = {"firmware", "identity", "arch", "device", "mode", "check", "case", "found", "why", "doc"}
SHA256 = re.compile(r"^[0-9a-f]{64}$")
SHAPE = re.compile(r"\s*\[[^\]]*\]\s*$")


class ExpectationError(Exception):
    """A list that cannot be read: the message names the file and entry."""


@dataclass(frozen=True)
class Expectation:
    check: str  # a check's id
    case: str
    found: str  # the date it was found, YYYY-MM-DD
    why: str
    firmware: tuple = ()  # sha256s of the builds it holds for
    identity: tuple = ()  # what a stick's runner records of those builds
    arch: tuple = ()
    device: tuple = ()
    mode: tuple = ()
    doc: str = ""
    source: str = ""  # FILE, entry N: where it is written

    def as_dict(self):
        found = {"check": self.check, "case": self.case, "found": self.found, "why": self.why,
                 "source": self.source}
        if self.doc:
            found["doc"] = self.doc
        return found

    def says(self):
        """The fault in words: its reason, and where it is explained."""
        return "%s (listed %s in %s%s)" % (self.why, self.found, self.source,
                                            "; see %s" % self.doc if self.doc else "")


@dataclass(frozen=True)
class Run:
    """What an entry is matched against: the firmware build (its sha256, or
    a stick's record of it), the architecture, the display device and the
    mode asked (None where not known, as on a board's stick)."""
    arch: str
    firmware_sha256: str = None
    identity: str = None
    device: str = None
    mode: str = "default"  # "WxH" asked, or "default"
    # Drivers loaded over the firmware's own: they may replace what a
    # listed fault lives in, so one that did not happen proves nothing.
    drivers: tuple = ()


def _strings(value, name, where):
    values = value if isinstance(value, list) else [value]
    if not values or not all(isinstance(v, str) and v for v in values):
        raise ExpectationError("%s: %s must be a string or a list of strings" % (where, name))
    return tuple(values)


def parse(text, source):
    """The entries of one list; ExpectationError naming the entry if one
    is wrong."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ExpectationError("%s: not TOML: %s" % (source, error))
    unknown = set(data) - {"fault"}
    if unknown:
        raise ExpectationError("%s: only [[fault]] entries belong here, not %s" % (source, ", ".join(sorted(unknown))))
    faults = data.get("fault", [])
    if not isinstance(faults, list):
        raise ExpectationError("%s: write each entry as [[fault]]" % source)
    entries = []
    for number, entry in enumerate(faults, 1):
        where = "%s, entry %d" % (source, number)
        extra = set(entry) - FIELDS
        if extra:
            raise ExpectationError("%s: unknown field %s (valid: %s)" % (where, ", ".join(sorted(extra)),
                                                                          " ".join(sorted(FIELDS))))
        for name in ("check", "found", "why"):
            if name not in entry:
                raise ExpectationError("%s: %s is missing" % (where, name))
        if entry["check"] not in NAMES:
            raise ExpectationError("%s: check %r is no check's id (valid: %s)" % (
                where, entry["check"], " ".join(sorted(NAMES))))
        found = entry["found"]
        if isinstance(found, str):
            try:
                found = datetime.date.fromisoformat(found)
            except ValueError:
                pass
        if not isinstance(found, datetime.date) or isinstance(found, datetime.datetime):
            raise ExpectationError("%s: found must be the date it was found, YYYY-MM-DD" % where)
        if not isinstance(entry["why"], str) or not entry["why"].strip() or "\n" in entry["why"]:
            raise ExpectationError("%s: why must say the cause in one line" % where)
        cases = entry.get("case", "")
        cases = cases if isinstance(cases, list) else [cases]
        if not cases or not all(isinstance(c, str) for c in cases):
            raise ExpectationError("%s: case must be a string (\"\" for the check as a whole), or a list of "
                                   "the cases of one fault" % where)
        firmware = _strings(entry["firmware"], "firmware", where) if "firmware" in entry else ()
        identity = _strings(entry["identity"], "identity", where) if "identity" in entry else ()
        if not firmware and not identity:
            raise ExpectationError("%s: name the firmware build: firmware (its sha256) or identity "
                                   "(a stick's record of it)" % where)
        bad = [f for f in firmware if not SHA256.match(f)]
        if bad:
            raise ExpectationError("%s: firmware %r is no sha256 (64 lowercase hex digits)" % (where, bad[0]))
        entries += [Expectation(
            check=entry["check"], case=case, found=found.isoformat(), why=entry["why"].strip(),
            firmware=firmware, identity=identity,
            arch=_strings(entry["arch"], "arch", where) if "arch" in entry else (),
            device=_strings(entry["device"], "device", where) if "device" in entry else (),
            mode=_strings(entry["mode"], "mode", where) if "mode" in entry else (),
            doc=entry.get("doc", ""), source=where) for case in cases]
    return entries


def load(paths, repo=None):
    """The entries of every list in paths, in order; those in the
    repository at repo named by their path from here."""
    entries = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as error:
            raise ExpectationError("cannot read the list of known faults %s: %s" % (path, error.strerror))
        entries += parse(text, os.path.relpath(path) if repo and path.startswith(repo) else path)
    return entries


def lists(expect, strict, shipped):
    """The lists a run applies: those shipped (Debian 12's) and the user's
    (--expect), or none with --strict."""
    if strict:
        return []
    return list(shipped) + list(expect)


def applies(entry, run):
    """Whether entry holds for run. A condition the run cannot tell (the
    display device of a board) holds."""
    build = (run.firmware_sha256 is not None and run.firmware_sha256 in entry.firmware) or (
        run.identity is not None and run.identity in entry.identity)
    return build and (not entry.arch or run.arch in entry.arch) and (
        not entry.device or run.device is None or run.device in entry.device) and (
        not entry.mode or run.mode is None or run.mode in entry.mode)


def _certain(entry, run):
    """Whether every condition of entry could be told for run, on the
    firmware alone: only then does a listed case that did not happen make
    the list wrong."""
    return not run.drivers and not (entry.device and run.device is None) and not (entry.mode and run.mode is None)


def shape(case):
    """What a known fault resembles another by: a Blt case's shape (its
    bracket) whatever the case's number, else the case itself (a finding's
    key); "" for the check as a whole, which resembles nothing."""
    found = SHAPE.search(case)
    return found.group(0).strip() if found else case


def apply(checks, entries, run):
    """The checks with the known faults of run marked: a failure whose
    every case is listed is known; a listed case the judged check did not
    show fails it, saying to drop it. Returns the new list."""
    here = [e for e in entries if applies(e, run)]
    out = []
    for check in checks:
        listed = [e for e in here if e.check == check.id]
        if not listed or not check.applies or check.passed is None:
            out.append(check)  # not judged: a listed fault can be neither confirmed nor refuted
            continue
        cases = check.cases or ("",)
        failed = set(cases) if check.passed is False else set()
        stale = [e for e in listed if e.case not in failed and _certain(e, run)]
        known = [e for e in listed if e.case in failed]
        unlisted = [c for c in cases if check.passed is False and c not in {e.case for e in known}]
        detail = check.detail
        if stale:
            detail += "; listed as a known fault of this firmware, but did not happen: %s: drop it from the list" % (
                "; ".join("%s%s" % ("case %r, " % e.case if e.case else "", e.source) for e in stale))
        if stale or unlisted:
            if unlisted and known:
                detail += "; not listed: %s" % ", ".join(repr(c) for c in unlisted)
            out.append(dataclasses.replace(check, passed=False, detail=detail))
        else:
            out.append(dataclasses.replace(check, known=tuple(_first_per_case(known))))
    return resemblances(out, entries)


def _first_per_case(entries):
    seen, out = set(), []
    for entry in entries:
        if entry.case not in seen:
            seen.add(entry.case)
            out.append(entry)
    return out


def resemblances(checks, entries):
    """A failing case with the shape of a known fault (of any build) says
    which: that tells a firmware engineer where to look in their own tree."""
    out = []
    for check in checks:
        if check.status != "fail":
            out.append(check)
            continue
        alike = []
        for case in check.cases:
            form = shape(case)
            match = next((e for e in entries if form and e.check == check.id and shape(e.case) == form), None)
            if match and match not in alike:
                alike.append(match)
        if alike:
            check = dataclasses.replace(check, detail=check.detail + "; resembles %s" % "; ".join(
                "the known fault %r listed for another run: %s" % (e.case, e.says()) for e in alike))
        out.append(check)
    return out


# -- --record ----------------------------------------------------------------

def record(checks, run, label, today=None):
    """A list, as TOML text, of every failing case of the checks (known or
    not), for the firmware build of run: a list to start from, for a
    team's own firmware or a board's stick report."""
    today = today or datetime.date.today().isoformat()
    lines = ["# Known faults recorded from %s on %s." % (label, today),
             "# Check each entry, say its cause in why, and give this file to --expect (EXPECT=).", ""]
    count = 0
    for check in checks:
        if check.passed is not False or not check.applies:
            continue
        for case in check.cases or ("",):
            count += 1
            lines.append("[[fault]]")
            if run.firmware_sha256:
                lines.append("firmware = [%s]" % _quoted(run.firmware_sha256))
            if run.identity:
                lines.append("identity = [%s]" % _quoted(run.identity))
            lines.append("arch = [%s]" % _quoted(run.arch))
            if run.device:
                lines.append("device = [%s]" % _quoted(run.device))
            if run.mode and run.mode != "default":
                lines.append("mode = [%s]" % _quoted(run.mode))
            lines += ["check = %s" % _quoted(check.id), "case = %s" % _quoted(case), "found = %s" % today,
                      "why = %s" % _quoted(_one_line("seen: " + check.detail)), ""]
    if not count:
        lines.append("# No check failed: nothing to list.")
    return "\n".join(lines) + "\n", count


def _quoted(text):
    # A JSON string of printable ASCII is a TOML basic string.
    return json.dumps(text, ensure_ascii=True)


def _one_line(text, most=300):
    text = " ".join(text.split())
    return text if len(text) <= most else text[:most - 3] + "..."


def write_record(path, recorded):
    """One list of the failing cases of every (checks, run, label) in
    recorded (a check's one run, or each report of a stick); returns how
    many it wrote."""
    texts, count = [], 0
    for checks, run, label in recorded:
        text, found = record(checks, run, label)
        texts.append(text)
        count += found
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(texts))
    return count
