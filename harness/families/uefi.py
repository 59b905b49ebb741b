"""UEFI firmware with a UEFI Shell: Debian's OVMF and AAVMF builds, and a
user's own builds of them.

An image starts in one of two ways:
- "shell": the Shell runs startup.nsh from a FAT drive (harness.shell),
  which marks each start and return on the serial console and writes what
  the image printed, and its status, to the report disk;
- "loader": the boot manager starts \\EFI\\BOOT\\BOOT<arch>.EFI from a FAT
  drive or a USB stick, and says so in its "BdsDxe:" lines
  (harness.families.boot_manager).
"""

import os
import re
import shutil

from harness import status as efi_status
from harness.arches import ARCHES
from harness.checks import drew_silently, judge as judge_run
from harness.conformance import debug_check, judge_exercise, not_exercised
from harness.disks import ReportDisk, fat_tree, usb_stick
from harness.errors import FirmwareError, NoVerdict
from harness.exerciser import EXERCISE_FILE, EXERCISER_IMAGE, parse_exercise, stage_arguments
from harness.families.boot_manager import WITNESS_SLOT, follow_boot_manager, unsigned_refused
from harness.families.files import check_image, missing, pe_machine, readable, silence_hint
from harness.firmware_volumes import (DXE_CORE, MM_FILES, built_for, contents, firmware_volumes, is_store,
                                     volume_length)
from harness.follow import BOOT_SECONDS, EXIT_SECONDS, RUN_SECONDS, follow_start
from harness.plan import Session, StageRun
from harness.probe import PROBE_FILE, PROBE_IMAGE, parse_probe, probe_lines
from harness.qemu import strip_escapes
from harness.screen import read_ppm
from harness.shell import (ABORT_ON, IMAGE, READY_MARK, RETURN_MARK, RUNS_FILE, START_MARK,
                           connect_lines, run_lines, shell_quote, skip_countdown, startup_script, to_report)

NAME = "uefi"
LABEL = "UEFI firmware with a Shell (OVMF, AAVMF)"
BOOTS = ("shell", "loader")
SETS_ITS_OWN_MODE = False
LOADS_FILE = "LOADS.TXT"
LOADER_SECONDS = 400
STAGE_SECONDS = 60  # one start of the exerciser (a few seconds under TCG)
MODES_STAGE_STARTS = 5  # the modes stage may take as long as this many other starts

# -- firmware files --------------------------------------------------------

# Debian's variable store templates hold no variable, only the headers
# that the firmware needs to find its store: blank stores, by size.
BLANK_STORES = ("/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd",
                "/usr/share/OVMF/OVMF32_VARS_4M.fd", "/usr/share/AAVMF/AAVMF_VARS.fd",
                "/usr/share/AAVMF/AAVMF32_VARS.fd")


def needs_smm(path):
    """True if the build at path holds MM (SMM) modules, False if its DXE
    phase is readable and holds none, None if the file cannot tell. On
    Debian's x86 builds the SMM ones (.secboot, .ms, .snakeoil,
    OVMF32_CODE_4M.secboot.fd) have them, in the LZMA-compressed DXE
    volume, and OVMF_CODE_4M.fd has none."""
    found = contents(readable(path, "FIRMWARE"))
    if DXE_CORE not in found.file_types:
        return None
    return bool(found.file_types & MM_FILES)


def recognises(data):
    return bool(firmware_volumes(data))


def check_file(path, arch):
    """The size of the user's firmware build at path, once it is known to be
    whole and, as far as its files show, one for arch."""
    data = readable(path, "FIRMWARE")
    volumes = firmware_volumes(data)
    if not volumes:
        raise NoVerdict("FIRMWARE %s is not a UEFI firmware image (no firmware volume in it)" % path,
                        "firmware-file")
    for offset in volumes:
        length = volume_length(data, offset)
        if length > len(data) - offset:
            raise NoVerdict("FIRMWARE %s holds a firmware volume of %d bytes at offset %d, but the file ends "
                            "at %d: is it truncated?" % (path, length, offset, len(data)), "firmware-file")
    if all(is_store(data, offset) for offset in volumes):
        raise NoVerdict("FIRMWARE %s is a variable store (its only firmware volume is the NV store), not firmware "
                        "code: give it as --vars (VARS=), and the firmware's code image as --firmware" % path,
                        "firmware-file")
    code = built_for(contents(data))
    if code and arch.name not in code[1]:
        suggestion = " or ".join("--arch %s (ARCH=%s)" % (a, a) for a in code[1]) or "another --arch"
        raise NoVerdict("FIRMWARE %s holds %s code, not %s: use %s, or a firmware built for %s" % (
            path, code[0], arch.name, suggestion, arch.name), "firmware-file")
    return len(data)


def store_size(code_size, flash_bank):
    """The size of variable store the flash layout needs beside code of
    code_size bytes: a bank of flash_bank bytes, or else (q35) what fills
    code and store up to a power of two; None where code alone is one."""
    if flash_bank:
        return flash_bank
    total = 1 << (code_size - 1).bit_length()
    return total - code_size if total > code_size else None


def check_vars(path, code, flash_bank):
    """Refuses the user's variable store at path unless it is a store (or
    blank) of the size the flash needs beside the firmware code at path code."""
    data = readable(path, "VARS")
    volumes = firmware_volumes(data)
    if volumes and not any(is_store(data, offset) for offset in volumes):
        raise NoVerdict("VARS %s is firmware code (its firmware volumes hold files, no variable store): give it "
                        "as --firmware (FIRMWARE=), and its variable store as --vars" % path, "firmware-file")
    if not volumes and data.strip(b"\xff") and data.strip(b"\0"):
        raise NoVerdict("VARS %s is neither a variable store nor blank" % path, "firmware-file")
    needed = store_size(os.path.getsize(code), flash_bank)
    if needed is not None and len(data) != needed:
        raise NoVerdict("VARS %s is %d bytes, but %s needs a store of %d bytes beside it: give the store made "
                        "for that build, or no --vars (VARS=) for a blank one" % (
                            path, len(data), os.path.basename(code), needed), "firmware-file")
    return len(data)


def blank_vars(path, code_size, flash_bank, arch):
    """A blank variable store of the size the flash layout needs: banks of
    flash_bank bytes each, or else (q35) code and store together filling a
    power-of-two flash. An empty store of that size from Debian's templates
    for the architecture's firmware if there is one, else an erased one."""
    size = store_size(code_size, flash_bank) or code_size
    home = os.path.dirname(arch.default_firmware.vars)
    for template in BLANK_STORES:
        if os.path.dirname(template) == home and os.path.exists(template) and os.path.getsize(template) == size:
            shutil.copyfile(template, path)
            return path
    with open(path, "wb") as f:
        f.write(b"\xff" * size)
    return path


def flash(plan, scratch):
    firmware = plan.firmware
    if firmware.vars:  # one of the table's builds
        return firmware.code, plan.vars or firmware.vars
    size = check_file(firmware.code, plan.arch)
    return firmware.code, plan.vars or blank_vars(os.path.join(scratch, "blank-vars.fd"), size,
                                                  firmware.flash_bank, plan.arch)


# -- plans -----------------------------------------------------------------

def check_plan(plan):
    if plan.boot not in BOOTS:
        raise NoVerdict("%s starts images from the Shell or the boot manager, not %r" % (LABEL, plan.boot),
                        "usage")
    if plan.boot == "loader" and (plan.arguments or plan.drivers):
        raise NoVerdict("the boot manager passes no arguments and loads no drivers: use BOOT=shell for "
                        "ARGS and DRIVER", "usage")
    if plan.vars:
        check_vars(plan.vars, plan.firmware.code, plan.firmware.flash_bank)
    extra = tuple((p, "--image") for p in (plan.probe, plan.exerciser) if p)
    for path, what in ((plan.image, "--image"),) + tuple((d, "DRIVER") for d in plan.drivers) + extra:
        if not os.path.isfile(path):
            raise missing(path, what)
    if not plan.stick:  # a stick's image is the disk, not the boot file on it
        check_image(plan.image, plan.arch, "--image")
    for driver in plan.drivers:
        check_image(driver, plan.arch, "DRIVER", driver=True)


def timeout(plan):
    if plan.boot == "loader":
        return LOADER_SECONDS
    stages = sum(_stage_seconds(arguments) for arguments in plan.stages) if plan.exerciser else 0
    return BOOT_SECONDS + RUN_SECONDS * (_starts(plan) + 1) + stages + EXIT_SECONDS


def _stage_seconds(arguments):
    """How long one start of the exerciser may take: every mode is set and
    drawn over in turn in the modes stage."""
    return STAGE_SECONDS * (MODES_STAGE_STARTS if arguments[0] == "modes" else 1)


def _starts(plan):
    return plan.runs if plan.expect_runs is None else plan.expect_runs


def prepare(plan, scratch):
    if plan.boot == "loader":
        if plan.stick:
            drives = usb_stick(plan.stick, plan.stick_writable)
        elif plan.witness:
            # QEMU's boot order (bootindex), which the firmware follows:
            # the unsigned copy first, in a slot of its own that names it.
            boot_file = "EFI/BOOT/" + plan.arch.boot_file
            drives = fat_tree(os.path.join(scratch, "witness"), {boot_file: plan.witness}, "witness",
                              ",bootindex=0,addr=0x%x" % WITNESS_SLOT) + fat_tree(
                os.path.join(scratch, "fat"), {boot_file: plan.image}, device_options=",bootindex=1")
        else:
            drives = fat_tree(os.path.join(scratch, "fat"), {"EFI/BOOT/" + plan.arch.boot_file: plan.image})
        return drives, lambda machine: follow_boot_manager(machine, plan)
    files = {IMAGE: plan.image}
    before = list(_driver_lines(plan))
    reports = list(plan.reports)
    if plan.drivers:
        reports += [LOADS_FILE] + ["LOAD%d.TXT" % n for n in range(1, len(plan.drivers) + 1)]
    for number, driver in enumerate(plan.drivers, 1):
        files[_driver_file(number, driver)] = driver
    if plan.probe:
        files[PROBE_IMAGE] = plan.probe
        before += probe_lines(plan.arch)
        reports.append(PROBE_FILE)
    after = []
    if plan.exerciser:
        files[EXERCISER_IMAGE] = plan.exerciser
        for number, arguments in enumerate(plan.stages, _starts(plan) + 1):
            after += run_lines(plan.arch, arguments, number, image=EXERCISER_IMAGE, output=EXERCISE_FILE)
        reports.append(EXERCISE_FILE)
    files["startup.nsh"] = startup_script(plan.arch, arguments=plan.arguments, runs=plan.runs,
                                          before=before + list(plan.before), after=after + list(plan.after))
    disk = ReportDisk(os.path.join(scratch, "report.img"))
    drives = fat_tree(os.path.join(scratch, "fat"), files) + disk.args()
    return drives, lambda machine: _follow_shell(machine, plan, disk, reports, scratch)


# -- from the Shell --------------------------------------------------------

RUN_RECORD = re.compile(r"\[run (\d+)\] *\r?\n(.*?)\[status \1 ([^\]\r\n]*)\]", re.S)


def parse_runs(data):
    """{number: (console, status)} from the runs file: UCS-2 text of
    "[run N]" lines, what the image printed, and "[status N S]" lines."""
    text = data.decode("utf-16-le", errors="replace").replace("\ufeff", "")
    return {int(number): (console, status.strip())
            for number, console, status in RUN_RECORD.findall(text)}


def _driver_file(number, driver):
    """Where driver number goes on the drive: under its own name, which the
    probe then reports as the Graphics Output's driver where it is one, in
    a directory of its own, as two drivers may share a name."""
    return "drivers/%d/%s" % (number, os.path.basename(driver))


def _driver_lines(plan):
    """Loads each driver (recording the Shell's status), then connects
    every controller so that a new driver binds to its device."""
    lines = []
    for number, driver in enumerate(plan.drivers, 1):
        path = shell_quote("%grfiles%\\" + _driver_file(number, driver).replace("/", "\\"))
        lines += ["load %s %s" % (path, to_report("LOAD%d.TXT" % number, append=False)),
                  "set -v grld %lasterror%",
                  "echo [load %d %%grld%%] >>a %%grreport%%\\%s" % (number, LOADS_FILE)]
    return lines + (connect_lines(plan.arch) if plan.drivers else [])


def check_drivers(drivers, loads, load_texts, arch):
    """The Shell's status of each driver's load (which starts it too), in
    order; NoVerdict if the Shell did not load every driver, in its own
    words, and why where the file tells: a driver built for another machine."""
    statuses = {}
    for line in (loads or b"").decode("latin-1").splitlines():
        fields = line.strip().strip("[]").split()
        if len(fields) == 3 and fields[0] == "load":
            statuses[int(fields[1])] = fields[2]
    for number, driver in enumerate(drivers, 1):
        status = statuses.get(number)
        said = (load_texts.get(number) or b"").decode("utf-16-le", "replace").replace("\ufeff", "").strip()
        if status is None:
            raise NoVerdict("the Shell did not load driver %s (no status recorded)" % driver, "driver")
        if efi_status.shell_name(status) != "SHELL_SUCCESS":
            machine = pe_machine(driver)
            built_for = next((a.name for a in ARCHES.values() if a.pe_machine == machine), "0x%X" % (machine or 0))
            why = "" if machine == arch.pe_machine else (
                "; it is no EFI image" if machine is None else
                "; it is built for %s (PE machine 0x%X), not %s" % (built_for, machine, arch.name))
            raise NoVerdict("driver %s failed to load (the Shell's load: %s, %s); the Shell said: %s%s" % (
                driver, efi_status.shell_name(status), status, said or "(nothing)", why), "driver")
    return [statuses[number] for number in range(1, len(drivers) + 1)]


def image_fate(run):
    """A start that the firmware refused is no result of the image's."""
    name = efi_status.name(run.status)
    if name in efi_status.NOT_STARTED and run.console.strip() == "" and (
            run.before is None or run.after.digest == run.before.digest):
        raise NoVerdict("the firmware did not start the image: %s (an image for another "
                        "architecture, or a corrupt file?)" % efi_status.describe(run.status), "not-started")


def _follow_stages(machine, plan, offset, scratch):
    """Follows each start of the exerciser: no sampling, only the whole
    screen once it has returned, read back at once (the scratch directory
    goes with the session)."""
    stages = []
    for number, arguments in enumerate(plan.stages if plan.exerciser else (), _starts(plan) + 1):
        begin = machine.wait_for(START_MARK, offset, timeout=STAGE_SECONDS,
                                 what="start %d, the exerciser's %s stage (mark %s)" % (
                                     number, arguments[0], START_MARK))
        path = os.path.join(scratch, "stage%d.ppm" % number) if plan.displays else None
        run, _ = follow_start(machine, begin, RETURN_MARK, what="the exerciser's %s stage" % arguments[0],
                              sample=False, final_screen=path, number=number, devices=plan.screens,
                              seconds=_stage_seconds(arguments), say=plan.say)
        machine.send(b" ")  # the script's pause: the screen has been looked at
        stages.append(StageRun(tuple(arguments), run, read_ppm(path) if path else None))
        offset = run.serial_offset
    return stages, offset


def _follow_shell(machine, plan, disk, reports, scratch):
    machine.abort_on = dict(ABORT_ON)
    try:
        offset = skip_countdown(machine, BOOT_SECONDS)
        plan.say("the UEFI Shell is running startup.nsh")
    except FirmwareError as error:
        hint = hint_from(machine.text())
        if hint:
            raise FirmwareError(hint + "\n" + str(error), "secure-boot")
        silent = silence_hint(machine.text(), plan.arch)
        if silent:
            raise FirmwareError(silent + "\n" + str(error), error.kind)
        raise
    offset = machine.wait_for(READY_MARK, offset, timeout=RUN_SECONDS, kind="no-shell",
                              what="startup.nsh finding its drives (mark %s)" % READY_MARK)
    runs = []
    count = _starts(plan)
    for number in range(1, count + 1):
        begin = machine.wait_for(START_MARK, offset, timeout=RUN_SECONDS * (2 if number == 1 else 1),
                                 what="start %d of the image (mark %s)" % (number, START_MARK))
        run, _ = follow_start(machine, begin, RETURN_MARK, what="the image", sample=plan.sample,
                              devices=plan.screens, thumbnails=plan.thumbnails, number=number,
                              final_screen=plan.final_screen if number == count else None, say=plan.say,
                              followed=plan.followed)
        machine.send(b" ")  # the script's pause: the screen has been looked at
        runs.append(run)
        offset = run.serial_offset
    stages, offset = _follow_stages(machine, plan, offset, scratch)
    machine.wait_exit(timeout=EXIT_SECONDS)
    if plan.log_dir:
        disk.keep(plan.log_dir)
    data = disk.read(RUNS_FILE)
    if data is None:
        raise FirmwareError("the Shell wrote no %s to the report disk" % RUNS_FILE, "report-disk")
    records = parse_runs(data)
    for run in runs + [stage.run for stage in stages]:
        if run.number not in records:
            raise FirmwareError("%s on the report disk has no complete record of start %d" % (
                RUNS_FILE, run.number), "report-disk")
        run.console, run.status = records[run.number]
    found = {name: disk.read(name) for name in reports}
    loaded = check_drivers(plan.drivers, found.get(LOADS_FILE), {
        n: found.get("LOAD%d.TXT" % n) for n in range(1, len(plan.drivers) + 1)}, plan.arch) if plan.drivers else []
    for run in runs:
        image_fate(run)
    return Session(runs, machine.accel, machine.accel_why, reports=found, driver_loads=loaded,
                   probe=parse_probe(found.get(PROBE_FILE)) if plan.probe else None, stages=stages,
                   exercise=parse_exercise(found.get(EXERCISE_FILE)) if plan.exerciser else None)


def hint_from(text):
    for line in strip_escapes(text).splitlines():
        if "EFI Internal Shell" in line and ("Access Denied" in line or "Security Violation" in line):
            return ("Secure Boot is active in this firmware, so it will not start the UEFI Shell "
                    "(%s). Check a signed image from the boot manager instead: ./grayramp check "
                    "--secureboot --firmware CODE.fd --vars VARS.fd --key db.key --cert db.pem (make check "
                    "SECUREBOOT=1 FIRMWARE= VARS= KEY= CERT=), with a key this store's db trusts."
                    % line.strip())
    return ""


# -- the verdict -----------------------------------------------------------

def drawn_over_by(plan):
    """What draws over the screen once the image returns, if anything."""
    return "the boot manager" if plan.boot == "loader" else None


def judge(run, plan, probe, fill_ms=None):
    return judge_run(run, probe, display_attached=bool(plan.displays), drawn_over_by=drawn_over_by(plan),
                     asked_mode=plan.displays[0].mode if plan.displays else None, fill_ms=fill_ms,
                     probe_ran=bool(plan.probe), undriven=undriven(plan))


def undriven(plan):
    """Why a build of the table is known to drive no Graphics Output for
    the plan's display device, or "" (a build of the user's own may)."""
    firmware = plan.firmware or plan.arch.default_firmware
    device = plan.displays[0].device if plan.displays else None
    if firmware.own or not device or device in plan.arch.devices:
        return ""
    return "%s has no driver for %s: it drives %s (--device, DEVICE=)" % (
        firmware.label, device, ", ".join(plan.arch.devices))


def judge_beyond_start(session, plan, picture_dir=None):
    """The checks beyond GrayRamp's run: the firmware's debug output;
    where the exerciser ran on a Graphics Output, its stages and the
    device's view of them (not judged where the boot could not start it);
    and under Secure Boot whether the firmware refused an unsigned image."""
    checks = []
    if plan.exerciser and (session.probe is None or session.probe.get("instances")):
        checks += judge_exercise(session, picture_dir)
    elif plan.boot == "loader" and plan.displays and drew_silently(session.runs[0]):
        checks += not_exercised(
            "under Secure Boot the boot manager starts GrayRamp, with no Shell for the exerciser (judged without "
            "--secureboot, SECUREBOOT=)" if plan.witness else "--boot loader (BOOT=loader) starts GrayRamp alone, "
            "with no Shell for the exerciser (judged with BOOT=shell)", plan.stages or stage_arguments())
    checks.append(debug_check(session.debug_log, session.console, bool(plan.arch.debug_console)))
    return checks + ([unsigned_refused(session.witness)] if plan.witness else [])

