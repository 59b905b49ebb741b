"""UEFI firmware with a UEFI Shell: Debian's OVMF and AAVMF builds, and a
user's own builds of them.

An image starts in one of two ways:
- "shell": the Shell runs startup.nsh from a FAT drive (harness.shell),
  which marks each start and return on the serial console and writes what
  the image printed, and its status, to the report disk;
- "loader": the boot manager starts \\EFI\\BOOT\\BOOT<arch>.EFI from a FAT
  drive or a USB stick, and says so in its "BdsDxe:" lines.
"""

import os
import re
import shutil
import struct

from harness import status as efi_status
from harness.arches import ARCHES
from harness.disks import ReportDisk, fat_tree, usb_stick
from harness.errors import FirmwareError, NoVerdict
from harness.families.files import pe_machine, readable
from harness.follow import BOOT_SECONDS, EXIT_SECONDS, RUN_SECONDS, follow_start
from harness.probe import PROBE_FILE, PROBE_IMAGE, parse_probe, probe_lines
from harness.qemu import strip_escapes
from harness.session import Session
from harness.shell import (ABORT_ON, IMAGE, READY_MARK, RETURN_MARK, RUNS_FILE, START_MARK,
                           connect_lines, skip_countdown, startup_script, to_report)

NAME = "uefi"
LABEL = "UEFI firmware with a Shell (OVMF, AAVMF)"
BOOTS = ("shell", "loader")
SETS_ITS_OWN_MODE = False
LOADS_FILE = "LOADS.TXT"
LOADER_SECONDS = 400

# -- firmware files --------------------------------------------------------

FV_SIGNATURE = b"_FVH"  # EFI_FIRMWARE_VOLUME_HEADER.Signature, at offset 40
# The code family of each architecture's PE machine type: IA32 and X64
# builds are both "x86", since SEC is 32-bit code in either.
CODE_FAMILIES = {a.pe_machine: a.code_family for a in ARCHES.values()}
# Debian's variable store templates hold no variable, only the headers
# that the firmware needs to find its store: blank stores, by size.
BLANK_STORES = ("/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd",
                "/usr/share/OVMF/OVMF32_VARS_4M.fd", "/usr/share/AAVMF/AAVMF_VARS.fd")


def firmware_volumes(data):
    """Offsets of firmware volume headers, which start on 4 KiB boundaries
    in a flash image (PI specification, volume 3, section 3.2.1)."""
    offsets = []
    position = data.find(FV_SIGNATURE)
    while position >= 0:
        start = position - 40
        if start >= 0 and start % 0x1000 == 0:
            offsets.append(start)
        position = data.find(FV_SIGNATURE, position + 1)
    return offsets


def image_machines(data):
    """How many uncompressed PE and TE images of each code family the flash
    holds: SEC and PEI are stored uncompressed."""
    counts = {}
    position = data.find(b"PE\0\0")
    while position >= 0:
        machine = struct.unpack_from("<H", data, position + 4)[0] if position + 6 <= len(data) else 0
        if machine in CODE_FAMILIES:
            counts[CODE_FAMILIES[machine]] = counts.get(CODE_FAMILIES[machine], 0) + 1
        position = data.find(b"PE\0\0", position + 1)
    position = data.find(b"VZ")
    while position >= 0:  # EFI_TE_IMAGE_HEADER: Signature "VZ", Machine
        if position + 4 <= len(data):
            machine = struct.unpack_from("<H", data, position + 2)[0]
            subsystem = data[position + 5] if position + 6 <= len(data) else 0
            if machine in CODE_FAMILIES and subsystem in (10, 11, 12):
                counts[CODE_FAMILIES[machine]] = counts.get(CODE_FAMILIES[machine], 0) + 1
        position = data.find(b"VZ", position + 1)
    return counts


def recognises(data):
    return bool(firmware_volumes(data))


def check_file(path, arch):
    """The size of the user's firmware build at path, once it is known to be
    one for arch. The x86 builds keep SEC as 32-bit code either way, so only
    the code family can be read off the flash."""
    data = readable(path, "FIRMWARE")
    if not firmware_volumes(data):
        raise NoVerdict("FIRMWARE %s is not a UEFI firmware image (no firmware volume in it)" % path,
                        "firmware-file")
    machines = image_machines(data)
    if machines:
        built_for = max(machines, key=machines.get)
        if built_for != arch.code_family:
            fits = [a.name for a in ARCHES.values() if a.code_family == built_for]
            suggestion = " or ".join("ARCH=" + a for a in fits) or "another ARCH"
            raise NoVerdict("FIRMWARE %s holds %s code, not %s: use %s, or a firmware built for %s" % (
                path, built_for, arch.name, suggestion, arch.name), "firmware-file")
    return len(data)


def check_vars(path):
    data = readable(path, "VARS")
    if not firmware_volumes(data) and data.strip(b"\xff") and data.strip(b"\0"):
        raise NoVerdict("VARS %s is neither a variable store nor blank" % path, "firmware-file")
    return len(data)


def blank_vars(path, code_size, flash_bank, arch):
    """A blank variable store of the size the flash layout needs: banks of
    flash_bank bytes each, or else (q35) code and store together filling a
    power-of-two flash. An empty store of that size from Debian's templates
    for the architecture's firmware if there is one, else an erased one."""
    if flash_bank:
        size = flash_bank
    else:
        total = 1 << (code_size - 1).bit_length()
        size = total - code_size if total > code_size else code_size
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
    if plan.vars:
        check_vars(plan.vars)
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
    for path in (plan.image,) + tuple(plan.drivers) + ((plan.probe,) if plan.probe else ()):
        if not os.path.isfile(path):
            raise NoVerdict("no %s: build it first (make)" % path, "missing")


def timeout(plan):
    if plan.boot == "loader":
        return LOADER_SECONDS
    return BOOT_SECONDS + RUN_SECONDS * (_starts(plan) + 1) + EXIT_SECONDS


def _starts(plan):
    return plan.runs if plan.expect_runs is None else plan.expect_runs


def prepare(plan, scratch):
    if plan.boot == "loader":
        if plan.stick:
            drives = usb_stick(plan.stick)
        else:
            drives = fat_tree(os.path.join(scratch, "fat"), {"EFI/BOOT/" + plan.arch.boot_file: plan.image})
        return drives, lambda machine: _follow_boot_manager(machine, plan)
    files = {IMAGE: plan.image}
    before = list(_driver_lines(plan))
    reports = list(plan.reports)
    if plan.drivers:
        reports += [LOADS_FILE] + ["LOAD%d.TXT" % n for n in range(1, len(plan.drivers) + 1)]
    for number, driver in enumerate(plan.drivers, 1):
        files["drivers/driver%d.efi" % number] = driver
    if plan.probe:
        files[PROBE_IMAGE] = plan.probe
        before += probe_lines(plan.arch)
        reports.append(PROBE_FILE)
    files["startup.nsh"] = startup_script(plan.arch, arguments=plan.arguments, runs=plan.runs,
                                          before=before + list(plan.before), after=plan.after)
    disk = ReportDisk(os.path.join(scratch, "report.img"))
    drives = fat_tree(os.path.join(scratch, "fat"), files) + disk.args()
    return drives, lambda machine: _follow_shell(machine, plan, disk, reports)


# -- from the Shell --------------------------------------------------------

RUN_RECORD = re.compile(r"\[run (\d+)\] *\r?\n(.*?)\[status \1 ([^\]\r\n]*)\]", re.S)


def parse_runs(data):
    """{number: (console, status)} from the runs file: UCS-2 text of
    "[run N]" lines, what the image printed, and "[status N S]" lines."""
    text = data.decode("utf-16-le", errors="replace").replace("\ufeff", "")
    return {int(number): (console, status.strip())
            for number, console, status in RUN_RECORD.findall(text)}


def _driver_lines(plan):
    """Loads each driver (recording the Shell's status), then connects
    every controller so that a new driver binds to its device."""
    lines = []
    for number, _ in enumerate(plan.drivers, 1):
        path = "%%grfiles%%\\drivers\\driver%d.efi" % number
        lines += ["load %s %s" % (path, to_report("LOAD%d.TXT" % number, append=False)),
                  "set -v grld %lasterror%",
                  "echo [load %d %%grld%%] >>a %%grreport%%\\%s" % (number, LOADS_FILE)]
    return lines + (connect_lines(plan.arch) if plan.drivers else [])


def check_drivers(drivers, loads, load_texts, arch):
    """NoVerdict if the Shell did not load every driver, in its own words,
    and why where the file tells: a driver built for another machine."""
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


def image_fate(run):
    """A start that the firmware refused is no result of the image's."""
    name = efi_status.name(run.status)
    if name in efi_status.NOT_STARTED and run.console.strip() == "" and (
            run.before is None or run.after.digest == run.before.digest):
        raise NoVerdict("the firmware did not start the image: %s (an image for another "
                        "architecture, or a corrupt file?)" % efi_status.describe(run.status), "not-started")


def _follow_shell(machine, plan, disk, reports):
    machine.abort_on = dict(ABORT_ON)
    try:
        offset = skip_countdown(machine, BOOT_SECONDS)
    except FirmwareError as error:
        hint = hint_from(machine.text())
        if hint:
            raise FirmwareError(hint + "\n" + str(error), "secure-boot")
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
                              final_png=plan.final_png if number == count else None)
        machine.send(b" ")  # the script's pause: the screen has been looked at
        runs.append(run)
        offset = run.serial_offset
    machine.wait_exit(timeout=EXIT_SECONDS)
    if plan.log_dir:
        disk.keep(plan.log_dir)
    data = disk.read(RUNS_FILE)
    if data is None:
        raise FirmwareError("the Shell wrote no %s to the report disk" % RUNS_FILE, "report-disk")
    records = parse_runs(data)
    for run in runs:
        if run.number not in records:
            raise FirmwareError("%s on the report disk has no complete record of start %d" % (
                RUNS_FILE, run.number), "report-disk")
        run.console, run.status = records[run.number]
    found = {name: disk.read(name) for name in reports}
    if plan.drivers:
        check_drivers(plan.drivers, found.get(LOADS_FILE),
                      {n: found.get("LOAD%d.TXT" % n) for n in range(1, len(plan.drivers) + 1)}, plan.arch)
    for run in runs:
        image_fate(run)
    return Session(runs, machine.accel, machine.accel_why, reports=found,
                   probe=parse_probe(found.get(PROBE_FILE)) if plan.probe else None)


def hint_from(text):
    for line in strip_escapes(text).splitlines():
        if "EFI Internal Shell" in line and ("Access Denied" in line or "Security Violation" in line):
            return ("Secure Boot is active in this firmware, so it will not start the UEFI Shell "
                    "(%s). Check a signed image from the boot manager instead: ./grayramp check "
                    "--secureboot --firmware CODE.fd --vars VARS.fd --key db.key --cert db.pem (make check "
                    "SECUREBOOT=1 FIRMWARE= VARS= KEY= CERT=), with a key this store's db trusts."
                    % line.strip())
    return ""


# -- from the boot manager -------------------------------------------------

class ImageNotStarted(NoVerdict):
    """The firmware would not start the image; its own words say why."""


BOOT_LINE = re.compile(r'BdsDxe: (loading|starting|failed to load|failed to start) (Boot[0-9A-F]{4}) '
                       r'"([^"]*)" from (\S+)(?:: (.*))?')
BDS = "BdsDxe: "


def _boot_manager_line(machine, start, timeout):
    """The next complete BdsDxe line from start: (match, line, offset past it)."""
    found = machine.wait_for(BDS, start, timeout=timeout, kind="boot-manager",
                             what="the boot manager's next word (a BdsDxe line)")
    end = machine.wait_for("\n", found)
    line = strip_escapes(machine.text(found - len(BDS), end)).strip()
    return BOOT_LINE.match(line), line, end


def _follow_boot_manager(machine, plan):
    """Follows the image started by the boot manager, with no Shell.
    Options in the firmware volume (the Shell, the setup screen) are not
    ours; the first option from a disk that it starts is, from its
    "starting" line to the next line it prints, which it does once the
    image has returned (naming the failure, if any). The boot manager then
    moves on to its next option at once and draws over the screen."""
    offset = 0
    while True:
        match, line, offset = _boot_manager_line(machine, offset, BOOT_SECONDS)
        if not match:
            continue
        action, option, description, path, result = match.groups()
        ours = not path.startswith("Fv(")
        if action == "failed to load" and ours and result != "Not Found":
            raise ImageNotStarted("the firmware refused to start the image: %s" % line, "not-started")
        if action == "starting":
            if not ours:
                machine.fail("the boot manager found no boot file of ours and started %s instead" %
                             description, "boot-manager")
            break
    run, end = follow_start(machine, offset, BDS, what="the boot option", devices=plan.screens,
                            thumbnails=plan.thumbnails, drawn_over=True)
    _, report, line_end = _boot_manager_line(machine, end, RUN_SECONDS)
    failed = "failed" in report and option in report
    run.console = strip_escapes(machine.text(offset, end), keep_carriage_returns=True)
    # The boot manager names a failed start; a start it does not name returned success.
    run.status = report if failed else "0x0"
    run.serial_offset = line_end
    machine.power_off()
    return Session([run], machine.accel, machine.accel_why)


# -- the verdict -----------------------------------------------------------

def judge(run, plan, probe, fill_ms=None):
    from harness.checks import judge as judge_run
    return judge_run(run, probe, display_attached=bool(plan.displays),
                     drawn_over_by="the boot manager" if plan.boot == "loader" else None,
                     asked_mode=plan.displays[0].mode if plan.displays else None, fill_ms=fill_ms)
