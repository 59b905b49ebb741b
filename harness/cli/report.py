r"""grayramp report: reads the reports a stick brought back from a board
(\GrayRamp\reports\NNNN.json, one a boot, written by the stick's runner)
and prints make check's table for each, oldest first, judged from what
the firmware itself showed the runner. The stick is read only: a disk
image, the stick's block device or the path it is mounted at; or, for a
board whose stick never comes back (a board farm), a capture of its
serial console or the farm's log of it, in which the runner printed each
report between its begin and end lines.

Each report's checks are also written as BUILD/report/NNNN/report.json,
junit.xml and results.ktap (--out DIR for another place), for a CI
system or a lab; the folders of an earlier stick's set are removed first.

Checks that need the emulator's view (the device's own picture, the
firmware's debug port) are shown as not judged on the stick, never as
PASS: the best a stick says is that no check it can judge failed, or that
only known faults did. The known faults of Debian 12's builds apply where
the runner's record of the firmware matches (harness.expectations).

Exit status, for the latest report: 0 nothing unexpected among the checks
the stick can judge (no fault seen, or only known faults), 1 something
unexpected failed, 2 no verdict (a check it can judge was not, the report
is incomplete, or the stick could not be read), 130 interrupted.
"""

import os
import re
import sys
import time

from harness import expectations
from harness.checks import COST_PER_FILL, per_fill_ms
from harness.cli.check import instance_list
from harness.cli.common import (FAIL, NO_VERDICT, PASS, REPO, Parser, UsageError, command, exit_statuses,
                                clear, known_fault_options, parse_known_faults, print_recorded, rel)
from harness.conformance import handover
from harness import outputs
from harness.outputs.table import tally
from harness.provenance import timestamp, tool_version
from harness.results import Results, suite_name
from harness.errors import FirmwareError
from harness.status import describe as describe_status
from harness.stick.disk import REPORT_NAME, is_capture_file, read_reports
from harness.stick.judge import (EMULATOR_ONLY, BadReport, fill_times, judge_known, known_run, parse_report,
                                 session_of, stick_verdict)

DEFAULT_STICK = os.path.join(REPO, "build", "GrayRamp.img")
DEFAULT_OUT = os.path.join(REPO, "build", "report")
# A report's folder, DIR/NNNN/, and the file that marks it as this command's.
SET_DIRECTORY = re.compile(r"^\d{4}$")
SET_MARK = ".grayramp-report"


def parser():
    p = Parser(prog="grayramp report", description=__doc__.strip().split("\n\n")[0],
               epilog=exit_statuses(__doc__))
    p.add_argument("stick", nargs="?", default=DEFAULT_STICK,
                   help="the stick: a disk image, a block device or a mounted path; or its \\GrayRamp\\reports "
                   "directory, one NNNN.json report, or a capture of the board's console (default: %s)" % rel(DEFAULT_STICK))
    p.add_argument("--out", metavar="DIR", help="where each report's report.json and junit.xml go, in DIR/NNNN/ "
                   "(default: %s)" % rel(DEFAULT_OUT))
    p.add_argument("--fill-ms", type=float, metavar="MS",
                   help="a budget per fill in milliseconds: cost per fill becomes a check (default: a figure)")
    known_fault_options(p)
    return p


def main(argv, tools=None):
    return command(_report, argv, tools)


def _report(argv, tools):
    options = parser().parse_args(argv)
    if options.fill_ms is not None and not options.fill_ms > 0:
        raise UsageError("--fill-ms (FILL_MS=) is a budget in milliseconds above 0, not %g" % options.fill_ms)
    options.known = parse_known_faults(options, tools)
    if not os.path.isdir(options.stick) and not REPORT_NAME.match(os.path.basename(options.stick)) and \
            not is_capture_file(options.stick):
        tools.ensure(("mtools",))  # to read a disk image's FAT volume
    try:
        found = read_reports(options.stick)
    except FirmwareError as error:  # a StickError, or mtools missing
        print("error: %s" % error, file=sys.stderr)
        return NO_VERDICT
    if not found:
        print("error: no reports on %s (\\GrayRamp\\reports\\ is empty): boot a board from the stick first; "
              "if one was booted, its runner could not write a report (a full or write-protected stick?)"
              % rel(options.stick), file=sys.stderr)
        return NO_VERDICT
    status = NO_VERDICT
    recorded = []
    clear_earlier_sets(options.out or DEFAULT_OUT)
    for name, data in found:
        started = time.monotonic()
        status, results = judged(name, data, options, recorded)
        outputs.show(results)
        out = os.path.join(options.out or DEFAULT_OUT, name[:-len(".json")])
        try:
            write_results(out, name, results, time.monotonic() - started, options.stick)
        except OSError as error:
            raise UsageError("cannot write the results to %s (%s): give --out DIR (make report BUILD=DIR) "
                             "somewhere you can write" % (rel(out), error.strerror or error))
        print("  report:      %s" % outputs.beside(rel(os.path.join(out, "report.json"))))
    if options.record:
        try:
            count, unseen = expectations.write_record(options.record, recorded, options.known)
        except expectations.ExpectationError as error:
            raise UsageError("--record (RECORD=) %s: nothing recorded" % error)
        print()
        print_recorded(options.record, count, [e.source for e in unseen], indent="")
    print()
    print("%d report%s on %s; the exit status is the latest's (%s)" % (
        len(found), "" if len(found) == 1 else "s", rel(options.stick), found[-1][0]))
    return status


def judged(name, data, options, recorded):
    """(exit status, harness.results.Results) of one boot's report."""
    try:
        report = parse_report(data)
    except BadReport as error:
        return NO_VERDICT, Results(record={"verdict": "error", "error": str(error), "checks": []},
                                   heading=["GrayRamp on the stick, report %s" % name],
                                   verdict_line="verdict: ERROR, no verdict (exit 2)")
    firmware = report.get("firmware") or {}
    clock = report.get("clock") or {}
    heading = ["GrayRamp on the stick, report %s (%s; firmware %s %s, fingerprint %s)" % (
        name, report.get("arch", "?"), firmware.get("vendor", "?"), firmware.get("revision", "?"),
        firmware.get("fingerprint") or "none")]
    for driver in report.get("drivers") or ():
        # "start" is null when LoadImage failed.
        heading.append("  driver:      %s: %s" % (driver.get("file"), driver.get("skipped") or "load %s, start %s" % (
            describe_status(driver.get("load") or "?"),
            describe_status(driver["start"]) if driver.get("start") else "not called")))
    if clock.get("hz"):
        heading.append("  clock:       %s, %d Hz (%.1f ns a tick)" % (clock.get("source", "?"), clock["hz"],
                                                                    1e9 / clock["hz"]))
    session = session_of(report)
    checks = judge_known(report, options.known, options.fill_ms, session)
    recorded.append((checks, known_run(report), "the stick's report %s" % name))
    figures = []
    run = session.runs[0] if session.runs else None
    if run and run.samples and not any(c.name == COST_PER_FILL for c in checks):
        figures.append("  figure  cost per fill: %.2f ms per fill over the pauses (not judged: --fill-ms, FILL_MS=, "
                       "sets a budget)" % per_fill_ms(run))
    times = fill_times(report)
    if times:
        figures.append("  figure  the fills' own Blt calls: %d, %.2f ms each on average, %.2f ms the longest" % times)
    # What the stick cannot see is left to make check: it neither passes nor holds back the verdict.
    emulator = [c for c in checks if c.name in EMULATOR_ONLY and c.passed is None]
    said = stick_verdict(checks)
    counted = tally([c.as_dict() for c in checks])
    left = "; %s left to make check (the emulator's view)" % " and ".join(c.name for c in emulator) if emulator else ""
    # A driver the stick holds but the runner skipped (built for another
    # machine): the board was judged without it, so nothing it passed is a
    # verdict on the board with it.
    skipped = ["%s (%s)" % (d.get("file"), d["skipped"]) for d in report.get("drivers") or () if d.get("skipped")]
    if skipped:
        figures.append("  skipped:     the runner did not load %s, so the board was judged without %s" % (
            "; ".join(skipped), "it" if len(skipped) == 1 else "them"))
    if said == "fail":
        line = "verdict: FAIL on the stick (something unexpected failed: %s%s)" % (counted, left)
        status = FAIL
    elif said in ("pass", "known") and skipped:
        line = ("verdict: NOT JUDGED (exit 2): the stick's drivers %s were not loaded: make the stick with DRIVER= "
                "built for %s" % ("; ".join(skipped), report.get("arch", "this board's architecture")))
        status = NO_VERDICT
    elif said in ("pass", "known"):
        line = "verdict: %s on the stick (nothing unexpected among the checks it can judge: %s%s)" % (
            "NO FAULT SEEN" if said == "pass" else "KNOWN FAULTS ONLY", counted, left)
        status = PASS
    else:
        unjudged = [c for c in checks if c.status == "not judged" and c not in emulator]
        line = "verdict: NOT JUDGED (exit 2): %s" % "; ".join("%s (%s)" % (c.name, c.detail) for c in unjudged)
        status = NO_VERDICT
    runner = report.get("verdict")
    record = {"checks": [], "handover": handover(session.probe), "instances": instance_list(session.exercise),
              "verdict": said, "arch": report.get("arch"), "firmware": firmware,
              "judged_by": "the runner, on the board",
              "runner_verdict": runner, "runner_verdict_detail": report.get("verdict_detail"),
              "drivers": [d.get("file") for d in report.get("drivers") or () if not d.get("skipped")]}
    return status, Results(checks=checks, verdict=said, verdict_line=line, record=record, heading=heading,
                           figures=figures, notes=expectations.lists_said(checks, options.known, known_run(report)),
                           closing=["  the runner said on the board: %s%s" % (runner, ": " + report["verdict_detail"]
                                    if report.get("verdict_detail") else "")] if runner else [])


def write_results(out, name, results, seconds, stick):
    """Every writer's file (harness.outputs) in out for one of the stick's
    reports, its suite named as make check names one: the board's
    architecture, its firmware build (by its fingerprint), the stick's
    drivers and the report's number."""
    record = results.record
    firmware = record.get("firmware") or {}
    record.update(report=name, stick=os.path.abspath(stick), timestamp=timestamp(), tool_version=tool_version(REPO))
    results.suite = record["suite"] = suite_name({
        "arch": record.get("arch") or "unknown",
        "firmware": firmware.get("fingerprint") or firmware.get("vendor") or "unknown",
        "asked": {"device": "board", "mode": None, "secureboot": False},
        "drivers": record.get("drivers") or []}, "stick-" + name[:-len(".json")])
    results.seconds = seconds
    results.logs = {"stick": record["stick"]}
    results.properties = [("report", name), ("firmware_fingerprint", firmware.get("fingerprint")),
                          ("firmware_vendor", firmware.get("vendor")), ("timestamp", record["timestamp"]),
                          ("tool_version", record["tool_version"])]
    os.makedirs(out, exist_ok=True)
    outputs.write(results, out)
    open(os.path.join(out, SET_MARK), "w").close()


def clear_earlier_sets(base):
    """Removes the NNNN/ folders an earlier run wrote in base, so that the
    set there is this stick's alone: a stick's report numbers start at 0001
    again, so another stick's 0002/ left beside this one's 0001/ would pass
    for this stick's. One set in one place (not a folder per stick) keeps
    the place a CI reads the same. Only folders that bear this command's
    mark, and in them only the files it writes: a user's own are left, and
    so is their folder."""
    if not os.path.isdir(base):
        return
    for entry in os.listdir(base):
        path = os.path.join(base, entry)
        if SET_DIRECTORY.match(entry) and os.path.isfile(os.path.join(path, SET_MARK)):
            clear(path, outputs.FILES + (SET_MARK,))
            try:
                os.rmdir(path)
            except OSError:  # the user's files are in it
                pass
