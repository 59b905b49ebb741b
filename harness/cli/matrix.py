"""grayramp matrix: grayramp check over every combination of firmware,
architecture, display device and mode (harness.matrix), a few at a time,
reported in one table: on the terminal and in BUILD/matrix/index.html.

Each run writes BUILD/matrix/<id>/ (check's files: report.json,
junit.xml, results.ktap, frames.png, ramp.svg, serial.log, qemu.cmdline;
and check.txt). Each run applies the lists of known faults as check does
(Debian 12's, --expect's; none with --strict). Exit status 0 when every run's verdict is pass or known (or the
combination is not offered); 1 otherwise; 2 when a list is wrong; 130
interrupted.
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

from harness import matrix
from harness.arches import ARCHES, arch, packages
from harness.families import family_of
from harness.cli.common import (FAIL, INTERRUPTED, PASS, REPO, Parser, UsageError, command, exit_statuses,
                                parse_known_faults)
from harness.expectations import lists

GRAYRAMP = os.path.join(REPO, "grayramp")
# Above check's own deadlines (a Shell session with the exerciser's four
# stages gives up after 720 s), so that a hung firmware is reported by
# check with its console first.
TIMEOUT = 780
FILES = (("contact sheet", "frames.png"), ("ramp", "ramp.svg"), ("report", "report.json"),
         ("check's table", "check.txt"), ("console", "serial.log"), ("QEMU", "qemu.cmdline"))


def cpus():
    return len(os.sched_getaffinity(0))  # those this process may run on (taskset)


def parser():
    p = Parser(prog="grayramp matrix", description=__doc__.strip().split("\n\n")[0],
               epilog=exit_statuses(__doc__))
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="where make put the images")
    p.add_argument("--jobs", type=int, default=max(1, cpus() // 2),
                   help="runs at once (default: half the CPUs, each run keeps about two busy)")
    p.add_argument("--only", help="run only the combinations whose id matches this glob")
    p.add_argument("--timeout", type=int, default=TIMEOUT, help="seconds one run may take")
    p.add_argument("--expect", action="append", default=[], metavar="FILE",
                   help="every run also accepts the known faults listed in FILE (EXPECT=); Debian 12's apply "
                   "by themselves where the firmware's sha256 matches")
    p.add_argument("--strict", action="store_true",
                   help="apply no list of known faults: every failure fails (STRICT=1)")
    return p


def check_argv(combination, build, out, expect=(), strict=False):
    """grayramp check's command line for one combination, with the lists
    of known faults it applies."""
    image = os.path.join(build, combination.arch, "GrayRamp.efi")
    argv = [sys.executable, GRAYRAMP, "check", "--arch", combination.arch, "--build", build, "--image", image,
            "--device", combination.device, "--out", out]
    if combination.mode != "default":
        argv += ["--res", combination.mode]
    boot = family_of(combination.firmware).BOOTS[0]  # how the family starts an image first
    if boot != "shell":
        argv += ["--boot", boot]
    if combination.firmware != arch(combination.arch).default_firmware:
        argv += ["--firmware", combination.firmware.code]
    for path in expect:
        argv += ["--expect", os.path.abspath(path)]
    if strict:
        argv.append("--strict")
    return argv


class Runner:
    """Runs check for one combination at a time, each in a session of its
    own, so that a timeout or Ctrl-C stops it and what it started."""

    def __init__(self, build, out, timeout, expect=(), strict=False):
        self.build, self.out, self.timeout = build, out, timeout
        self.expect, self.strict = expect, strict
        self.running = set()
        self.stopping = threading.Event()

    def run(self, combination):
        directory = os.path.join(self.out, combination.id)
        os.makedirs(directory, exist_ok=True)
        report_path = os.path.join(directory, "report.json")
        if os.path.exists(report_path):
            os.unlink(report_path)
        started = time.monotonic()
        timed_out = None
        with open(os.path.join(directory, "check.txt"), "wb") as log:
            if self.stopping.is_set():
                return None
            argv = check_argv(combination, self.build, directory, self.expect, self.strict)
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            self.running.add(process)
            try:
                status = process.wait(self.timeout)
            except subprocess.TimeoutExpired:
                timed_out = self.timeout
                stop(process)
                status = process.returncode
            finally:
                self.running.discard(process)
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

    def stop_all(self):
        self.stopping.set()
        for process in list(self.running):
            stop(process)


def stop(process):
    """SIGTERM to check and its group (check then stops its QEMU and cleans
    up), SIGKILL to what is left after 15 s."""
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
        if "contact sheet" in cell.files:
            with open(os.path.join(out, cell.combination.id, "frames.png"), "rb") as f:
                small[cell.combination.id] = matrix.small_png(f.read())
    return small


def main(argv, tools=None):
    return command(_matrix, argv, tools)


def _matrix(argv, tools):
    options = parser().parse_args(argv)
    if options.jobs < 1:
        raise UsageError("--jobs takes a whole number of at least 1")
    build = os.path.abspath(options.build)
    out = os.path.join(build, "matrix")
    # The lists are read once here, so that a wrong one is one line, not an error in every run.
    parse_known_faults(argparse.Namespace(expect=options.expect, strict=options.strict, record=None), tools)
    combinations = matrix.combinations()
    if options.only:
        combinations = [c for c in combinations if fnmatch.fnmatch(c.id, options.only)]
        if not combinations:
            raise UsageError("no combination matches --only %s" % options.only)
    to_run = [c for c in combinations if not c.not_offered]
    arches = sorted({c.arch for c in to_run})
    tools.ensure(("mtools",) + sum((packages(ARCHES[a]) for a in arches), ()))
    for a in arches:
        tools.build(build, ARCHES[a], ("GrayRamp.efi", "GopProbe.efi"))
    os.makedirs(out, exist_ok=True)
    print("make matrix: %d runs (%d combinations not offered), %d at a time" % (
        len(to_run), len(combinations) - len(to_run), options.jobs), flush=True)

    started = time.monotonic()
    done = {}
    lock = threading.Lock()
    runner = Runner(build, out, options.timeout, options.expect, options.strict)

    def one(combination):
        cell = runner.run(combination)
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
        pool.shutdown(wait=False, cancel_futures=True)
        runner.stop_all()
        pool.shutdown(wait=True)
        print("\ninterrupted: every run stopped", file=sys.stderr)
        return INTERRUPTED
    pool.shutdown()
    seconds = time.monotonic() - started

    cells = [done.get(c.id) or matrix.cell_for(c, None, None) for c in combinations]
    print()
    print(matrix.text_table(cells))
    applied = [os.path.relpath(path, REPO) if os.path.abspath(path).startswith(REPO + os.sep) else path
               for path in lists(options.expect, options.strict, tools.shipped)]
    known = ("known faults from %s" % ", ".join(applied) if applied else
             "no list of known faults applied%s" % (" (--strict)" if options.strict else ""))
    facts = ["%d runs in %.0f s, %d at a time on %d CPUs" % (len(to_run), seconds, options.jobs, cpus()), known,
             "generated %s" % time.strftime("%Y-%m-%d %H:%M")]
    page = matrix.html_page(cells, "GrayRamp on every display device", facts, thumbnails(cells, out))
    index = os.path.join(out, "index.html")
    with open(index, "w") as f:
        f.write(page)
    broken = matrix.broken_links(page, out)
    status, counts, why = matrix.summary(cells)
    if broken:
        status = 1
        why.append("index.html has links that lead nowhere: %s" % ", ".join(broken[:5]))
    print("report: %s" % os.path.relpath(index))
    print("make matrix: %d runs in %.0f s: %s; %s" % (len(to_run), seconds, counts, known))
    if status:
        print("make matrix FAILED:\n  " + "\n  ".join(why))
    return FAIL if status else PASS
