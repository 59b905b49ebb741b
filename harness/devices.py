"""The emulated display devices: which architectures offer each one, and
whether it takes a mode (QEMU's xres/yres), for `make matrix` and the
device tests.

Each is driven by a different Graphics Output driver in the firmware: the
VGA family and bochs-display by one, virtio-gpu by another, ramfb by a
third.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Device:
    name: str  # the QEMU -device name
    arches: tuple  # where the firmware has a driver for it
    sized: bool  # takes xres/yres; QEMU refuses them on a device that does not


X86 = ("ia32", "x64")
DEVICES = (
    Device("VGA", X86, True),
    Device("bochs-display", X86, True),
    Device("cirrus-vga", X86, False),
    Device("qxl-vga", X86, True),
    Device("virtio-vga", X86, True),
    Device("virtio-gpu-pci", X86 + ("aa64",), True),
    # ramfb's frame buffer is sized by the firmware, through fw_cfg.
    Device("ramfb", X86 + ("aa64",), False),
)
BY_NAME = {d.name: d for d in DEVICES}

# Debian's SMM builds of OVMF (IA32 and X64 .secboot) warm-reset once on a
# boot whose reserved memory outgrows what the variable store recorded: a
# fresh store and ramfb's frame buffer. -no-reboot would turn that reset
# into a power-off before the Shell, so let the machine reset as a real one
# does. A firmware that keeps resetting fails at the boot deadline instead.
ALLOW_RESET = ("-action", "reboot=reset")


def display_args(device, mode=None, id="display0"):
    """QEMU arguments for one display device, in mode (width, height) if given."""
    settings = [device, "id=" + id]
    if mode:
        settings += ["xres=%d" % mode[0], "yres=%d" % mode[1]]
    return ("-device", ",".join(settings))
