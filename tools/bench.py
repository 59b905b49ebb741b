#!/usr/bin/env python3
"""Measures GrayRamp: the image's size, and on emulated firmware its run
time against the 1.275 s that its pauses alone take, and the time to the
failure line with no display. A benchmark, not a test: it prints figures.

    bench.py [--runs 5] ARCH...
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.follow import FAILURE_LINE, PAUSES_SECONDS, shell_session  # noqa: E402
from harness.errors import FirmwareError  # noqa: E402
from harness.machines import ARCHES, REPO, accelerator  # noqa: E402


def timed_runs(arch, image, runs, displays):
    """Starts the image `runs` times in one Shell session; returns the
    (run time, Run) of each start."""
    session = shell_session(arch, image, runs=runs, displays=displays, sample=False,
                            name="bench-" + arch, log_dir=os.path.join(REPO, "build", "bench", arch))
    for run in session.runs:
        if run.status != "0x0":
            sys.exit("error: the image returned %s on %s" % (run.status, arch))
    return [(run.duration, run) for run in session.runs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("arches", nargs="+", choices=sorted(ARCHES))
    options = parser.parse_args()

    rows = []
    for arch in options.arches:
        image = os.path.join(options.build, arch, "GrayRamp.efi")
        print("measuring %s (%d runs each)..." % (arch, options.runs), file=sys.stderr, flush=True)
        try:
            sweep = timed_runs(arch, image, options.runs, None)
            failure = timed_runs(arch, image, options.runs, ())
        except FirmwareError as error:
            print("error: %s" % error, file=sys.stderr)
            sys.exit("error: no figures for %s; the console log is in %s" % (
                arch, os.path.relpath(os.path.join(REPO, "build", "bench", arch, "serial.log"), REPO)))
        except KeyboardInterrupt:
            sys.exit("\ninterrupted: QEMU stopped, temporary files removed")
        if any(run.console != FAILURE_LINE + "\r\n" for _, run in failure):
            sys.exit("error: no failure line without a display on %s" % arch)
        width, height = sweep[0][1].after.width, sweep[0][1].after.height
        run_time = statistics.median(d for d, _ in sweep)
        rows.append((arch, os.path.getsize(image), "%dx%d" % (width, height), run_time,
                     run_time / PAUSES_SECONDS, (run_time - PAUSES_SECONDS) / 255 * 1000,
                     statistics.median(d for d, _ in failure) * 1000))

    print()
    print("GrayRamp benchmark: median of %d runs in one Shell session; run time as in README.md"
          " (machine seconds between the Shell's sentinels); times are on emulated firmware" % options.runs)
    for arch in options.arches:
        accel, why = accelerator(ARCHES[arch])
        print("  %s: %s (%s)" % (arch, accel.upper(), why))
    header = ("arch", "image bytes", "mode", "run time", "vs 1.275 s", "per fill", "failure line")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for arch, size, mode, run_time, ratio, per_fill, failure in rows:
        print("| %s | %d | %s | %.3f s | %.2fx | %.2f ms | %.1f ms |" % (
            arch, size, mode, run_time, ratio, per_fill, failure))


if __name__ == "__main__":
    main()
