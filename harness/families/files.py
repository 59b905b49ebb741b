"""A firmware file the user names, read with a clear word when it cannot be;
and what an EFI image is: the machine it is built for, and whether it is
an application or a driver."""

import os
import struct

from harness.arches import ARCHES
from harness.errors import NoVerdict
from harness.qemu import strip_escapes


def readable(path, what):
    """The bytes of the user's file path, or NoVerdict saying what is wrong."""
    if not os.path.exists(path):
        raise NoVerdict("%s %s does not exist" % (what, path), "firmware-file")
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        raise NoVerdict("%s %s is not a readable file" % (what, path), "firmware-file")
    with open(path, "rb") as f:
        return f.read()



def made_by_make(path):
    """Whether path is where make puts the project's own images,
    BUILD/ARCH/*.efi or BUILD/ARCH/fixtures/*.efi: only those does make
    build when they are missing."""
    parent = os.path.dirname(os.path.abspath(path))
    if os.path.basename(parent) == "fixtures":
        parent = os.path.dirname(parent)
    return os.path.basename(parent) in ARCHES


def missing(path, what):
    """NoVerdict for a file to start that is not there: build it first for
    make's own images, else the user's file is missing and what gives it."""
    if made_by_make(path):
        return NoVerdict("no %s: build it first (make)" % path, "missing")
    return NoVerdict("%s %s does not exist: give the path to a built .efi" % (what, path), "missing")

# IMAGE_SUBSYSTEM_EFI_*: what a PE image is to the firmware.
EFI_APPLICATION, EFI_BOOT_SERVICE_DRIVER, EFI_RUNTIME_DRIVER = 10, 11, 12
SUBSYSTEMS = {EFI_APPLICATION: "an EFI application", EFI_BOOT_SERVICE_DRIVER: "an EFI boot service driver",
              EFI_RUNTIME_DRIVER: "an EFI runtime driver"}


def pe_header(path):
    """(Machine, Subsystem) of a PE image (PE/COFF: e_lfanew at 0x3C, then
    "PE\\0\\0", the COFF header and the optional header, whose Subsystem
    is at 68 in PE32 and PE32+ alike), or None if path is no PE image.
    Subsystem is None where the optional header is cut short."""
    try:
        with open(path, "rb") as f:
            data = f.read(4096)
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[offset:offset + 4] != b"PE\0\0":
            return None
        machine = struct.unpack_from("<H", data, offset + 4)[0]
        subsystem = data[offset + 92:offset + 94]
        return machine, int.from_bytes(subsystem, "little") if len(subsystem) == 2 else None
    except (OSError, struct.error):
        return None


def pe_machine(path):
    """The Machine field of a PE image, or None if path is no PE image."""
    header = pe_header(path)
    return header and header[0]


def silence_hint(console, arch):
    """What a firmware's silence says, for the error that ends its boot:
    one for another architecture runs nothing and prints nothing, and its
    file may not show that. "" once it has printed anything."""
    if strip_escapes(console).strip():
        return ""
    return ("the firmware printed nothing on its console: is it a firmware for %s? (its file could not show "
            "the architecture its code is for)" % arch.name)


def check_image(path, arch, what, driver=False):
    """NoVerdict unless the file at path is a PE image for arch's machine:
    an EFI driver if driver, else an EFI application. what: the option, as
    the error names it."""
    header = pe_header(path)
    wanted = "a UEFI driver" if driver else "an EFI application"
    if header is None:
        raise NoVerdict("%s %s: it is no EFI image (no MZ/PE header): give %s built for %s" % (
            what, path, wanted, arch.name), "image-file")
    machine, subsystem = header
    if machine != arch.pe_machine:
        other = next((a.name for a in ARCHES.values() if a.pe_machine == machine), None)
        use = "use --arch %s (ARCH=%s), or %s built for %s" % (other, other, wanted, arch.name) if other \
            else "give %s built for %s" % (wanted, arch.name)
        raise NoVerdict("%s %s: it is built for %s (PE machine 0x%X), not %s (0x%X): %s" % (
            what, path, other or "another machine", machine, arch.name, arch.pe_machine, use), "image-file")
    if driver and subsystem == EFI_APPLICATION:
        raise NoVerdict("%s %s: it is an EFI application (PE subsystem 10), not a driver (11 or 12): start it "
                        "as --image, or give a UEFI driver" % (what, path), "image-file")
    if not driver and subsystem in (EFI_BOOT_SERVICE_DRIVER, EFI_RUNTIME_DRIVER):
        raise NoVerdict("%s %s: it is %s (PE subsystem %d), not an application (10): load it with --driver "
                        "(DRIVER=), and give an application as --image" % (what, path, SUBSYSTEMS[subsystem],
                                                                        subsystem), "image-file")
