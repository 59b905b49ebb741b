r"""grayramp report: reads the reports a stick brought back from a board
(\GrayRamp\reports\NNNN.json, one a boot, written by the stick's runner)
and prints make check's table for each, oldest first, judged from what
the firmware itself showed the runner. The stick is read only: a disk
image, the stick's block device or the path it is mounted at.

Checks that need the emulator's view (the device's own picture, the
firmware's debug port) are shown as not judged on the stick, never as
PASS; so the best a stick says is that no check it can judge failed.

Exit status, for the latest report: 1 a check failed, 2 no verdict (every
check the stick can judge passed, or the report is incomplete, or the
stick could not be read).
"""

import os
import sys

from harness.checks import COST_PER_FILL, per_fill_ms, verdict
from harness.cli.check import instance_list, print_checks
from harness.cli.common import FAIL, NO_VERDICT, PASS, REPO, Parser, UsageError, command, rel
from harness.conformance import handover
from harness.errors import FirmwareError
from harness.stick import EMULATOR_ONLY, BadReport, fill_times, judge, parse_report, read_reports, session_of

DEFAULT_STICK = os.path.join(REPO, "build", "GrayRamp.img")


def parser():
    p = Parser(prog="grayramp report", description=__doc__.strip().split("\n\n")[0])
    p.add_argument("stick", nargs="?", default=DEFAULT_STICK,
                   help="the stick: a disk image, a block device or a mounted path (default: %s)" % rel(DEFAULT_STICK))
    p.add_argument("--fill-ms", type=float, metavar="MS",
                   help="a budget per fill in milliseconds: cost per fill becomes a check (default: a figure)")
    return p


def main(argv, tools=None):
    return command(_report, argv, tools)


def _report(argv, tools):
    options = parser().parse_args(argv)
    if options.fill_ms is not None and not options.fill_ms > 0:
        raise UsageError("--fill-ms (FILL_MS=) is a budget in milliseconds above 0, not %g" % options.fill_ms)
    if not os.path.isdir(options.stick):
        tools.ensure(("mtools",))
    try:
        found = read_reports(options.stick)
    except FirmwareError as error:  # a StickError, or mtools missing
        print("error: %s" % error, file=sys.stderr)
        return NO_VERDICT
    if not found:
        print("error: no reports on %s (\\GrayRamp\\reports\\ is empty): boot a board from the stick first"
              % rel(options.stick), file=sys.stderr)
        return NO_VERDICT
    status = NO_VERDICT
    for name, data in found:
        status = print_one(name, data, options)
    print()
    print("%d report%s on %s; the exit status is the latest's (%s)" % (
        len(found), "" if len(found) == 1 else "s", rel(options.stick), found[-1][0]))
    return status


def print_one(name, data, options):
    """Prints one boot's table; returns its exit status."""
    print()
    try:
        report = parse_report(data)
    except BadReport as error:
        print("GrayRamp on the stick, report %s" % name)
        print("  ERROR %s" % error)
        print("verdict: ERROR, no verdict (exit 2)")
        return NO_VERDICT
    firmware = report.get("firmware") or {}
    clock = report.get("clock") or {}
    print("GrayRamp on the stick, report %s (%s; firmware %s %s)" % (
        name, report.get("arch", "?"), firmware.get("vendor", "?"), firmware.get("revision", "?")))
    for driver in report.get("drivers") or ():
        print("  driver:      %s: %s" % (driver.get("file"), driver.get("skipped") or "load %s, start %s" % (
            driver.get("load"), driver.get("start"))))
    if clock.get("hz"):
        print("  clock:       %s, %d Hz (%.1f ns a tick)" % (clock.get("source", "?"), clock["hz"], 1e9 / clock["hz"]))
    session = session_of(report)
    checks = judge(report, options.fill_ms, session)
    table = {"checks": [c.as_dict() for c in checks], "handover": handover(session.probe),
             "instances": instance_list(session.exercise)}
    print_checks(table)
    run = session.runs[0] if session.runs else None
    if run and run.samples and not any(c.name == COST_PER_FILL for c in checks):
        print("  figure  cost per fill: %.2f ms per fill over the pauses (not judged: --fill-ms, FILL_MS=, "
              "sets a budget)" % per_fill_ms(run))
    times = fill_times(report)
    if times:
        print("  figure  the fills' own Blt calls: %d, %.2f ms each on average, %.2f ms the longest" % times)
    said = verdict(checks)
    failed = [c for c in checks if c.passed is False]
    unjudged = [c for c in checks if c.passed is None and c.applies]
    emulator = [c for c in unjudged if c.name in EMULATOR_ONLY]
    if said == "fail":
        print("verdict: FAIL (%d of %d checks failed; %d not judged on the stick)" % (
            len(failed), len([c for c in checks if c.applies]), len(unjudged)))
        status = FAIL
    elif said == "pass":
        print("verdict: PASS (all %d checks passed)" % len(checks))
        status = PASS
    elif len(unjudged) == len(emulator):
        print("verdict: NOT JUDGED on the stick (exit 2): every check it can judge passed; %s need%s the emulator: "
              "make check" % (" and ".join(c.name for c in emulator), "s" if len(emulator) == 1 else ""))
        status = NO_VERDICT
    else:
        print("verdict: NOT JUDGED (exit 2): %s" % "; ".join("%s (%s)" % (c.name, c.detail)
                                                            for c in unjudged if c not in emulator))
        status = NO_VERDICT
    runner = report.get("verdict")
    if runner:
        print("  the runner said on the board: %s%s" % (runner, ": " + report["verdict_detail"]
                                                        if report.get("verdict_detail") else ""))
    return status
