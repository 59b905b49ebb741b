"""grayramp bench: measures GrayRamp: the image's size, and on emulated
firmware its run time against the time its pauses alone take, the time
to the failure line with no display, and its cost per fill as a stick's
runner measures it on the same firmware. A benchmark, not a test: it
prints figures.

Exit status 0 with the figures, 2 when it could not take them, 130
interrupted.
"""

import os
import statistics

from harness.accel import accelerator
from harness.checks import per_fill_ms
from harness.cli.common import KVM_CACHE, NO_VERDICT, PASS, Parser, UsageError, command, parse_arch, print_error, REPO
from harness.errors import FirmwareError
from harness.families import family_of
from harness.grayramp import FAILURE_LINE, PAUSES_SECONDS, STEPS
from harness.plan import Plan
from harness.stick.judge import fill_times, grayramp_run


def parser():
    p = Parser(prog="grayramp bench", description=__doc__.strip().split("\n\n")[0])
    p.add_argument("--runs", type=int, default=5, help="starts of the image per figure (default 5)")
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory")
    p.add_argument("arches", nargs="+", metavar="ARCH", help="the architectures to measure")
    return p


def main(argv, tools=None):
    return command(_bench, argv, tools)


def timed_runs(tools, arch, image, runs, displays, log_dir):
    """The Runs of `runs` starts of the image: in one Shell session, or
    where the architecture's firmware has no Shell (U-Boot), one boot each."""
    boot = family_of(arch.default_firmware).BOOTS[0]
    plan = lambda count: Plan(arch, image, boot=boot, runs=count, displays=displays, sample=False,
                              name="bench-" + arch.name, log_dir=log_dir, kvm_cache=KVM_CACHE)
    if boot == "shell":
        found = tools.session(plan(runs)).runs
    else:
        found = [run for _ in range(runs) for run in tools.session(plan(1)).runs]
    for run in found:
        if run.status != "0x0":
            raise FirmwareError("the image returned %s on %s" % (run.status, arch.name), "hang")
    return found


def _bench(argv, tools):
    options = parser().parse_args(argv)
    if options.runs < 1:
        raise UsageError("--runs takes a whole number of at least 1")
    arches = [parse_arch(name, option="") for name in options.arches]  # given as arguments, not --arch
    rows = []
    for arch in arches:
        image = os.path.join(options.build, arch.name, "GrayRamp.efi")
        log_dir = os.path.join(options.build, "bench", arch.name)
        print("measuring %s (%d runs each)..." % (arch.name, options.runs), flush=True)
        try:
            tools.ensure(("mtools",) + arch.packages + arch.default_firmware.packages)
            tools.build(options.build, arch, ("GrayRamp.efi",))
            sweep = timed_runs(tools, arch, image, options.runs, None, log_dir)
            failure = timed_runs(tools, arch, image, options.runs, (), log_dir)
            if any(not failure_line(run) for run in failure):
                raise FirmwareError("no failure line without a display on %s" % arch.name, "hang")
            # The stick's runner, where there is a Graphics Output for it to watch.
            on_stick = None
            if not all(failure_line(run) for run in sweep):
                on_stick = stick_figures(tools.stick(options.build, arch, os.path.join(log_dir, "stick")))
        except FirmwareError as error:
            print_error(error)
            print("error: no figures for %s; the console log is in %s" % (
                arch.name, os.path.join(log_dir, "serial.log")))
            return NO_VERDICT
        failure_ms = statistics.median(run.duration for run in failure) * 1000
        if all(failure_line(run) for run in sweep):  # a firmware with no Graphics Output for the display
            rows.append((arch.name, os.path.getsize(image), "none", None, None, None, failure_ms, None))
            continue
        run_time = statistics.median(run.duration for run in sweep)
        rows.append((arch.name, os.path.getsize(image), "%dx%d" % (sweep[0].after.width, sweep[0].after.height),
                     run_time, run_time / PAUSES_SECONDS, (run_time - PAUSES_SECONDS) / STEPS * 1000, failure_ms,
                     on_stick))
    print()
    print("GrayRamp benchmark: median of %d runs in one Shell session (one boot each where the firmware has "
          "no Shell); run time as in docs/reference/checks.md#run-time (machine seconds between the Shell's marks, or U-Boot's lines); "
          "times are on emulated firmware; on the stick: one boot of a fresh stick, GrayRamp's run less its "
          "pauses over %d fills and each fill's own Blt call, on the runner's clock" % (options.runs, STEPS))
    for arch in arches:
        accel, why = accelerator(arch, KVM_CACHE)
        print("  %s: %s (%s)" % (arch.name, accel.upper(), why))
    header = ("arch", "image bytes", "mode", "run time", "vs %.3f s" % PAUSES_SECONDS, "per fill", "failure line",
              "on the stick: per fill", "Blt call")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for arch, size, mode, run_time, ratio, per_fill, failure, on_stick in rows:
        if run_time is None:  # no Graphics Output: only the failure line to time
            print("| %s | %d | %s | - | - | - | %.1f ms | - | - |" % (arch, size, mode, failure))
            continue
        print("| %s | %d | %s | %.3f s | %.2fx | %.2f ms | %.1f ms | %.2f ms | %.2f ms |" % (
            arch, size, mode, run_time, ratio, per_fill, failure, *on_stick))
    return PASS


def stick_figures(report):
    """(cost per fill, mean Blt call) in ms from a stick's report."""
    run, times = grayramp_run(report), fill_times(report)
    if run is None or times is None:
        raise FirmwareError("the stick's report on %s has no fills: %s" % (
            report.get("arch"), report.get("verdict_detail")), "runner")
    return per_fill_ms(run), times[1]


def failure_line(run):
    return run.console == FAILURE_LINE + "\r\n"
