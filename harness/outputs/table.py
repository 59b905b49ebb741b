"""The results as a terminal shows them: the run's heading, the table of
checks by group with each group's tally, the figures, the verdict line,
the failed checks under it with their UEFI sections, the known faults
and what the lists said."""

from harness.checks import GROUP_TITLES, SECTIONS, mark, status_of

FILE = None  # the terminal's
# A line of the table and a failed check's line under the verdict are cut
# to these many characters; report.json keeps the whole detail.
LINE_CAP, FAILED_DETAIL_CAP = 200, 160


def render(results):
    report = dict(results.record, checks=[c.as_dict() for c in results.checks])
    lines = [""] + results.heading + check_lines(report) + results.figures
    if results.error:
        first, *rest = results.error.split("\n")
        lines += ["  ERROR " + first] + ["        " + line for line in rest[:30]]
    lines.append(results.verdict_line)
    if not results.error:
        lines += failed_lines(report["checks"]) + known_lines(report["checks"]) + ["  " + line for line in results.notes]
    return "\n".join(lines + results.closing) + "\n"


def check_lines(report):
    """The table of checks (as_dict() forms), GrayRamp's own apart from the
    rest of the Graphics Output's, each group with its count; then the
    Graphics Output instances and the hand-over findings."""
    lines = []
    width = max([len(c["name"]) for c in report["checks"]] + [10])
    for group, title in GROUP_TITLES.items():
        checks = [c for c in report["checks"] if c.get("group", "grayramp") == group]
        if not checks:
            continue
        lines.append("  %s: %s" % (title, tally(checks)))
        lines += [cut("    %s  %-*s  %s%s" % (mark(check), width, check["name"], "%s: " % check["id"] if status_of(
            check) == "fail" else "", check["detail"]), LINE_CAP) for check in checks]
    instances = report.get("instances") or []
    if len(instances) > 1 or (report.get("asked") or {}).get("instances") == "all":
        lines.append("  Graphics Output instances (* the one LocateProtocol returns):")
        lines += ["    %s %d  %s" % ("*" if instance["located"] else " ", instance["number"], instance["device_path"])
                  for instance in instances]
    if report.get("handover"):
        lines.append("  ready for an operating system (findings, not checks):")
        lines += ["    %-3s  %-*s  %s: %s" % ("yes" if finding["ready"] else "no", width - 2, finding["name"],
                                             finding["finding"], finding["why"]) for finding in report["handover"]]
    return lines


# The order a tally names the statuses in.
TALLIED = ("pass", "fail", "known", "not judged", "n/a")
TALLY_WORDS = {"pass": "passed", "fail": "failed", "known": "known faults", "not judged": "not judged",
               "n/a": "not applicable"}


def tally(checks):
    """How many checks (as_dict() forms) of each status: "9 of 10 passed,
    1 known fault"."""
    counts = {s: sum(1 for c in checks if status_of(c) == s) for s in TALLIED}
    judged = len(checks) - counts["n/a"]
    words = ["%d of %d passed" % (counts["pass"], judged)]
    words += ["%d %s" % (counts[s], TALLY_WORDS[s] if counts[s] != 1 or s != "known" else "known fault")
              for s in TALLIED[1:] if counts[s]]
    return ", ".join(words)


def cut(text, cap):
    """text, or its first cap characters ending in "..." (ASCII, for any
    terminal's encoding)."""
    return text if len(text) <= cap else text[:cap - 3] + "..."


def failed_lines(checks):
    """Each failed check under the verdict (as_dict() forms): its id, its
    detail cut short, and the section of the UEFI rule it holds the
    firmware to, so that a CI log's last lines say what broke."""
    return ["  failed: %s: %s (%s)" % (check["id"], cut(check["detail"], FAILED_DETAIL_CAP), SECTIONS[check["id"]])
            for check in checks if status_of(check) == "fail"]


def known_lines(checks):
    """Each known fault under the verdict (as_dict() forms), with its cases
    and its reason: one line an entry of the lists."""
    lines = []
    for check in checks:
        entries = {}
        for known in check.get("known") or ():
            entries.setdefault(known["source"], []).append(known)
        for source, known in entries.items():
            cases = "; ".join(k["case"] for k in known if k["case"])
            lines.append("  known fault: %s%s: %s (%s%s)" % (
                check["name"], ", %s" % cases if cases else "", known[0]["why"], source,
                "; " + known[0]["doc"] if known[0].get("doc") else ""))
    return lines


def verdict_line(report_verdict, checks, where=""):
    """The verdict in one line: its word, and the tally that earned it."""
    words = {"pass": "PASS", "known": "KNOWN FAULTS ONLY", "partial": "NO FAULT SEEN", "fail": "FAIL"}[
        report_verdict]
    meaning = {"pass": "nothing failed", "known": "nothing unexpected; every failure is a known fault of this "
               "firmware build, listed below", "partial": "nothing unexpected in what this run could judge; no "
               "PASS, for the checks it could not run",
               "fail": "something unexpected failed"}[report_verdict]
    return "verdict: %s%s (%s: %s)" % (words, where, meaning, tally(checks))
