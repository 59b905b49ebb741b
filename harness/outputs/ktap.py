"""results.ktap: the checks in KTAP version 1, the format kunit and
KernelCI read: one test point a check, in the order of the checks, named
by its stable id; a known fault, a check not judged and one that does
not apply are skipped, saying which and why; a run with no verdict ends
in a test point "run" that failed. What a person reads besides (each
check's evidence, the verdict, the lists' notes, the logs) is in
diagnostic lines."""

import re

from harness.checks import SECTIONS
from harness.results import known_fault

FILE = "results.ktap"
# How a detail of these statuses starts, which the directive says already.
SAID = {"not judged": "not judged: ", "n/a": "not applicable: "}


def one_line(text):
    """text as a KTAP line holds it: on one line, its whitespace single."""
    return " ".join(str(text).split())


def test_point(number, ok, name, directive=""):
    # A description holds no "#" and no whitespace (KTAP's rule and the ids').
    if not re.fullmatch(r"[^#\s]+", name):
        raise ValueError("%r cannot name a KTAP test point" % name)
    return "%s %d %s%s" % ("ok" if ok else "not ok", number, name, " # " + directive if directive else "")


def render(results):
    lines = []
    for number, check in enumerate(results.checks, 1):
        status = check.status
        if status == "known":
            lines.append(test_point(number, True, check.id, "SKIP " + one_line(known_fault(check))))
        elif status in SAID:
            reason = check.detail[len(SAID[status]):] if check.detail.startswith(SAID[status]) else check.detail
            lines.append(test_point(number, True, check.id, "SKIP %s: %s" % (status, one_line(reason))))
        else:
            lines.append("# %s: %s%s" % (check.name, one_line(check.detail),
                                         " (%s)" % SECTIONS[check.id] if status == "fail" else ""))
            lines.append(test_point(number, status == "pass", check.id))
    points = len(results.checks)
    if results.error:
        lines += ["# " + one_line(line) for line in results.error.split("\n") if line.strip()]
        points += 1
        lines.append(test_point(points, False, "run"))
    lines += ["# " + one_line(line) for line in [results.verdict_line, *results.notes] if line]
    lines += ["# %s: %s" % (label, path) for label, path in results.logs.items() if path]
    lines.append("# suite: " + results.suite)
    return "KTAP version 1\n1..%d\n%s\n" % (points, "\n".join(lines))
