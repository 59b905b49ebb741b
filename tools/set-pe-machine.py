#!/usr/bin/env python3
"""Writes an architecture's PE machine type (harness/arches.py) into an
image's COFF header, in place of the one the linker wrote. lld-link's
/machine:arm writes ARMNT (0x01C4), which AAVMF refuses as unsupported;
UEFI's 32-bit ARM images carry 0x01C2 (UEFI 2.10 section 2.1.1), which
U-Boot takes too. Nothing else in the image depends on the field: the
optional header's checksum is zero (lld-link writes one only with
/release), which is checked.

    set-pe-machine.py IMAGE ARCH
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.arches import ARCHES  # noqa: E402

CHECKSUM = 64  # offset of CheckSum in the optional header, PE32 and PE32+ alike


def set_machine(data, machine):
    """data (a bytearray holding a PE image) with its machine set."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    if struct.unpack_from("<I", data, pe + 24 + CHECKSUM)[0]:
        raise ValueError("the image has a checksum, which a new machine type would break")
    struct.pack_into("<H", data, pe + 4, machine)
    return data


def main(argv):
    if len(argv) != 3 or argv[2] not in ARCHES:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path, arch = argv[1], ARCHES[argv[2]]
    try:
        with open(path, "r+b") as f:
            data = set_machine(bytearray(f.read()), arch.pe_machine)
            f.seek(0)
            f.write(data)
    except (ValueError, struct.error, OSError) as error:
        print("set-pe-machine.py: %s: %s" % (path, error.strerror if isinstance(error, OSError) else error),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
