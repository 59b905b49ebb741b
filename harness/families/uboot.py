r"""U-Boot: Debian's u-boot-qemu builds, whose UEFI implementation is
U-Boot's own, written apart from OVMF's.

They have no UEFI Shell. Their boot script looks on each disk for
\EFI\BOOT\BOOT<arch>.EFI, prints "Booting /efi\boot\boot<arch>.efi",
starts it, and prints "EFI LOAD FAILED: continuing..." whenever the image
returns, success or not, before it tries the next disk. A start that
fails is reported in between as "## Application failed, r = N". U-Boot
then draws its console over the screen.
"""

import os
import re

from harness.arches import ARCHES
from harness.checks import drew_silently, judge as judge_run
from harness.conformance import not_exercised
from harness.disks import fat_tree, virtio_disk
from harness.errors import FirmwareError, NoVerdict
from harness.exerciser import stage_arguments
from harness.families.files import check_image, missing, readable, silence_hint
from harness.follow import BOOT_SECONDS, follow_start
from harness.plan import Session
from harness.qemu import ESCAPE_SEQUENCE

NAME = "uboot"
LABEL = "U-Boot"
BOOTS = ("loader",)
SETS_ITS_OWN_MODE = True
BOOTING = "Booting /"
RETURNED = "EFI LOAD FAILED: continuing..."
START_FAILED = re.compile(r"## Application failed, r = (\d+)\r*\n")
PROMPT = "\n=> "  # the boot script has tried every disk and given up
SECONDS = 400
# A blank second flash bank: no saved environment, so the build's defaults.
X86_ENVIRONMENT_BANK = 64 << 10


def recognises(data):
    """A U-Boot build, by its version string."""
    return b"U-Boot 20" in data


def built_for(data):
    """The architectures whose removable-media boot file (efi/boot/boot<arch>.efi)
    a build's boot script and UEFI boot manager look for: the images it can
    start. [] where the build names none."""
    lower = data.lower()
    return [a.name for a in ARCHES.values() if b"efi/boot/" + a.boot_file.lower().encode() in lower]


def check_file(path, arch):
    data = readable(path, "FIRMWARE")
    if not recognises(data):
        raise NoVerdict("FIRMWARE %s is not a U-Boot build" % path, "firmware-file")
    fits = built_for(data)
    if fits and arch.name not in fits:
        raise NoVerdict("FIRMWARE %s is a U-Boot build for %s (it starts \\EFI\\BOOT\\%s), not %s: use %s, or a "
                        "U-Boot built for %s" % (path, " or ".join(fits), ARCHES[fits[0]].boot_file, arch.name,
                                                 " or ".join("--arch %s (ARCH=%s)" % (a, a) for a in fits),
                                                 arch.name), "firmware-file")
    return len(data)


def check_plan(plan):
    if plan.boot not in BOOTS:
        raise NoVerdict("U-Boot has no UEFI Shell: use --boot loader (BOOT=loader), which has its boot script "
                        "start the image", "usage")
    if plan.drivers or plan.arguments:
        raise NoVerdict("U-Boot has no UEFI Shell, so --driver (DRIVER=) and --args (ARGS=) cannot be run there: "
                        "drop them", "usage")
    if plan.vars:
        raise NoVerdict("U-Boot keeps no UEFI variable store here: drop --vars (VARS=)", "usage")
    if not os.path.isfile(plan.image):
        raise missing(plan.image, "--image")
    if not plan.stick:  # a stick's image is the disk, not the boot file on it
        check_image(plan.image, plan.arch, "--image")


def flash(plan, scratch):
    """The build's code in the first flash bank (padded where the board's
    bank is larger) and a blank second bank; or, for a build started by a
    first stage (RISC-V's OpenSBI), its code alone, and no flash."""
    firmware = plan.firmware
    code = firmware.code
    size = check_file(code, plan.arch)
    if firmware.bios:
        return code, None
    if firmware.flash_bank:
        code = os.path.join(scratch, "u-boot-flash.fd")
        with open(firmware.code, "rb") as f:
            data = f.read()
        with open(code, "wb") as f:
            f.write(data + bytes(firmware.flash_bank - size))
    blank = os.path.join(scratch, "u-boot-vars.fd")
    with open(blank, "wb") as f:
        f.write(b"\xff" * (firmware.flash_bank or X86_ENVIRONMENT_BANK))
    return code, blank


def timeout(plan):
    return SECONDS


def prepare(plan, scratch):
    # The stick as a virtio disk: every build here reads one, not all drive USB.
    if plan.stick:
        drives = virtio_disk(plan.stick, plan.stick_writable)
    else:
        drives = fat_tree(os.path.join(scratch, "fat"), {"EFI/BOOT/" + plan.arch.boot_file: plan.image})
    return drives, lambda machine: _follow(machine, plan)


def image_output(text, bits):
    """(what the image printed, its status) from the console between the
    boot script's "Booting" line and its "EFI LOAD FAILED" line. U-Boot's
    serial console puts a CR before every LF, so one is taken away again."""
    text = ESCAPE_SEQUENCE.sub("", text)
    status = "0x0"
    failed = START_FAILED.search(text)
    if failed:
        status = "0x%X" % (int(failed.group(1)) | 1 << (bits - 1))
        text = START_FAILED.sub("", text)
    return text.replace("\r\n", "\n"), status


def _follow(machine, plan):
    machine.abort_on = {PROMPT: "uboot-script"}
    try:
        found = machine.wait_for(BOOTING, timeout=BOOT_SECONDS, kind="uboot-script",
                                 what="U-Boot's boot script starting \\EFI\\BOOT\\%s (its \"Booting\" line)"
                                 % plan.arch.boot_file)
    except FirmwareError as error:
        silent = silence_hint(machine.text(), plan.arch)
        if silent:
            raise FirmwareError(silent + "\n" + str(error), error.kind)
        raise
    begin = machine.wait_for("\n", found)
    run, end = follow_start(machine, begin, RETURNED, what="the image", devices=plan.screens,
                            thumbnails=plan.thumbnails, drawn_over=True, say=plan.say, followed=plan.followed)
    run.console, run.status = image_output(machine.text(begin, end), plan.arch.bits)
    machine.power_off()
    return Session([run], machine.accel, machine.accel_why)


def judge(run, plan, probe, fill_ms=None):
    """What the image did; no probe runs under U-Boot, so whether it found
    Graphics Output is judged from what it drew and printed."""
    # An image that never returns is an error while following it, not a check.
    return judge_run(run, None, display_attached=bool(plan.displays), drawn_over_by=drawn_over_by(plan),
                     fill_ms=fill_ms)


def drawn_over_by(plan):
    """U-Boot draws its console over the screen once the image returns."""
    return "U-Boot"


def judge_beyond_start(session, plan, picture_dir=None):
    """The exerciser's checks, not judged where GrayRamp found a Graphics
    Output: U-Boot has no Shell to start the exerciser. Its debug output
    goes to the serial console, which GrayRamp's own checks read."""
    if not (plan.displays and drew_silently(session.runs[0])):
        return []
    return not_exercised("U-Boot has no UEFI Shell to start the exerciser (a firmware with one judges it)",
                         stage_arguments())
