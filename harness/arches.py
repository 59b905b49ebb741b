"""Everything the harness knows about each architecture, in one table: its
word size, PE machine, boot file name, QEMU binary, Debian's packages, the
firmware builds it boots (each of a family in harness.families), how its
flash is laid out, the display devices its firmware drives, and when it
may use KVM. The Makefile, the matrix, the image checks and the tests ask
here (`python3 -m harness.arches ARCH FIELD`); the compiler triple is the
Makefile's.

The display devices are listed here as well, since which of them an
architecture's firmware drives is a fact of both.
"""

import dataclasses
import sys
from dataclasses import dataclass


@dataclass(frozen=True)
class Device:
    name: str  # the QEMU -device name
    sized: bool  # takes xres/yres; QEMU refuses them on a device that does not
    # The probe's display= values that name it (harness.probe): "pci
    # VVVV:DDDD:CCCCCC", vendor, device and class code, or "path TEXT" for
    # a device on no PCI bus. Read off Debian's X64 and AA64 firmware.
    displays: tuple = ()


# Each is driven by a different Graphics Output driver in the firmware: the
# VGA family and bochs-display by one, virtio-gpu by another, ramfb by a
# third. VGA and bochs-display share their ids and differ by class (a VGA
# controller, and another display controller); so do virtio-vga and
# virtio-gpu-pci.
DEVICES = {d.name: d for d in (
    Device("VGA", True, ("pci 1234:1111:030000",)),
    Device("bochs-display", True, ("pci 1234:1111:038000",)),
    Device("cirrus-vga", False, ("pci 1013:00b8:030000",)),
    Device("qxl-vga", True, ("pci 1b36:0100:030000",)),
    Device("virtio-vga", True, ("pci 1af4:1050:030000",)),
    Device("virtio-gpu-pci", True, ("pci 1af4:1050:038000",)),
    # ramfb's frame buffer is sized by the firmware, through fw_cfg. It is
    # on no bus: its driver's vendor node, the same on X64 and AA64.
    Device("ramfb", False, ("path VenHw(557423A1-63AB-406C-BE7E-91CDBC08C457)/AcpiAdr(0x80010300)",)),
)}


def device_named(display):
    """The name of the device the probe's display= value names; None where
    it names none, or more than one (never a guess)."""
    named = [d.name for d in DEVICES.values() if display is not None and display in d.displays]
    return named[0] if len(named) == 1 else None


@dataclass(frozen=True)
class Firmware:
    """One firmware build an architecture boots."""
    family: str  # a key of harness.families.FAMILIES
    label: str  # what the reports call it
    code: str  # code flash image
    vars: str = ""  # variable store template, copied for every boot; "" for a blank bank
    machine: tuple = None  # QEMU's machine arguments, where not the architecture's
    flash_bank: int = 0  # both flash banks are this size (0: code and store fill a power of two)
    tcg_only: str = ""  # why this build never runs under KVM
    packages: tuple = ()  # the Debian packages it comes in
    # A first stage that QEMU loads in place of flash (-bios), which starts
    # code (-kernel); such a build has no variable store.
    bios: str = ""
    own: bool = False  # a build of the user's, not one of this table's


@dataclass(frozen=True)
class Arch:
    name: str
    bits: int  # the native word: EFI_STATUS, UINTN
    pe_machine: int  # IMAGE_FILE_MACHINE_* the image must carry
    relocations: tuple  # the base relocation types it may hold: those every firmware here applies
    code_family: str  # the machine family of the firmware's own code, read off a flash image
    boot_file: str  # \EFI\BOOT\ name the boot manager starts by itself
    qemu: str
    packages: tuple  # Debian packages for QEMU
    machine: tuple  # QEMU's -machine (and -cpu, -accel) arguments
    # The Shell's `mm` arguments that write one byte to the serial port's
    # data register, with the byte's value inserted at {value}.
    serial_poke: str
    devices: tuple  # the display devices its firmware drives, the default first
    firmware: tuple  # its builds, Debian's own family first
    display_note: str = ""  # said of the default device in reports
    # A display device that takes xres/yres, for other modes and as the first
    # of two displays, and the device to add as the second display.
    sized_display: str = "VGA"
    second_display: str = "secondary-vga"
    kvm: bool = False  # KVM if this host can run it (harness.accel), else TCG
    tcg_only: str = ""  # why this one never uses KVM
    secure_boot: Firmware = None  # a build with Secure Boot on and test keys enrolled
    # QEMU arguments that keep the firmware's debug output, with the log's
    # path at {path}; () where it goes to the serial console (AAVMF's).
    debug_console: tuple = ()
    # Where the firmware writes that output: "io PORT" (x86 I/O space) or
    # "mmio ADDRESS" (a byte-wide transmit register), for the fault driver
    # that writes an ASSERT line there (tests/fixtures/Asserts.cpp).
    debug_port: str = ""

    @property
    def default_firmware(self):
        return self.firmware[0]

    @property
    def display(self):
        return self.devices[0]


# Base relocation types (IMAGE_REL_BASED_*, PE format), besides ABSOLUTE,
# which only pads a block.
HIGHLOW, DIR64 = 3, 10
X86_POKE = "mm 0x3F8 {value} -IO -w 1 -n"
# OVMF's DEBUG builds write their debug output to I/O port 0x402, which
# QEMU's ISA debug console catches (its own default port is 0xE9).
X86_DEBUG_PORT = 0x402
X86_DEBUG_CONSOLE = ("-debugcon", "file:{path}", "-global", "isa-debugcon.iobase=0x%x" % X86_DEBUG_PORT)
# Firmware that keeps its variable store in SMM: SMM on, and flash that only
# SMM code may write. KVM offers no SMM here, so these run under TCG.
SMM_MACHINE = ("-machine", "q35,smm=on", "-accel", "tcg",
               "-global", "driver=cfi.pflash01,property=secure,value=on")
PC_DEVICES = ("VGA", "bochs-display", "cirrus-vga", "qxl-vga", "virtio-vga", "virtio-gpu-pci", "ramfb")
VIRT_MACHINE = ("-machine", "virt", "-cpu", "max", "-accel", "tcg")

# Debian's published Secure Boot test key (package ovmf), enrolled in the
# .snakeoil builds; only test machines trust it.
TEST_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
TEST_KEY_PASSPHRASE = "snakeoil"

ARCHES = {a.name: a for a in (
    Arch(
        name="ia32", bits=32, pe_machine=0x14C, relocations=(HIGHLOW,),
        code_family="x86", boot_file="BOOTIA32.EFI",
        qemu="qemu-system-i386", packages=("qemu-system-x86",),
        # Debian's only IA32 build needs SMM.
        machine=SMM_MACHINE, serial_poke=X86_POKE, devices=PC_DEVICES, debug_console=X86_DEBUG_CONSOLE,
        debug_port="io 0x%x" % X86_DEBUG_PORT,
        tcg_only="Debian's IA32 firmware needs SMM, which KVM does not offer here",
        firmware=(
            Firmware("uefi", "OVMF", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
                     "/usr/share/OVMF/OVMF32_VARS_4M.fd", packages=("ovmf-ia32",)),
            # Built for the i440FX board ("pc"): on q35 it takes the device in
            # PCI slot 1 for the PIIX3 bridge of its device tree and leaves it alone.
            # pic=off: it runs the VGA BIOS in real mode and switches modes with
            # interrupts on, and a tick of the 8254 that comes in between (the
            # real-mode vector table already loaded as the IDT) faults the CPU:
            # U-Boot stops, about one boot in seventy on a busy host. With no
            # 8259 the tick reaches no CPU; U-Boot keeps time by polling the TSC,
            # which it calibrates against the 8254, so that stays.
            Firmware("uboot", "U-Boot", "/usr/lib/u-boot/qemu-x86/u-boot.rom", machine=("-machine", "pc,pic=off"),
                     tcg_only="KVM is not used for 32-bit x86 guests here", packages=("u-boot-qemu",)),
        ),
    ),
    Arch(
        name="x64", bits=64, pe_machine=0x8664, relocations=(DIR64,),
        code_family="x86", boot_file="BOOTX64.EFI",
        qemu="qemu-system-x86_64", packages=("qemu-system-x86",),
        # This build needs no SMM, so KVM can run it where it is usable.
        machine=("-machine", "q35"), kvm=True, serial_poke=X86_POKE, devices=PC_DEVICES,
        debug_console=X86_DEBUG_CONSOLE, debug_port="io 0x%x" % X86_DEBUG_PORT,
        firmware=(
            Firmware("uefi", "OVMF", "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd",
                     packages=("ovmf",)),
            Firmware("uboot", "U-Boot", "/usr/lib/u-boot/qemu-x86_64/u-boot.rom", machine=("-machine", "pc"),
                     packages=("u-boot-qemu",)),
        ),
        # Secure Boot on and Debian's snakeoil test keys enrolled (PK, KEK and
        # db), so it starts only images signed with TEST_KEY. The variable
        # store is guarded by SMM, hence smm=on and secure flash.
        secure_boot=Firmware("uefi", "OVMF Secure Boot", "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd",
                             "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", machine=SMM_MACHINE,
                             tcg_only="the Secure Boot firmware needs SMM, which KVM does not offer here",
                             packages=("ovmf",)),
    ),
    Arch(
        name="aa64", bits=64, pe_machine=0xAA64, relocations=(DIR64,),
        code_family="aa64", boot_file="BOOTAA64.EFI",
        qemu="qemu-system-aarch64", packages=("qemu-system-arm",),
        machine=VIRT_MACHINE,
        # The virt board's PL011 has its data register at the start of its page.
        serial_poke="mm 0x09000000 {value} -MMIO -w 1 -n", debug_port="mmio 0x09000000",
        devices=("ramfb", "virtio-gpu-pci"), display_note="AAVMF drives no VGA",
        tcg_only="an AArch64 guest on this host is emulated",
        # ramfb has no mode options, and with ramfb and a virtio-gpu together
        # the Shell fails to start, so both are virtio-gpu.
        sized_display="virtio-gpu-pci", second_display="virtio-gpu-pci",
        firmware=(
            # Both flash banks of the virt board are 64 MiB; Debian's build is padded already.
            Firmware("uefi", "AAVMF", "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd",
                     flash_bank=64 << 20, packages=("qemu-efi-aarch64",)),
            Firmware("uboot", "U-Boot", "/usr/lib/u-boot/qemu_arm64/u-boot.bin", flash_bank=64 << 20,
                     packages=("u-boot-qemu",)),
        ),
    ),
    Arch(
        # 0x01C2, UEFI's ARM machine type: AAVMF32 refuses lld-link's ARMNT (0x01C4).
        # U-Boot cannot apply THUMB_MOV32 relocations (movw/movt pairs).
        name="arm", bits=32, pe_machine=0x1C2, relocations=(HIGHLOW,), code_family="arm",
        boot_file="BOOTARM.EFI",
        qemu="qemu-system-arm", packages=("qemu-system-arm",),
        machine=("-machine", "virt", "-cpu", "cortex-a15", "-accel", "tcg"),
        serial_poke="mm 0x09000000 {value} -MMIO -w 1 -n", debug_port="mmio 0x09000000",
        # virtio-gpu-pci's Graphics Output is PixelBltOnly (no frame buffer),
        # ramfb's a linear BGR one.
        devices=("ramfb", "virtio-gpu-pci"), display_note="AAVMF drives no VGA",
        tcg_only="an ARM guest on this host is emulated",
        sized_display="virtio-gpu-pci", second_display="virtio-gpu-pci",
        firmware=(
            Firmware("uefi", "AAVMF32", "/usr/share/AAVMF/AAVMF32_CODE.fd", "/usr/share/AAVMF/AAVMF32_VARS.fd",
                     flash_bank=64 << 20, packages=("qemu-efi-arm",)),
            Firmware("uboot", "U-Boot", "/usr/lib/u-boot/qemu_arm/u-boot.bin", flash_bank=64 << 20,
                     packages=("u-boot-qemu",)),
        ),
    ),
    Arch(
        name="riscv64", bits=64, pe_machine=0x5064, relocations=(DIR64,),
        code_family="riscv64", boot_file="BOOTRISCV64.EFI",
        qemu="qemu-system-riscv64", packages=("qemu-system-misc",),
        machine=("-machine", "virt", "-accel", "tcg"),
        # The virt board's 16550, for a build with a Shell of one's own.
        serial_poke="mm 0x10000000 {value} -MMIO -w 1 -n", debug_port="mmio 0x10000000",
        # Debian's firmware offers Graphics Output on none of these (and
        # ramfb does not start on this board): a display is attached, and
        # the failure path taken.
        devices=("virtio-gpu-pci", "bochs-display", "VGA"),
        tcg_only="a RISC-V guest on this host is emulated",
        sized_display="virtio-gpu-pci", second_display="virtio-gpu-pci",
        firmware=(
            # Started by OpenSBI in supervisor mode; no UEFI firmware with a Shell.
            Firmware("uboot", "U-Boot", "/usr/lib/u-boot/qemu-riscv64_smode/u-boot.bin",
                     bios="/usr/lib/riscv64-linux-gnu/opensbi/generic/fw_jump.bin",
                     packages=("u-boot-qemu", "opensbi")),
        ),
    ),
)}


def arch(name):
    if name not in ARCHES:
        raise KeyError("%s is not an architecture here (valid: %s)" % (name, " ".join(ARCHES)))
    return ARCHES[name]


def firmware_of(a, family):
    """Debian's build of family for architecture a, or None."""
    return next((f for f in a.firmware if f.family == family), None)


def with_firmware(a, firmware):
    """The facts of a as they stand for one firmware build: its machine, and
    TCG if the build says it must."""
    changes = {}
    if firmware.machine is not None:
        changes["machine"] = firmware.machine
    if firmware.tcg_only:
        changes.update(kvm=False, tcg_only=firmware.tcg_only)
    return dataclasses.replace(a, **changes) if changes else a


def display_args(device, mode=None, id="display0"):
    """QEMU arguments for one display device, in mode (width, height) if given."""
    settings = [device, "id=" + id]
    if mode:
        settings += ["xres=%d" % mode[0], "yres=%d" % mode[1]]
    return ("-device", ",".join(settings))


def display_name(a, device, firmware=None):
    """The device as reports name it; the architecture's note on its
    default device is about its own firmware family."""
    own = firmware is None or firmware.family == a.default_firmware.family
    note = a.display_note if device == a.display and own else ""
    return "%s (%s)" % (device, note) if note else device


def packages(a):
    """Every package architecture a's machines need: QEMU and each build."""
    builds = a.firmware + ((a.secure_boot,) if a.secure_boot else ())
    return tuple(dict.fromkeys(a.packages + sum((f.packages for f in builds), ())))


def _fact(name, field):
    if name == "all":
        return " ".join(ARCHES)
    if field == "all-packages":
        return " ".join(packages(arch(name)))
    if name == "test-key":
        return {"key": TEST_KEY, "cert": TEST_CERT, "passphrase": TEST_KEY_PASSPHRASE}[field]
    value = getattr(arch(name), field)
    return " ".join(value) if isinstance(value, tuple) else value


if __name__ == "__main__":
    # python3 -m harness.arches ARCH FIELD: one fact, for the Makefile and CMake;
    # `all` lists the architectures, `ARCH all-packages` what its machines need,
    # `test-key key|cert|passphrase` Debian's test key.
    try:
        print(_fact(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""))
    except (IndexError, KeyError, AttributeError) as error:
        sys.exit("usage: python3 -m harness.arches ARCH FIELD | all | test-key key|cert|passphrase (%s)"
                 % error)
