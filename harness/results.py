"""One run's results, as `./grayramp check` and `./grayramp report` build
them and every writer in harness.outputs takes them: the run's identity,
its checks, the verdict, what the lists of known faults said, its logs,
and the rest of report.json's facts as the command keeps them."""

import os
import re
from dataclasses import dataclass, field

from harness.arches import ARCHES


@dataclass
class Results:
    # The run's identity, as a CI report names its suite (suite_name), and
    # the (name, value) facts a CI system shows beside it.
    suite: str = ""
    properties: list = field(default_factory=list)
    checks: list = field(default_factory=list)  # harness.checks.Check, in the order a person reads them
    # pass, known, partial, fail; the stick's "not judged"; error or
    # interrupted: no verdict, record["error"] says why.
    verdict: str = "error"
    verdict_line: str = ""  # the verdict in words: "verdict: FAIL (...)"
    notes: list = field(default_factory=list)  # what each list of known faults made of the run
    logs: dict = field(default_factory=dict)  # what else to read: label -> path
    seconds: float = 0.0  # the run's time, as CI shows it
    # report.json's other facts, as the command keeps them; its verdict
    # and its checks are the fields above.
    record: dict = field(default_factory=dict)
    # The terminal's lines above the table of checks (the title first),
    # between it and the verdict (figures), and under the verdict.
    heading: list = field(default_factory=list)
    figures: list = field(default_factory=list)
    closing: list = field(default_factory=list)

    @property
    def error(self):
        """Why there is no verdict, or None."""
        return self.record.get("error")


def known_fault(check):
    """What a known fault's check says of it: each list entry that covers
    it, its case and its reason, and the list it is in."""
    return "known fault: %s" % "; ".join("%s%s (%s)" % ("%s: " % k.case if k.case else "", k.why, k.source)
                                         for k in check.known)


def debians_builds():
    """The code files of Debian's firmware builds the table names."""
    return {f.code for a in ARCHES.values() for f in a.firmware + ((a.secure_boot,) if a.secure_boot else ())}


def firmware_name(report):
    """The firmware as a run's name says it: its file's name, and for a
    build not Debian's the first 8 hex digits of its code's sha256, since
    builds of one kit share file names (a DEBUG and a RELEASE
    OVMF_CODE.fd)."""
    name = os.path.basename(report["firmware"] or "default")
    sha256 = report.get("firmware_sha256")
    if report["firmware"] and sha256 and report["firmware"] not in debians_builds():
        name += "-" + sha256[:8]
    return name


def suite_name(report, name=""):
    """The run's identity as a CI report names a suite: architecture,
    firmware, display device and mode, drivers and NAME (with the number
    of the output directory when another run held the one asked for), so
    that runs that differ, or run at once, never collide."""
    parts = [report["arch"], firmware_name(report), report["asked"]["device"] or "no-display"]
    if report["asked"]["mode"]:
        parts.append("%dx%d" % tuple(report["asked"]["mode"]))
    parts += [os.path.splitext(os.path.basename(d))[0] for d in report["drivers"]]
    if report["asked"]["secureboot"]:
        parts.append("secureboot")
    if name:
        parts.append(name)
    return "grayramp.check." + ".".join(re.sub(r"[^A-Za-z0-9_+-]+", "_", p) for p in parts)
