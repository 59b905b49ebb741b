"""Known faults: which checks a firmware build is known to fail, and how,
so that a verdict tells a fault already known for that build from a new
one, names the known one every time, and never lets it hide another.

A list is a TOML file of [[fault]] entries (expectations/debian-12.toml
ships Debian 12's and applies by itself wherever the firmware's sha256
matches; --expect FILE adds a user's own):

    [[fault]]
    # What carries the fault (at least one; the entry holds where any matches):
    firmware = ["<sha256 of the code flash image>", ...]
    identity = ["<what the stick's runner records of the firmware>", ...]
    driver = ["pe-SIZE-CRC32", ...]  # the Graphics Output's driver image, as the probe records it
    build = "any"               # a user's list only: every build given with the list
    arch = ["x64"]              # optional: only there
    device = ["VGA", "ramfb"]   # optional: only with these display devices
    mode = ["640x480"]          # optional: only with these modes asked ("default": none asked)
    check = "gop.blt_video_to_video"          # a check's stable id (harness.checks.CHECKS)
    case = "case 8 [inside: row 0, ...]"     # a case of its failure, or a list of one fault's cases;
                                             # "" for the check as a whole
    found = 2026-12-24
    why = "the cause in one line, where known"
    doc = "docs/known-faults.md#anchor"      # optional

An entry holds for a run only where the run is known to have what it
names: a device or a mode the run cannot tell (a board's) holds nothing.
A check whose every failing case is listed by an entry that holds is
"known". A case that is not listed fails, and says which known fault it
resembles, if any, or which entry of the user's own list names it for
another build. A listed case that the judged check did not show fails the
check too (the list must stay true): "drop it from the list". A check
not judged because a known fault broke its evidence is known with it.
"""

import dataclasses
import datetime
import json
import os
import re
import tomllib
from dataclasses import dataclass

from harness.arches import ARCHES, DEVICES
from harness.checks import NAMES
from harness.conformance import case_problem

SHIPPED = os.path.join("expectations", "debian-12.toml")  # in the repository

FIELDS = {"firmware", "identity", "driver", "build", "arch", "device", "mode", "check", "case", "found", "why",
          "doc"}
SHA256 = re.compile(r"^[0-9a-f]{64}$")
DRIVER_IMAGE = re.compile(r"^pe-\d+-[0-9a-f]{8}$")
MODE = re.compile(r"^(\d+x\d+|default)$")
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
    driver: tuple = ()  # the Graphics Output driver images it holds for
    any_build: bool = False  # every build given with a user's list
    arch: tuple = ()
    device: tuple = ()
    mode: tuple = ()
    doc: str = ""
    source: str = ""  # FILE, entry N: where it is written
    shipped: bool = False  # in the repository's own list, not a user's

    @property
    def list_name(self):
        return self.source.rsplit(", entry ", 1)[0]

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
    a stick's record of it), the Graphics Output's driver image, the
    architecture, the display device and the mode asked (None where not
    known, as a board's device where nothing identifies it, and a board's
    mode, which nobody asked for)."""
    arch: str
    firmware_sha256: str = None
    identity: str = None
    device: str = None
    mode: str = "default"  # "WxH" asked, or "default"
    # Drivers loaded over the firmware's own: they may replace what a
    # listed fault lives in, so one that did not happen proves nothing.
    drivers: tuple = ()
    driver: str = None  # the Graphics Output driver's image, pe-SIZE-CRC32
    # The images of the drivers loaded over the firmware's: the one that
    # holds the Graphics Output may wrap another of them, whose fault shows
    # through it.
    loaded: tuple = ()
    display: str = None  # what the probe found of the display device, where the device is not known

    def build(self):
        """The build in words, as an entry's scope names it."""
        said = [("firmware %s" % _short(self.firmware_sha256)) if self.firmware_sha256 else None,
                ("identity %s" % self.identity) if self.identity else None,
                ("driver %s" % self.driver) if self.driver else None]
        return ", ".join(s for s in said if s) or "a build nothing identifies"


def _strings(value, name, where):
    values = value if isinstance(value, list) else [value]
    if not values or not all(isinstance(v, str) and v for v in values):
        raise ExpectationError("%s: %s must be a string or a list of strings" % (where, name))
    return tuple(values)


def _known(values, table, name, where):
    unknown = [v for v in values if v not in table]
    if unknown:
        raise ExpectationError("%s: %s %r is none the harness knows (valid: %s)" % (
            where, name, unknown[0], " ".join(sorted(table))))
    return values


def parse(text, source, shipped=False):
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
        for case in cases:
            problem = case_problem(NAMES[entry["check"]], case)
            if problem:
                raise ExpectationError("%s: case %r: %s" % (where, case, problem))
        firmware = _strings(entry["firmware"], "firmware", where) if "firmware" in entry else ()
        identity = _strings(entry["identity"], "identity", where) if "identity" in entry else ()
        driver = _strings(entry["driver"], "driver", where) if "driver" in entry else ()
        if "build" in entry and entry["build"] != "any":
            raise ExpectationError("%s: build can only be \"any\" (every build given with this list); name a "
                                   "build with firmware, identity or driver" % where)
        any_build = entry.get("build") == "any"
        if any_build and shipped:
            raise ExpectationError("%s: build = \"any\" belongs in a list of one's own (--expect), never in the "
                                   "list that applies by itself" % where)
        if not (firmware or identity or driver or any_build):
            raise ExpectationError("%s: name what carries the fault: firmware (the build's sha256), identity "
                                   "(a stick's record of it), driver (the Graphics Output driver's image), or "
                                   "build = \"any\"" % where)
        bad = [f for f in firmware if not SHA256.match(f)]
        if bad:
            raise ExpectationError("%s: firmware %r is no sha256 (64 lowercase hex digits)" % (where, bad[0]))
        bad = [d for d in driver if not DRIVER_IMAGE.match(d)]
        if bad:
            raise ExpectationError("%s: driver %r is no driver image as the probe records it (pe-SIZE-CRC32, "
                                   "as report.json's gop.driver_image gives it)" % (where, bad[0]))
        arch = _known(_strings(entry["arch"], "arch", where), ARCHES, "arch", where) if "arch" in entry else ()
        device = _known(_strings(entry["device"], "device", where), DEVICES, "device", where) \
            if "device" in entry else ()
        mode = _strings(entry["mode"], "mode", where) if "mode" in entry else ()
        bad = [m for m in mode if not MODE.match(m)]
        if bad:
            raise ExpectationError("%s: mode %r is no mode asked (WxH, such as 640x480, or default)" % (where, bad[0]))
        entries += [Expectation(
            check=entry["check"], case=case, found=found.isoformat(), why=entry["why"].strip(),
            firmware=firmware, identity=identity, driver=driver, any_build=any_build, arch=arch, device=device,
            mode=mode, doc=entry.get("doc", ""), source=where, shipped=shipped) for case in cases]
    return entries


def load(paths, repo=None):
    """The entries of every list in paths, in order; those in the
    repository at repo named by their path from here, and its own list
    marked as shipped."""
    entries = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as error:
            raise ExpectationError("cannot read the list of known faults %s: %s" % (path, error.strerror))
        shipped = bool(repo) and os.path.abspath(path) == os.path.join(repo, SHIPPED)
        entries += parse(text, os.path.relpath(path) if repo and path.startswith(repo) else path, shipped)
    return entries


def lists(expect, strict, shipped):
    """The lists a run applies: those shipped (Debian 12's) and the user's
    (--expect), or none with --strict."""
    if strict:
        return []
    return list(shipped) + list(expect)


def _build_holds(entry, run):
    return entry.any_build or (run.firmware_sha256 is not None and run.firmware_sha256 in entry.firmware) or (
        run.identity is not None and run.identity in entry.identity) or (
        run.driver is not None and run.driver in entry.driver) or any(image in entry.driver for image in run.loaded)


def _short(sha):
    return sha[:16] + "..."


def _scope(entry):
    said = ["firmware %s" % " or ".join(map(_short, entry.firmware)) if entry.firmware else None,
            "identity %s" % " or ".join(entry.identity) if entry.identity else None,
            "driver %s" % " or ".join(entry.driver) if entry.driver else None]
    return ", ".join(s for s in said if s)


def why_not(entry, run):
    """None where entry holds for run; else why it does not, in words."""
    if not _build_holds(entry, run):
        return "it names %s; this build is %s" % (_scope(entry), run.build())
    if entry.arch and run.arch not in entry.arch:
        return "it names the architecture %s; this run's is %s" % (" or ".join(entry.arch), run.arch)
    if entry.device and run.device not in entry.device:
        return "it names the display device %s; this run's is %s" % (" or ".join(entry.device), run.device) \
            if run.device else "it names the display device %s; this run's is not known (%s)" % (
                " or ".join(entry.device), run.display or "nothing identifies it")
    if entry.mode and run.mode not in entry.mode:
        return "it names the mode %s; this run's is %s" % (" or ".join(entry.mode), run.mode) if run.mode else \
            "it names the mode %s; this run asked for none (a board's own)" % " or ".join(entry.mode)
    return None


def applies(entry, run):
    """Whether entry holds for run: only where the run is known to have
    what it names."""
    return why_not(entry, run) is None


def _certain(run):
    """Whether a listed case that did not happen makes the list wrong: not
    where drivers loaded over the firmware's may have replaced what the
    fault lives in."""
    return not run.drivers


def shape(case):
    """What a known fault resembles another by: a Blt case's shape (its
    bracket) whatever the case's number, else the case itself (a finding
    and what it says went wrong); "" for the check as a whole, which
    resembles nothing."""
    found = SHAPE.search(case)
    return found.group(0).strip() if found else case


def apply(checks, entries, run):
    """The checks with the known faults of run marked: a failure whose
    every case is listed is known; a listed case the judged check did not
    show fails it, saying to drop it; a check not judged for a known
    fault's sake is known with it. Returns the new list."""
    here = [e for e in entries if applies(e, run)]
    out = []
    for check in checks:
        listed = [e for e in here if e.check == check.id]
        if not listed or not check.applies or check.passed is None:
            out.append(check)  # not judged: a listed fault can be neither confirmed nor refuted
            continue
        cases = check.cases or ("",)
        failed = set(cases) if check.passed is False else set()
        stale = [e for e in listed if e.case not in failed and _certain(run)]
        known = [e for e in listed if e.case in failed]
        unlisted = [c for c in cases if check.passed is False and c not in {e.case for e in known}]
        # What is new or stale about the list comes first, before the detail a pass would also have.
        news = []
        if stale:
            news.append("listed as a known fault of this firmware, but did not happen: %s: drop it from the list" % (
                "; ".join("%s%s" % ("case %r, " % e.case if e.case else "", e.source) for e in stale)))
        if stale or unlisted:
            if unlisted and known:
                news.append("not listed: %s" % ", ".join(repr(c) for c in unlisted))
            out.append(dataclasses.replace(check, passed=False, detail="; ".join(news + [check.detail])))
        else:
            out.append(dataclasses.replace(check, known=tuple(_first_per_case(known))))
    return resemblances(_consequences(out), entries, run)


def _consequences(checks):
    """A check not judged because other checks' faults broke its evidence
    is known where every one of them that failed is a known fault."""
    by_name = {c.name: c for c in checks}
    out = []
    for check in checks:
        causes = [by_name[n] for n in check.because if n in by_name and by_name[n].status in ("fail", "known")]
        if check.passed is None and check.applies and causes and all(c.status == "known" for c in causes):
            check = dataclasses.replace(check, known=tuple(k for c in causes for k in c.known), detail=(
                check.detail + "; a consequence of the known fault%s of %s" % (
                    "s" if len(causes) > 1 else "", ", ".join(c.name for c in causes))))
        out.append(check)
    return out


def _first_per_case(entries):
    seen, out = set(), []
    for entry in entries:
        if entry.case not in seen:
            seen.add(entry.case)
            out.append(entry)
    return out


def resemblances(checks, entries, run=None):
    """A failing case listed by an entry that does not hold here says why
    it does not (of a user's own list: re-record, or widen the entry's
    scope); one with the shape of a known fault of any build says which:
    that tells a firmware engineer where to look in their own tree."""
    out = []
    for check in checks:
        if check.status != "fail":
            out.append(check)
            continue
        said = []
        alike_said = {}  # a known fault's words: [the first case resembling it, how many more do]
        for case in check.cases or ("",):
            same = [e for e in entries if e.check == check.id and e.case == case]
            # Of a user's own list, or the shipped list's on its own builds: why it does not hold.
            elsewhere = [(e, why_not(e, run)) for e in same if run is not None and why_not(e, run) and (
                not e.shipped or _build_holds(e, run))]
            if elsewhere:
                said += ["%s %s names %s, but %s%s" % (
                    "the shipped list" if e.shipped else "your list", e.source,
                    "this case" if case else "this check's failure", reason,
                    "" if e.shipped else ": re-record, or widen the entry's scope") for e, reason in elsewhere]
                continue
            form = shape(case)
            alike = [e for e in entries if form and e.check == check.id and shape(e.case) == form]
            for e in alike[:1] + [e for e in alike[1:] if e.why != alike[0].why]:
                if e.says() in alike_said:
                    alike_said[e.says()][1] += 1
                else:
                    alike_said[e.says()] = [e.case, 0]
                    said.append(e.says())
        # Each reason once, however many cases resemble it.
        said = [("resembles the known fault %r listed for another run%s: %s" % (
            alike_said[s][0], ", as do %d more cases of this run" % alike_said[s][1] if alike_said[s][1] > 1 else
            ", as does 1 more case of this run" if alike_said[s][1] else "", s)) if s in alike_said else s for s in dict.fromkeys(said)]
        if said:
            check = dataclasses.replace(check, detail=check.detail + "; " + "; ".join(said))
        out.append(check)
    return out


def lists_said(checks, entries, run):
    """A line for each user's list: which of its entries matched this run's
    failures, or, where none holds for this build, which build it names."""
    matched = {k.source for c in checks for k in c.known}
    lines = []
    for name in dict.fromkeys(e.list_name for e in entries if not e.shipped):
        mine = [e for e in entries if e.list_name == name]
        hits = sorted({e.source.rsplit(", entry ", 1)[1] for e in mine if e.source in matched}, key=int)
        if hits:
            lines.append("your list %s: entr%s %s matched" % (name, "y" if len(hits) == 1 else "ies", ", ".join(hits)))
        elif not any(_build_holds(e, run) for e in mine):
            scopes = list(dict.fromkeys(_scope(e) for e in mine))
            lines.append("your list %s names its faults for %s; this build is %s: re-record, or widen the "
                         "entries' scope" % (name, "; ".join(scopes), run.build()))
        else:
            lines.append("your list %s: no entry matched a failure of this run" % name)
    return lines


# -- --record ----------------------------------------------------------------

def check_record_path(path):
    """Why path cannot take a recorded list (None where it can): checked
    before anything boots. A list already there must read."""
    parent = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path) or not os.path.isdir(parent):
        return "give a file in an existing directory"
    if not os.access(path if os.path.exists(path) else parent, os.W_OK):
        return "cannot write there (%s is read-only)" % (path if os.path.exists(path) else parent)
    if os.path.exists(path):
        try:
            load([path])
        except ExpectationError as error:
            return "the list already there cannot be read, so it would be lost: %s" % error
    return None


def _case_words(check, case):
    """The failure's own words for one case: a finding's case says them
    itself; a Blt case's are its part of the check's detail."""
    number = re.match(r"^case (\d+)\b", case)
    if number:
        part = re.search(r"(?:^|; )(case %s: .*?)(?=; case \d+: |$)" % number.group(1), check.detail)
        if part:
            return part.group(1)
    return case or check.detail


def record(checks, run, label, today=None, known=(), listed=()):
    """A list, as TOML text, of every failing case of the checks (known or
    not) that listed does not already hold for run, each scoped to the
    Graphics Output's driver where the run could tell it (so that a
    rebuild that leaves the driver alone keeps the list), else to the
    firmware build. A case that a list of known (the lists applied)
    already explains takes that entry's reason and doc; one of listed
    (the list recorded onto) that names it for another build takes that
    entry's words, found and all. Returns (text, count)."""
    today = today or datetime.date.today().isoformat()
    lines = ["# Known faults recorded from %s on %s." % (label, today),
             "# Check each entry, say its cause in why, and give this file to --expect (EXPECT=).", ""]
    count = 0
    for check in checks:
        if (check.passed is not False and not check.known) or not check.applies or check.passed is None:
            continue
        for case in check.cases or ("",):
            mine = [e for e in listed if e.check == check.id and e.case == case]
            if any(applies(e, run) for e in mine):
                continue  # already listed, as the team wrote it
            ours = next(iter(mine), None) or next(
                (e for e in known if e.check == check.id and (e.case == case or (shape(case) and shape(e.case) == shape(case)))),
                None)
            count += 1
            lines.append("[[fault]]")
            if run.driver:
                lines.append("driver = [%s]" % _quoted(run.driver))
            else:
                if run.firmware_sha256:
                    lines.append("firmware = [%s]" % _quoted(run.firmware_sha256))
                if run.identity:
                    lines.append("identity = [%s]" % _quoted(run.identity))
            lines.append("arch = [%s]" % _quoted(run.arch))
            if run.device:
                lines.append("device = [%s]" % _quoted(run.device))
            if run.mode and run.mode != "default":
                lines.append("mode = [%s]" % _quoted(run.mode))
            lines += ["check = %s" % _quoted(check.id), "case = %s" % _quoted(case),
                      "found = %s" % (ours.found if ours and not ours.shipped else today),
                      "why = %s" % _quoted(ours.why if ours else _one_line("seen: " + _case_words(check, case)))]
            if ours and ours.doc:
                lines.append("doc = %s" % _quoted(ours.doc))
            lines.append("")
    if not count:
        lines.append("# No check failed that is not listed already: nothing to add.")
    return "\n".join(lines) + "\n", count


def _quoted(text):
    # A JSON string of printable ASCII is a TOML basic string.
    return json.dumps(text, ensure_ascii=True)


def _one_line(text, most=300):
    text = " ".join(text.split())
    return text if len(text) <= most else text[:most - 3] + "..."


def write_record(path, recorded, known=()):
    """Records the failing cases of every (checks, run, label) in recorded
    (a check's one run, or each report of a stick) into the list at path:
    onto a list already there, keeping every entry as written and adding
    only what it does not hold for these runs. Returns (how many entries
    it added, the entries already there that no run showed)."""
    listed = load([path]) if os.path.exists(path) else []
    texts, count, seen = [], 0, set()
    for checks, run, label in recorded:
        text, found = record(checks, run, label, known=known, listed=listed)
        texts.append(text)
        count += found
        seen |= {e.source for e in listed if applies(e, run) and any(
            c.id == e.check and (c.passed is False or c.known) and e.case in (c.cases or ("",)) for c in checks)}
    try:
        before = ""
        if listed:
            with open(path, encoding="utf-8") as f:
                before = f.read().rstrip("\n") + "\n\n"
        with open(path, "w", encoding="utf-8") as f:
            f.write(before + "\n".join(texts))
    except OSError as error:
        raise ExpectationError("cannot write the list of known faults %s: %s" % (path, error.strerror or error))
    return count, [e for e in listed if e.source not in seen]
