#!/usr/bin/env python3
"""Runs tools/check.py over every combination of firmware, architecture,
display device and mode (harness/matrix.py), a few at a time, and reports
them in one table: on the terminal and in build/matrix/index.html.

    matrix.py [--build build] [--jobs N] [--only GLOB] [--timeout S]

Each run writes build/matrix/<id>/ (report.json, junit.xml, frames.png,
ramp.svg, serial.log, check.txt). Exit status 0 when every combination
passes or is listed in tools/matrix-expected.txt; 1 otherwise; 2 when the
list itself is wrong.
"""

import argparse
import concurrent.futures
import fnmatch
import json
import os
import signal
import subprocess
import sys
import threading
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(TOOLS))

from harness import matrix  # noqa: E402
from harness.machines import REPO  # noqa: E402

EXPECTED = os.path.join(TOOLS, "matrix-expected.txt")
# Above check.py's own deadlines (a Shell session gives up after 480 s), so
# that a hung firmware is reported by check.py with its console first.
TIMEOUT = 600
CPUS = len(os.sched_getaffinity(0))  # those this process may run on (taskset)
RUNNING = set()  # check.py processes running now, each in its own session
STOPPING = threading.Event()
FILES = (("contact sheet", "frames.png"), ("ramp", "ramp.svg"), ("report", "report.json"),
         ("console", "serial.log"))


def run_one(combination, build, out, timeout):
    """Runs check.py for one combination; returns its cell."""
    directory = os.path.join(out, combination.id)
    os.makedirs(directory, exist_ok=True)
    report_path = os.path.join(directory, "report.json")
    if os.path.exists(report_path):
        os.unlink(report_path)
    command = [sys.executable, os.path.join(TOOLS, "check.py")] + combination.check_args(build) + [
        "--out", directory]
    started = time.monotonic()
    timed_out = None
    with open(os.path.join(directory, "check.txt"), "wb") as log:
        if STOPPING.is_set():
            return None
        # Its own session, so that on a timeout QEMU goes with it.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        RUNNING.add(process)
        try:
            status = process.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = timeout
            stop(process)
            status = process.returncode
        finally:
            RUNNING.discard(process)
    try:
        with open(report_path) as f:
            report = json.load(f)
    except (OSError, ValueError):
        report = None
    cell = matrix.cell_for(combination, status, report, timed_out)
    cell.seconds = time.monotonic() - started
    cell.files = {label: "%s/%s" % (combination.id, name) for label, name in FILES
                  if os.path.exists(os.path.join(directory, name))}
    return cell


def stop(process):
    """SIGTERM to check.py and its QEMU (check.py then cleans up), SIGKILL
    to what is left after 15 s."""
    for sig, grace in ((signal.SIGTERM, 15), (signal.SIGKILL, 15)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def thumbnails(cells, out):
    small = {}
    for cell in cells:
        path = os.path.join(out, cell.combination.id, "frames.png")
        if "contact sheet" in cell.files:
            with open(path, "rb") as f:
                small[cell.combination.id] = matrix.small_png(f.read())
    return small


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="where make put the images")
    parser.add_argument("--jobs", type=int, default=max(1, CPUS // 2),
                        help="runs at once (default: half the CPUs, each run keeps about two busy)")
    parser.add_argument("--only", help="run only the combinations whose id matches this glob")
    parser.add_argument("--timeout", type=int, default=TIMEOUT, help="seconds one run may take")
    parser.add_argument("--expected", default=EXPECTED, help="the list of expected failures")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    out = os.path.join(build, "matrix")
    os.makedirs(out, exist_ok=True)

    combinations = matrix.combinations()
    runnable = {c.id for c in combinations if not c.not_offered}
    try:
        with open(options.expected) as f:
            expected = matrix.parse_expected(f.read(), runnable)
    except (OSError, matrix.ExpectedListError) as error:
        print("error: %s: %s" % (os.path.relpath(options.expected), error), file=sys.stderr)
        sys.exit(2)
    if options.only:
        combinations = [c for c in combinations if fnmatch.fnmatch(c.id, options.only)]
        if not combinations:
            sys.exit("error: no combination matches --only %s" % options.only)
    to_run = [c for c in combinations if not c.not_offered]
    print("make matrix: %d runs (%d combinations not offered), %d at a time" % (
        len(to_run), len(combinations) - len(to_run), options.jobs), flush=True)

    started = time.monotonic()
    done = {}
    lock = threading.Lock()

    def one(combination):
        cell = run_one(combination, build, out, options.timeout)
        if cell is None:
            return
        with lock:
            done[combination.id] = cell
            print("[%*d/%d] %-40s %s (%.0f s)" % (len(str(len(to_run))), len(done), len(to_run),
                                                   combination.id, cell.text, cell.seconds), flush=True)

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs)
    try:
        for future in [pool.submit(one, c) for c in to_run]:
            future.result()
    except KeyboardInterrupt:
        # The runs are in sessions of their own, out of the terminal's reach.
        STOPPING.set()
        pool.shutdown(wait=False, cancel_futures=True)
        for process in list(RUNNING):
            stop(process)
        pool.shutdown(wait=True)
        sys.exit("\ninterrupted: every run stopped")
    pool.shutdown()
    seconds = time.monotonic() - started

    cells = [done.get(c.id) or matrix.cell_for(c, None, None) for c in combinations]
    matrix.apply_expected(cells, expected)
    print()
    print(matrix.text_table(cells))
    facts = ["%d runs in %.0f s, %d at a time on %d CPUs" % (len(to_run), seconds, options.jobs, CPUS),
             "generated %s" % time.strftime("%Y-%m-%d %H:%M")]
    page = matrix.html_page(cells, "GrayRamp on every display device", facts, thumbnails(cells, out))
    index = os.path.join(out, "index.html")
    with open(index, "w") as f:
        f.write(page)
    broken = matrix.broken_links(page, out)
    status, why = matrix.summary(cells)
    if broken:
        status = 1
        why.append("index.html links to files that are not there: %s" % ", ".join(broken[:5]))
    print("report: %s" % os.path.relpath(index))
    print("%d of %d runs passed in %.0f s; %d expected to fail (%s)" % (
        sum(1 for c in cells if c.state == "pass"), len(to_run), seconds,
        sum(1 for c in cells if c.expected and c.ok), os.path.relpath(options.expected, REPO)))
    if status:
        print("make matrix FAILED:\n  " + "\n  ".join(why))
    sys.exit(status)


if __name__ == "__main__":
    main()
