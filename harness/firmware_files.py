"""A firmware build brought by the user (FIRMWARE=, VARS=): checked before
anything boots, so that a wrong file gets a clear word, not a silent QEMU."""

import os
import shutil
import struct

from harness.errors import FirmwareError

FV_SIGNATURE = b"_FVH"  # EFI_FIRMWARE_VOLUME_HEADER.Signature, at offset 40
MACHINES = {0x14C: "x86", 0x8664: "x86", 0xAA64: "aa64", 0x1C2: "arm", 0x5064: "riscv64"}
# The x86 builds keep SEC as 32-bit code either way, so only the family
# can be read off the flash; an X64 image refused by IA32 firmware is
# caught when it does not start.
FAMILY = {"ia32": "x86", "x64": "x86", "aa64": "aa64"}


class FirmwareFileError(FirmwareError):
    """A firmware file that cannot be booted; the run is not judged."""


def _readable(path, what):
    if not os.path.exists(path):
        raise FirmwareFileError("%s %s does not exist" % (what, path))
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        raise FirmwareFileError("%s %s is not a readable file" % (what, path))
    with open(path, "rb") as f:
        return f.read()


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
    """How many uncompressed PE and TE images of each machine family the
    flash holds: SEC and PEI are stored uncompressed."""
    counts = {}
    position = data.find(b"PE\0\0")
    while position >= 0:
        machine = struct.unpack_from("<H", data, position + 4)[0] if position + 6 <= len(data) else 0
        if machine in MACHINES:
            counts[MACHINES[machine]] = counts.get(MACHINES[machine], 0) + 1
        position = data.find(b"PE\0\0", position + 1)
    position = data.find(b"VZ")
    while position >= 0:  # EFI_TE_IMAGE_HEADER: Signature "VZ", Machine
        if position + 4 <= len(data):
            machine = struct.unpack_from("<H", data, position + 2)[0]
            subsystem = data[position + 5] if position + 6 <= len(data) else 0
            if machine in MACHINES and subsystem in (10, 11, 12):
                counts[MACHINES[machine]] = counts.get(MACHINES[machine], 0) + 1
        position = data.find(b"VZ", position + 1)
    return counts


def check_firmware(path, arch_name):
    data = _readable(path, "FIRMWARE")
    if not firmware_volumes(data):
        raise FirmwareFileError("FIRMWARE %s is not a UEFI firmware image (no firmware volume in it)" % path)
    machines = image_machines(data)
    if machines:
        built_for = max(machines, key=machines.get)
        if built_for != FAMILY[arch_name]:
            suggestion = {"x86": "ARCH=ia32 or ARCH=x64", "aa64": "ARCH=aa64"}.get(built_for, "another ARCH")
            raise FirmwareFileError("FIRMWARE %s holds %s code, not %s: use %s, or a firmware built for %s" % (
                path, built_for, arch_name, suggestion, arch_name))
    return len(data)


def check_vars(path):
    data = _readable(path, "VARS")
    if not firmware_volumes(data) and data.strip(b"\xff") and data.strip(b"\0"):
        raise FirmwareFileError("VARS %s is neither a variable store nor blank" % path)
    return len(data)


# Debian's variable store templates hold no variable, only the headers
# that the firmware needs to find its store: blank stores, by size.
BLANK_STORES = ("/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/share/OVMF/OVMF_VARS.fd",
                "/usr/share/OVMF/OVMF32_VARS_4M.fd", "/usr/share/AAVMF/AAVMF_VARS.fd")


def blank_vars(path, code_size, arch_name):
    """A blank variable store of the size the flash layout needs: on the
    virt board both flash banks are 64 MiB; on q35 the code and the store
    together fill a power-of-two flash. An empty store of that size from
    Debian's templates if there is one, else an erased one (all 0xFF)."""
    if arch_name == "aa64":
        size = 64 << 20
    else:
        total = 1 << (code_size - 1).bit_length()
        size = total - code_size if total > code_size else code_size
    for template in BLANK_STORES:
        if os.path.exists(template) and os.path.getsize(template) == size and (
                (arch_name == "aa64") == ("AAVMF" in template)):
            shutil.copyfile(template, path)
            return path
    with open(path, "wb") as f:
        f.write(b"\xff" * size)
    return path
