"""A firmware file the user names, read with a clear word when it cannot be;
and the machine an EFI image is built for."""

import os
import struct

from harness.errors import NoVerdict


def readable(path, what):
    """The bytes of the user's file path, or NoVerdict saying what is wrong."""
    if not os.path.exists(path):
        raise NoVerdict("%s %s does not exist" % (what, path), "firmware-file")
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        raise NoVerdict("%s %s is not a readable file" % (what, path), "firmware-file")
    with open(path, "rb") as f:
        return f.read()


def pe_machine(path):
    """The Machine field of a PE image's COFF header (PE/COFF: e_lfanew at
    0x3C, then "PE\\0\\0"), or None if path is no PE image."""
    try:
        with open(path, "rb") as f:
            data = f.read(4096)
        offset = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[offset:offset + 4] != b"PE\0\0":
            return None
        return struct.unpack_from("<H", data, offset + 4)[0]
    except (OSError, struct.error):
        return None
