#!/usr/bin/env python3
"""Checks that a GrayRamp image is a clean EFI application, or with
--driver a clean EFI boot service driver such as the fault drivers in
build/ARCH/fixtures (PE/COFF, as in the Microsoft PE format and UEFI 2.10
section 2.1.1).

    check-image.py IMAGE ARCH [--driver]            the image's properties
    check-image.py IMAGE ARCH [--driver] --rebuild  also that a fresh build is identical

Prints one line per property and exits non-zero if any is wrong.
"""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.arches import ARCHES  # noqa: E402

# (machine type, optional header magic): PE32 for IA32, PE32+ otherwise.
MACHINES = {name: (a.pe_machine, 0x10B if a.bits == 32 else 0x20B) for name, a in ARCHES.items()}
SUBSYSTEM_EFI_APPLICATION = 10
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
DLL_DYNAMIC_BASE = 0x0040
DLL_NX_COMPAT = 0x0100
FILE_RELOCS_STRIPPED = 0x0001
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
DIRECTORY_IMPORT, DIRECTORY_BASERELOC, DIRECTORY_DEBUG = 1, 5, 6
RELOCATION_ABSOLUTE = 0
# IMAGE_REL_BASED_* by name (5 and 7 as ARM's).
RELOCATION_NAMES = {1: "HIGH", 2: "LOW", 3: "HIGHLOW", 4: "HIGHADJ", 5: "ARM_MOV32", 7: "THUMB_MOV32", 10: "DIR64"}


def parse(data):
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, sections, timestamp, _, _, optional_size, characteristics = struct.unpack_from(
        "<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    section_alignment = struct.unpack_from("<I", data, optional + 32)[0]
    subsystem, dll = struct.unpack_from("<HH", data, optional + 68)
    directories = optional + (96 if magic == 0x10B else 112)
    count = struct.unpack_from("<I", data, directories - 4)[0]
    directory = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
    table = optional + optional_size
    section_list = []
    for i in range(sections):
        name, _, address, raw_size, raw, _, _, _, _, flags = struct.unpack_from("<8sIIIIIIHHI", data, table + 40 * i)
        section_list.append((name.rstrip(b"\0").decode(), flags, address, raw_size, raw))
    return {
        "machine": machine, "magic": magic, "timestamp": timestamp,
        "characteristics": characteristics, "section_alignment": section_alignment,
        "subsystem": subsystem, "dll": dll, "directory": directory, "sections": section_list,
        "relocation_types": relocation_types(data, directory[DIRECTORY_BASERELOC], section_list),
    }


def relocation_types(data, entry, sections):
    """The set of types of the base relocations (PE format, "The .reloc
    Section"): blocks of a page RVA, the block's size and 16-bit entries,
    each a type in the top 4 bits and an offset. ABSOLUTE (0) only pads."""
    address, size = entry
    found = set()
    for _, _, start, raw_size, raw in sections:
        if start <= address and address + size <= start + raw_size:
            position, end = raw + address - start, raw + address - start + size
            while position + 8 <= end:
                block = struct.unpack_from("<I", data, position + 4)[0]
                if block < 8 or position + block > end:
                    raise ValueError("a base relocation block of %d bytes" % block)
                found.update(e >> 12 for e in struct.unpack_from("<%dH" % ((block - 8) // 2), data, position + 8))
                position += block
            return found - {RELOCATION_ABSOLUTE}
    if size:
        raise ValueError("the base relocation directory lies in no section")
    return found


def checks(image, arch, driver=False):
    machine, magic = MACHINES[arch]
    wx = [name for name, flags, *_ in image["sections"]
          if flags & SCN_MEM_WRITE and flags & SCN_MEM_EXECUTE]
    directory = image["directory"]
    applied = ARCHES[arch].relocations
    others = sorted(image["relocation_types"] - set(applied))
    return [
        ("machine %#06x" % machine, image["machine"] == machine),
        ("%s optional header" % ("PE32" if magic == 0x10B else "PE32+"), image["magic"] == magic),
        ("subsystem EFI boot service driver", image["subsystem"] == SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER)
        if driver else
        ("subsystem EFI application", image["subsystem"] == SUBSYSTEM_EFI_APPLICATION),
        ("base relocations", directory[DIRECTORY_BASERELOC][1] > 0
         and not image["characteristics"] & FILE_RELOCS_STRIPPED),
        ("base relocations of the types the firmware applies (%s)%s" % (
            ", ".join(RELOCATION_NAMES[t] for t in applied),
            "; not %s" % ", ".join(RELOCATION_NAMES.get(t, "type %d" % t) for t in others) if others else ""),
         not others),
        ("4 KiB section alignment", image["section_alignment"] == 4096),
        ("DYNAMIC_BASE", bool(image["dll"] & DLL_DYNAMIC_BASE)),
        ("NX_COMPAT", bool(image["dll"] & DLL_NX_COMPAT)),
        ("no section both writable and executable%s" % (" (%s)" % ", ".join(wx) if wx else ""),
         not wx),
        ("no imports", directory[DIRECTORY_IMPORT][1] == 0),
        ("no debug directory", directory[DIRECTORY_DEBUG][1] == 0),
        ("no timestamp", image["timestamp"] == 0),
    ]


def build_target(path, arch):
    """The image's path below the build directory: ARCH/GrayRamp.efi,
    ARCH/fixtures/NoDraw.efi and so on."""
    parts = os.path.normpath(os.path.abspath(path)).split(os.sep)
    if arch in parts[:-1]:
        last = len(parts) - 1 - parts[::-1].index(arch)
        return os.path.join(*parts[last:])
    return os.path.join(arch, os.path.basename(path))


def rebuild_identical(path, arch):
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory(prefix="grayramp-rebuild-") as build:
        target = os.path.join(build, build_target(path, arch))
        subprocess.run(["make", "-s", "-C", repo, "BUILD=" + build, target], check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, "rb") as a, open(target, "rb") as b:
            return a.read() == b.read()


def main(argv):
    options = argv[3:]
    if (len(argv) < 3 or argv[2] not in MACHINES or len(set(options)) != len(options)
            or not set(options) <= {"--driver", "--rebuild"}):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, arch = argv[1], argv[2]
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        print("error: %s: %s (build it first: make ARCH=%s)" % (path, error.strerror, arch), file=sys.stderr)
        return 2
    try:
        results = checks(parse(data), arch, driver="--driver" in options)
    except (ValueError, struct.error) as error:
        results = [("a PE/COFF image: %s" % error, False)]
    if "--rebuild" in options:
        results.append(("a rebuild is byte-identical", rebuild_identical(path, arch)))
    for name, good in results:
        print("%-4s %s" % ("ok" if good else "FAIL", name))
    print("%s: %d bytes, %s" % (path, len(data), "clean" if all(g for _, g in results) else "NOT clean"))
    return 0 if all(good for _, good in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
