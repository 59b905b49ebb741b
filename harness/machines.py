"""What each architecture boots: the QEMU binary, Debian's firmware build,
the machine and display devices, the boot file name and the PE machine
type. This is the one home of these facts; the Makefile, the image checks
and the tests ask here (`python3 -m harness.machines ARCH FIELD`).
"""

import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")


@dataclass(frozen=True)
class Arch:
    name: str
    qemu: str
    code: str  # firmware code flash
    vars: str  # variable store template, copied for every boot
    machine: tuple
    boot_file: str  # \EFI\BOOT\ name the boot manager starts by itself
    pe_machine: int  # IMAGE_FILE_MACHINE_* the image must carry
    # The Shell's `mm` arguments that write one byte to the serial port's
    # data register, with the byte's value inserted at {value}.
    serial_poke: str
    display: tuple  # the default display device
    display_name: str  # what the default display device is, in words
    kvm: bool = False  # KVM if this host can run it (kvm_usable), else TCG
    tcg_only: str = ""  # why this one never uses KVM
    # A display device that takes xres/yres, for other modes and as the first
    # of two displays, and the device to add as the second display.
    sized_display: str = "VGA"
    second_display: str = "secondary-vga"


X86_POKE = "mm 0x3F8 {value} -IO -w 1 -n"
# Firmware that keeps its variable store in SMM: SMM on, and flash that only
# SMM code may write. KVM offers no SMM here, so these run under TCG.
SMM_MACHINE = ("-machine", "q35,smm=on", "-accel", "tcg",
               "-global", "driver=cfi.pflash01,property=secure,value=on")

ARCHES = {
    "ia32": Arch(
        name="ia32",
        qemu="qemu-system-i386",
        code="/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        vars="/usr/share/OVMF/OVMF32_VARS_4M.fd",
        # Debian's only IA32 build needs SMM.
        machine=SMM_MACHINE,
        boot_file="BOOTIA32.EFI",
        pe_machine=0x14C,
        serial_poke=X86_POKE,
        display=("-device", "VGA,id=display0"),
        display_name="VGA",
        tcg_only="Debian's IA32 firmware needs SMM, which KVM does not offer here",
    ),
    "x64": Arch(
        name="x64",
        qemu="qemu-system-x86_64",
        code="/usr/share/OVMF/OVMF_CODE_4M.fd",
        vars="/usr/share/OVMF/OVMF_VARS_4M.fd",
        # This build needs no SMM, so KVM can run it where it is usable.
        machine=("-machine", "q35"),
        kvm=True,
        boot_file="BOOTX64.EFI",
        pe_machine=0x8664,
        serial_poke=X86_POKE,
        display=("-device", "VGA,id=display0"),
        display_name="VGA",
    ),
    "aa64": Arch(
        name="aa64",
        qemu="qemu-system-aarch64",
        code="/usr/share/AAVMF/AAVMF_CODE.fd",  # already padded to the 64 MiB flash
        vars="/usr/share/AAVMF/AAVMF_VARS.fd",
        machine=("-machine", "virt", "-cpu", "max", "-accel", "tcg"),
        boot_file="BOOTAA64.EFI",
        pe_machine=0xAA64,
        # The virt board's PL011 has its data register at the start of its page.
        serial_poke="mm 0x09000000 {value} -MMIO -w 1 -n",
        display=("-device", "ramfb,id=display0"),
        display_name="ramfb (AAVMF drives no VGA)",
        tcg_only="an AArch64 guest on this host is emulated",
        # ramfb has no mode options, and with ramfb and a virtio-gpu together
        # the Shell fails to start, so both are virtio-gpu.
        sized_display="virtio-gpu-pci",
        second_display="virtio-gpu-pci",
    ),
}

# X64 with Secure Boot on and Debian's snakeoil test keys enrolled (PK, KEK
# and db), so it starts only images signed with PkKek-1-snakeoil. The
# variable store is guarded by SMM, hence smm=on and secure flash.
SECURE_BOOT = {
    "x64": dataclasses.replace(
        ARCHES["x64"],
        name="x64-secureboot",
        code="/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd",
        vars="/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
        machine=SMM_MACHINE,
        kvm=False,
        tcg_only="the Secure Boot firmware needs SMM, which KVM does not offer here",
    ),
}
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASSPHRASE = "snakeoil"  # Debian's published test key


def arch(name):
    if name in ARCHES:
        return ARCHES[name]
    if name.endswith("-secureboot") and name[:-len("-secureboot")] in SECURE_BOOT:
        return SECURE_BOOT[name[:-len("-secureboot")]]
    raise KeyError("unknown architecture %r (valid: %s)" % (name, ", ".join(ARCHES)))


# A BIOS image whose reset vector runs FNINIT and then writes to
# isa-debug-exit, which ends QEMU with status 3. Some nested hosts offer
# /dev/kvm but cannot run x87 instructions under it, and OVMF needs them.
KVM_PROBE_CODE = bytes.fromhex("9bdbe3" "b001" "e6f4" "f4")  # fninit; mov al,1; out 0xf4,al; hlt
KVM_CACHE = os.path.join(BUILD, "kvm-probe.json")
_kvm = None


def kvm_usable():
    """(usable, why): whether X64 firmware can run under KVM here. Probed
    once per machine and kernel, the answer kept in build/kvm-probe.json."""
    global _kvm
    if _kvm is not None:
        return _kvm
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        _kvm = (False, "no usable /dev/kvm")
        return _kvm
    key = "%s %s" % (os.uname().release, os.stat("/dev/kvm").st_rdev)
    try:
        with open(KVM_CACHE) as f:
            cached = json.load(f)
        if cached.get("key") == key:
            _kvm = (cached["usable"], cached["why"])
            return _kvm
    except (OSError, ValueError, KeyError):
        pass
    _kvm = _probe_kvm()
    try:
        os.makedirs(BUILD, exist_ok=True)
        with open(KVM_CACHE + ".tmp", "w") as f:
            json.dump({"key": key, "usable": _kvm[0], "why": _kvm[1]}, f)
        os.replace(KVM_CACHE + ".tmp", KVM_CACHE)
    except OSError:
        pass  # a read-only tree probes again next time
    return _kvm


def _probe_kvm():
    if not shutil.which("qemu-system-x86_64"):
        return False, "qemu-system-x86_64 is missing"
    rom = bytearray(b"\xf4" * 65536)  # hlt everywhere else
    rom[0xFFF0:0xFFF0 + len(KVM_PROBE_CODE)] = KVM_PROBE_CODE
    with tempfile.TemporaryDirectory(prefix="grayramp-kvm-") as directory:
        path = os.path.join(directory, "probe.rom")
        with open(path, "wb") as f:
            f.write(rom)
        try:
            done = subprocess.run(
                ["qemu-system-x86_64", "-accel", "kvm", "-bios", path, "-nodefaults",
                 "-display", "none", "-device", "isa-debug-exit,iobase=0xf4,iosize=4"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                timeout=5)  # killed on expiry: a failing KVM leaves QEMU stopped, not exited
        except subprocess.TimeoutExpired:
            return False, "/dev/kvm cannot run x87 code (probe timed out)"
    if done.returncode == 3:
        return True, "/dev/kvm runs the probe"
    return False, "/dev/kvm refused the probe (QEMU exit %d)" % done.returncode


def accelerator(a):
    """("kvm" or "tcg", why) for architecture a."""
    if not a.kvm:
        return "tcg", a.tcg_only
    usable, why = kvm_usable()
    return ("kvm" if usable else "tcg"), why


if __name__ == "__main__":
    # python3 -m harness.machines ARCH FIELD: one fact, for the Makefile.
    try:
        value = getattr(arch(sys.argv[1]), sys.argv[2])
    except (IndexError, KeyError, AttributeError) as error:
        sys.exit("usage: python3 -m harness.machines ARCH FIELD (%s)" % error)
    print(value)
