r"""U-Boot as a second firmware family: Debian's u-boot-qemu builds, whose
UEFI implementation is U-Boot's own, written apart from OVMF's.

They have no UEFI Shell. Their boot script looks on each disk for
\EFI\BOOT\BOOT<arch>.EFI, prints "Booting /efi\boot\boot<arch>.efi",
starts it, and prints "EFI LOAD FAILED: continuing..." whenever the image
returns, success or not, before it tries the next disk. A start that
fails is reported in between as "## Application failed, r = N".
"""

import dataclasses
import os
import re
from dataclasses import dataclass

from harness.checks import Check, judge as judge_run
from harness.follow import BOOT_SECONDS, RUN_SECONDS, Run
from harness.machines import ARCHES
from harness.qemu import ESCAPE_SEQUENCE

BOOTING = "Booting /"
RETURNED = "EFI LOAD FAILED: continuing..."
START_FAILED = re.compile(r"## Application failed, r = (\d+)\r*\n")
PROMPT = "\n=> "  # the boot script has tried every disk and given up


@dataclass(frozen=True)
class Build:
    path: str
    machine: tuple
    flash_size: int  # the code flash bank the build is padded to (0: as it is)
    vars_size: int  # a blank second bank: no saved environment, so the build's defaults
    video: frozenset  # devices this build offers Graphics Output on
    video_why: str
    tcg_only: str = ""  # why it runs under TCG, where it never uses KVM


BUILDS = {
    # Built for the i440FX board ("pc"): on q35 it takes the device in PCI
    # slot 1 for the PIIX3 bridge of its device tree and leaves it alone.
    "ia32": Build("/usr/lib/u-boot/qemu-x86/u-boot.rom", ("-machine", "pc", "-accel", "tcg"), 0, 64 << 10,
                  frozenset({"VGA", "qxl-vga", "virtio-vga"}),
                  "the 32-bit build runs the card's VGA BIOS and offers its VESA mode",
                  "the IA32 rows run under TCG, as OVMF's must"),
    "x64": Build("/usr/lib/u-boot/qemu-x86_64/u-boot.rom", ("-machine", "pc"), 0, 64 << 10, frozenset(),
                 "the 64-bit build runs no VGA BIOS, so it has no video"),
    "aa64": Build("/usr/lib/u-boot/qemu_arm64/u-boot.bin", ("-machine", "virt", "-cpu", "max", "-accel", "tcg"),
                  64 << 20, 64 << 20, frozenset(), "this build drives none of the display devices",
                  "an AArch64 guest on this host is emulated"),
}


def is_uboot(path):
    """Whether the firmware file is a U-Boot build (by its version string)."""
    try:
        with open(path, "rb") as f:
            return b"U-Boot 20" in f.read()
    except OSError:
        return False


def machine_arch(arch_name, firmware, scratch):
    """The Arch to boot U-Boot firmware with: the build's board, its code in
    the first flash bank (padded where the board's bank is larger) and a
    blank second bank."""
    build = BUILDS[arch_name]
    code = firmware
    if build.flash_size:
        code = os.path.join(scratch, "u-boot-flash.fd")
        with open(firmware, "rb") as f:
            data = f.read()
        with open(code, "wb") as f:
            f.write(data + bytes(build.flash_size - len(data)))
    blank = os.path.join(scratch, "u-boot-vars.fd")
    with open(blank, "wb") as f:
        f.write(b"\xff" * build.vars_size)
    base = ARCHES[arch_name]
    return dataclasses.replace(base, name=arch_name + "-uboot", code=code, vars=blank, machine=build.machine,
                               tcg_only=build.tcg_only)


def offers_gop(arch_name, firmware, device):
    """(offered, why): whether this U-Boot offers Graphics Output on device,
    for Debian's builds; (None, "") for one we know nothing about."""
    build = BUILDS.get(arch_name)
    if not build or os.path.realpath(firmware) != build.path or not device:
        return None, ""
    return device in build.video, build.video_why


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


def run_from_uboot(machine, bits, thumbnails=False):
    """Follows the image that U-Boot's boot script starts: from its
    "Booting" line to its "EFI LOAD FAILED" line, sampling the screen in
    between. U-Boot draws its console over the screen once the image has
    returned, so the last sample is the last look at what the image left."""
    machine.abort_on = (PROMPT,)
    found = machine.wait_for(BOOTING, timeout=BOOT_SECONDS,
                             what="U-Boot's boot script starting \\EFI\\BOOT\\%s (its \"Booting\" line)"
                             % machine.arch.boot_file)
    begin = machine.wait_for("\n", found)
    started = machine.clock()
    screen = bool(machine.displays)
    before = machine.frame(keep_thumbnail=thumbnails) if screen else None
    samples = []
    while screen and not machine.has(RETURNED, begin):
        if machine.clock() - started > RUN_SECONDS:
            machine.fail("the image did not return within %d s" % RUN_SECONDS)
        frame = machine.frame(keep_thumbnail=thumbnails)
        frame.elapsed = frame.taken - started
        if machine.has(RETURNED, begin):
            break  # may have been taken after the return: leave it out
        samples.append(frame)
    end = machine.wait_for(RETURNED, begin, timeout=RUN_SECONDS,
                           what="the boot script's %r once the image returned" % RETURNED)
    duration = machine.clock() - started
    console, status = image_output(machine.text(begin, end - len(RETURNED)), bits)
    after = samples[-1] if samples else before
    return Run(before, samples, after, duration, end, console=console, status=status)


def judge(run, expected, device):
    """The checks on a run from U-Boot: what the image did, judged on what
    it found to draw on, and whether that is what this build offers.
    expected: offers_gop()'s answer, or None with no display attached."""
    checks = judge_run(run, None, display_attached=False, drawn_over_by="U-Boot")
    if expected is not None:
        offered, why = expected
        drew = run.after is not None and not run.console
        said = "the image drew" if drew else "the image found no Graphics Output"
        if offered is None:
            checks.insert(1, Check("graphics output as offered", True, "%s (no record of this build)" % said))
        else:
            checks.insert(1, Check("graphics output as offered", drew == offered, "%s on %s; expected %s (%s)" % (
                said, device, "a sweep" if offered else "none", why)))
    # Reported: an image that never returns is an error before this.
    checks.append(Check("back to the boot script", True,
                        "%r %.3f s after the start" % (RETURNED, run.duration)))
    return checks
