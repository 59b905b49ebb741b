"""Following a start of the image: from the Shell (between the sentinels
that startup.nsh writes) or from the firmware's boot manager (between its
"starting" line and the next one), sampling the screen while it runs.

shell_session() is the one "boot the Shell, run the image, power off"
sequence that the tests, `make run` and `make bench` share.

Run time, everywhere: machine seconds from the sentinel written just
before the Shell starts the image to the one written just after it
returned, less the time the machine stood paused for screendumps.
"""

import re
from dataclasses import dataclass, field

from harness.errors import FirmwareError
from harness.machines import arch as find_arch
from harness.qemu import Machine, strip_escapes
from harness.shell import RETURN_MARK, READY_MARK, RUNS_FILE, START_MARK, IMAGE, startup_script

LAST_LEVEL = 254
STEPS = 255
PAUSE_MICROSECONDS = 5000
PAUSES_SECONDS = STEPS * PAUSE_MICROSECONDS / 1e6  # the sweep's pauses alone: 1.275 s
FAILURE_LINE = "Loading Graphics_Output_Protocol error!"

# How long each phase may take before the harness gives up on the firmware.
BOOT_SECONDS = 240  # power-on to the Shell's startup.nsh
RUN_SECONDS = 90  # one start of the image, from the start sentinel to its return
EXIT_SECONDS = 60  # the rest of the script and power-off


@dataclass
class Run:
    """What one start of the image showed."""
    before: object  # Frame: the screen just before the image started
    samples: list  # frames sampled while it ran, in order
    after: object  # Frame: the screen once it had returned
    duration: float  # run time (see above)
    serial_offset: int  # where on the console the next run's sentinels start
    console: str = ""  # what it printed (from the report disk)
    status: str = ""  # %lasterror%, or the boot manager's word
    others: dict = field(default_factory=dict)  # device -> (before, after)
    number: int = 1


RUN_RECORD = re.compile(r"\[run (\d+)\] *\r?\n(.*?)\[status \1 ([^\]\r\n]*)\]", re.S)


def parse_runs(data):
    """{number: (console, status)} from the runs file: UCS-2 text of
    "[run N]" lines, what the image printed, and "[status N S]" lines."""
    text = data.decode("utf-16-le", errors="replace").replace("\ufeff", "")
    return {int(number): (console, status.strip())
            for number, console, status in RUN_RECORD.findall(text)}


def _sample_until(machine, mark, begin, started, device, what, thumbnails=False):
    """Frames of device until mark shows on the console after begin."""
    samples = []
    while not machine.has(mark, begin):
        if machine.clock() - started > RUN_SECONDS:
            machine.fail("%s did not return within %d s" % (what, RUN_SECONDS))
        frame = machine.frame(device, keep_thumbnail=thumbnails)
        frame.elapsed = frame.taken - started
        if machine.has(mark, begin):
            break  # may have been taken after the return: leave it out
        samples.append(frame)
    return samples


def run_from_shell(machine, *, start=0, sample=True, final_png=None, devices=(None,), number=1,
                   first_timeout=None, thumbnails=False):
    """Follows start number of the image from the sentinels: samples the
    screen while it runs, looks at it once it has returned, then lets the
    script go on. Console and status come later, from the report disk."""
    screen = bool(machine.displays)  # no display device: nothing to look at
    begin = machine.wait_for(START_MARK, start, timeout=first_timeout or RUN_SECONDS,
                             what="start %d of the image (sentinel %s)" % (number, START_MARK))
    started = machine.clock()
    before = machine.frame(devices[0], keep_thumbnail=thumbnails) if screen else None
    others_before = {d: machine.frame(d) for d in devices[1:]}
    samples = []
    if screen and sample:
        samples = _sample_until(machine, RETURN_MARK, begin, started, devices[0], "the image",
                                thumbnails)
    end = machine.wait_for(RETURN_MARK, begin, timeout=RUN_SECONDS,
                           what="the image's return (sentinel %s)" % RETURN_MARK)
    duration = machine.clock() - started
    after = machine.frame(devices[0], keep_thumbnail=thumbnails) if screen else None
    if screen and final_png:
        machine.screendump(final_png, device=devices[0], fmt="png")
    others = {d: (others_before[d], machine.frame(d)) for d in devices[1:]}
    machine.send(b" ")  # the script's pause: the screen has been looked at
    return Run(before, samples, after, duration, end, others=others, number=number)


def attach_reports(machine, runs):
    """Fills in each run's console text and status from the report disk."""
    data = machine.report(RUNS_FILE)
    if data is None:
        raise FirmwareError("the Shell wrote no %s to the report disk" % RUNS_FILE)
    records = parse_runs(data)
    for run in runs:
        if run.number not in records:
            raise FirmwareError("%s on the report disk has no complete record of start %d" % (
                RUNS_FILE, run.number))
        run.console, run.status = records[run.number]


@dataclass
class Session:
    """What one boot of the Shell showed: the runs, and the machine's facts."""
    runs: list
    accel: str
    accel_why: str
    reports: dict  # name -> bytes (None if missing) of the extra reports asked for
    log_dir: str


def shell_session(arch, image, *, arguments=(), runs=1, displays=None, sample=True,
                  devices=(None,), final_png=None, name="machine", log_dir=None, files=None,
                  before=(), after=(), reports=(), window=False, code=None, vars=None,
                  extra_args=(), expect_runs=None, thumbnails=False):
    """Boots the Shell with the image on a FAT drive, starts it runs times
    from startup.nsh (lines before and after around them), follows every
    start, powers off and reads the report disk. A script that starts the
    image in its own before or after lines (harness.shell.run_lines) says
    how many starts to follow in expect_runs."""
    expect_runs = runs if expect_runs is None else expect_runs
    arch = find_arch(arch) if isinstance(arch, str) else arch
    all_files = {IMAGE: image}
    all_files.update(files or {})
    all_files["startup.nsh"] = startup_script(arch, arguments=arguments, runs=runs,
                                              before=before, after=after)
    timeout = BOOT_SECONDS + RUN_SECONDS * (expect_runs + 1) + EXIT_SECONDS
    with Machine(arch, files=all_files, displays=displays, name=name, log_dir=log_dir,
                 report_disk=True, timeout=timeout, window=window, code=code, vars=vars,
                 extra_args=extra_args) as machine:
        # The Shell stops a script at its first error and waits at its prompt.
        machine.abort_on = ("Script Error Status:", "No bootable option or device was found")
        offset = machine.skip_countdown(timeout=BOOT_SECONDS)
        offset = machine.wait_for(READY_MARK, offset, timeout=RUN_SECONDS,
                                  what="startup.nsh finding its drives (sentinel %s)" % READY_MARK)
        followed = []
        for number in range(1, expect_runs + 1):
            run = run_from_shell(machine, start=offset, sample=sample, devices=devices,
                                 final_png=final_png if number == expect_runs else None, number=number,
                                 first_timeout=RUN_SECONDS * 2 if number == 1 else None,
                                 thumbnails=thumbnails)
            followed.append(run)
            offset = run.serial_offset
        machine.wait_exit(timeout=EXIT_SECONDS)
        attach_reports(machine, followed)
        extra = {name: machine.report(name) for name in reports}
        return Session(followed, machine.accel, machine.accel_why, extra, log_dir)


class ImageNotStarted(FirmwareError):
    """The firmware would not start the image; its own words say why."""


BOOT_LINE = re.compile(r'BdsDxe: (loading|starting|failed to load|failed to start) (Boot[0-9A-F]{4}) '
                       r'"([^"]*)" from (\S+)(?:: (.*))?')


def _boot_manager_line(machine, start, timeout):
    """The next complete BdsDxe line from start: (match, offset past it)."""
    found = machine.wait_for("BdsDxe: ", start, timeout=timeout,
                             what="the boot manager's next word (a BdsDxe line)")
    end = machine.wait_for("\n", found)
    line = strip_escapes(machine.text(found - len("BdsDxe: "), end)).strip()
    return BOOT_LINE.match(line), line, end


def run_from_boot_manager(machine, thumbnails=False):
    """Follows the image started by the firmware's boot manager, with no
    shell. Options in the firmware volume (the Shell, the setup screen)
    are not ours; the first option from a disk that the boot manager
    starts is, from its "starting" line to the next line it prints, which
    it does once the image has returned (naming the failure, if any). An
    option of ours that it refuses to load raises ImageNotStarted."""
    offset = 0
    while True:
        match, line, offset = _boot_manager_line(machine, offset, BOOT_SECONDS)
        if not match:
            continue
        action, option, description, path, result = match.groups()
        ours = not path.startswith("Fv(")
        if action == "failed to load" and ours and result != "Not Found":
            raise ImageNotStarted("the firmware refused to start the image: %s" % line)
        if action == "starting":
            if not ours:
                machine.fail("the boot manager found no boot file of ours and started %s instead" %
                             description)
            break
    begin = offset
    started = machine.clock()
    screen = bool(machine.displays)  # no display device: nothing to look at
    before = machine.frame(keep_thumbnail=thumbnails) if screen else None
    samples = []
    if screen:
        samples = _sample_until(machine, "BdsDxe: ", begin, started, None, "the boot option", thumbnails)
    end = machine.wait_for("BdsDxe: ", begin, timeout=RUN_SECONDS,
                           what="the boot manager's word after the image returned")
    duration = machine.clock() - started
    # The boot manager moves on to its next option at once and draws over
    # the screen: the last sample is the last look at what the image left.
    after = samples[-1] if samples else before
    match, report, line_end = _boot_manager_line(machine, end - len("BdsDxe: "), RUN_SECONDS)
    failed = "failed" in report and option in report
    console = strip_escapes(machine.text(begin, end - len("BdsDxe: ")), keep_carriage_returns=True)
    return Run(before, samples, after, duration, line_end, console=console,
               status=report if failed else "no failure reported")
