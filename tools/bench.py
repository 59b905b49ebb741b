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

from harness.firmware import (ARCHES, FAILURE_LINE, REPO, Machine, kvm_usable,  # noqa: E402
                              run_from_shell, startup_script)

PAUSES_SECONDS = 255 * 5000 / 1e6


def timed_runs(arch, image, runs, displays):
    """Starts the image `runs` times in one Shell session; returns the run
    times, from the Shell's start of the image to its return."""
    files = {"GrayRamp.efi": image,
             "startup.nsh": startup_script(ARCHES[arch], runs=runs, hold_seconds=0)}
    durations = []
    with Machine(arch, files=files, displays=displays, name="bench-" + arch,
                 timeout=120 + 30 * runs) as machine:
        offset = machine.skip_countdown()
        for _ in range(runs):
            run = run_from_shell(machine, start=offset, sample=False)
            offset = run.serial_offset
            if run.status != "0x0":
                sys.exit("error: the image returned %s on %s" % (run.status, arch))
            durations.append((run.duration, run))
        machine.wait_exit()
    return durations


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
        sweep = timed_runs(arch, image, options.runs, None)
        failure = timed_runs(arch, image, options.runs, ())
        if any(run.console != FAILURE_LINE + "\n" for _, run in failure):
            sys.exit("error: no failure line without a display on %s" % arch)
        width, height = sweep[0][1].after.width, sweep[0][1].after.height
        run_time = statistics.median(d for d, _ in sweep)
        rows.append((arch, os.path.getsize(image), "%dx%d" % (width, height), run_time,
                     run_time / PAUSES_SECONDS, (run_time - PAUSES_SECONDS) / 255 * 1000,
                     statistics.median(d for d, _ in failure) * 1000))

    print()
    print("GrayRamp benchmark: median of %d runs; times are on emulated firmware (QEMU;"
          " KVM %s)" % (options.runs, "usable for X64" if kvm_usable() else "not usable: all TCG"))
    header = ("arch", "image bytes", "mode", "run time", "vs 1.275 s", "per fill", "failure line")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for arch, size, mode, run_time, ratio, per_fill, failure in rows:
        print("| %s | %d | %s | %.3f s | %.2fx | %.2f ms | %.1f ms |" % (
            arch, size, mode, run_time, ratio, per_fill, failure))


if __name__ == "__main__":
    main()
