"""Reading a UEFI flash image: its firmware volumes, the files and
sections in them (into nested volumes and LZMA-compressed sections), and
what architecture their code is built for. Pure: bytes in, facts out.
"""

import collections
import dataclasses
import lzma
import struct
import uuid

from harness.arches import ARCHES

# A flash image is a run of firmware volumes, each a run of files made of
# sections (PI specification, volume 3: EFI_FIRMWARE_VOLUME_HEADER in
# 3.2.1, EFI_FFS_FILE_HEADER in 3.2.3, the section headers in 3.2.4).

FV_SIGNATURE = b"_FVH"  # EFI_FIRMWARE_VOLUME_HEADER.Signature, at offset 40
FV_FILE_SYSTEM = 16  # FileSystemGuid: what the volume holds
# EFI_SYSTEM_NV_DATA_FV_GUID: a volume that is the variable store, no files.
NV_STORE = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50").bytes_le
FV_LENGTH = 32  # FvLength, UINT64: the whole volume, header included
FV_HEADER_LENGTH = 48  # HeaderLength, UINT16
FV_HEADER_MIN = 56  # the header up to its block map
# EFI_FV_FILETYPE_*: the DXE phase's code, and the MM (SMM) code.
DXE_CORE = 0x05
DXE_FILES = {DXE_CORE, 0x07, 0x09}  # DXE_CORE, DRIVER, APPLICATION
MM_FILES = {0x0A, 0x0C, 0x0D, 0x0E, 0x0F}  # MM, COMBINED_MM_DXE, MM_CORE, MM_STANDALONE, MM_CORE_STANDALONE
PAD_FILE = 0xF0
FFS_ATTRIB_LARGE_FILE = 0x01
# EFI_SECTION_*
COMPRESSION, GUID_DEFINED, PE32, TE, FIRMWARE_VOLUME_IMAGE = 0x01, 0x02, 0x10, 0x12, 0x17
GUIDED_SECTION_PROCESSING_REQUIRED = 0x01
# The GUID of the LZMA-compressed sections that hold Debian's PEI and DXE
# volumes (read off OVMF_CODE_4M.fd and AAVMF_CODE.fd): 5 bytes of
# properties, the 64-bit unpacked size, then the stream ("alone" format).
LZMA_SECTION = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf").bytes_le
MAX_UNPACKED = 256 << 20  # no firmware's volumes unpack to more
MAX_DEPTH = 16  # sections in sections, volumes in sections: far deeper than any build nests them
MACHINES = {a.pe_machine: a for a in ARCHES.values()}
# The code family of each architecture's PE machine type: Debian's X64
# build keeps SEC and PEI as IA32 code, so these tell only "x86".
CODE_FAMILIES = {a.pe_machine: a.code_family for a in ARCHES.values()}
def firmware_volumes(data):
    """Offsets of firmware volume headers, which start on 4 KiB boundaries
    in a flash image."""
    offsets = []
    position = data.find(FV_SIGNATURE)
    while position >= 0:
        start = position - 40
        if start >= 0 and start % 0x1000 == 0:
            offsets.append(start)
        position = data.find(FV_SIGNATURE, position + 1)
    return offsets


def is_store(data, offset):
    return data[offset + FV_FILE_SYSTEM:offset + FV_FILE_SYSTEM + 16] == NV_STORE


def volume_length(data, offset):
    return struct.unpack_from("<Q", data, offset + FV_LENGTH)[0] if offset + FV_LENGTH + 8 <= len(data) else 0


@dataclasses.dataclass
class Contents:
    """What the flash's volumes hold, as far as they can be read."""
    images: list = dataclasses.field(default_factory=list)  # (file type, PE machine) of each image
    file_types: set = dataclasses.field(default_factory=set)


def contents(data):
    """The files and images of every volume in data, reading into nested
    volumes, sections that need no processing and LZMA-compressed ones
    (other compressions are left unread)."""
    found = Contents()
    walked_to = 0
    for offset in firmware_volumes(data):
        if offset >= walked_to:  # not one nested in a volume already read
            walked_to = offset + volume_length(data, offset)
            _volume(data, offset, len(data), found, 0)
    return found


def _volume(data, offset, limit, found, depth):
    header = struct.unpack_from("<H", data, offset + FV_HEADER_LENGTH)[0] if offset + FV_HEADER_MIN <= limit else 0
    end = min(offset + volume_length(data, offset), limit)
    if header < FV_HEADER_MIN or depth > MAX_DEPTH:
        return
    position = offset + _align(header, 8)
    while position + 24 <= end:
        head = data[position:position + 24]
        if head in (b"\xff" * 24, bytes(24)):  # free space, in either erase polarity
            return
        file_type, attributes = head[18], head[19]
        size, header_size = int.from_bytes(head[20:23], "little"), 24
        if attributes & FFS_ATTRIB_LARGE_FILE and position + 32 <= end:
            size, header_size = struct.unpack_from("<Q", data, position + 24)[0], 32
        if size < header_size or position + size > end:
            return
        found.file_types.add(file_type)
        if file_type != PAD_FILE:
            _sections(data, position + header_size, position + size, file_type, found, depth)
        position = offset + _align(position - offset + size, 8)  # files are 8-byte aligned in their volume


def _sections(data, start, end, file_type, found, depth):
    if depth > MAX_DEPTH:
        return
    position = _align(start, 4)
    while position + 4 <= end:
        size, kind, header = int.from_bytes(data[position:position + 3], "little"), data[position + 3], 4
        if size == 0xFFFFFF and position + 8 <= end:  # EFI_COMMON_SECTION_HEADER2
            size, header = struct.unpack_from("<I", data, position + 4)[0], 8
        if size < header or position + size > end:
            return
        body, body_end = position + header, position + size
        if kind in (PE32, TE):
            machine = _machine(data, body, body_end, kind)
            if machine is not None:
                found.images.append((file_type, machine))
        elif kind == FIRMWARE_VOLUME_IMAGE:
            _volume(data, body, body_end, found, depth + 1)
        elif kind == COMPRESSION and body + 5 <= body_end and data[body + 4] == 0:  # EFI_NOT_COMPRESSED
            _sections(data, body + 5, body_end, file_type, found, depth + 1)
        elif kind == GUID_DEFINED and body + 20 <= body_end:
            guid = data[body:body + 16]
            data_offset, attributes = struct.unpack_from("<HH", data, body + 16)
            inner = position + data_offset
            if not attributes & GUIDED_SECTION_PROCESSING_REQUIRED:
                _sections(data, inner, body_end, file_type, found, depth + 1)
            elif guid == LZMA_SECTION:
                unpacked = _unpack_lzma(data[inner:body_end])
                if unpacked:
                    _sections(unpacked, 0, len(unpacked), file_type, found, depth + 1)
        position = _align(body_end, 4)


def _unpack_lzma(packed):
    try:
        return lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(packed, max_length=MAX_UNPACKED)
    except lzma.LZMAError:
        return b""


def _machine(data, start, end, kind):
    """The machine type of a PE32 image (after its MS-DOS stub) or a TE
    image (EFI_TE_IMAGE_HEADER: "VZ", then Machine)."""
    if kind == TE:
        signature, machine = (b"VZ", start + 2)
    else:
        pe = start
        if data[start:start + 2] == b"MZ" and start + 0x40 <= end:
            pe = start + struct.unpack_from("<I", data, start + 0x3C)[0]
        signature, machine = (b"PE\0\0", pe + 4)
    if data[machine - len(signature):machine] == signature and machine + 2 <= end:
        return struct.unpack_from("<H", data, machine)[0]
    return None


def _align(value, boundary):
    return (value + boundary - 1) & ~(boundary - 1)


def built_for(found):
    """(what the code is, the architectures it fits) as the flash shows, or
    None if it shows nothing. The DXE phase, which loads the image, tells
    the architecture; SEC and PEI alone tell only the code family."""
    dxe = collections.Counter(m for t, m in found.images if t in DXE_FILES and m in MACHINES)
    if dxe:
        machine = dxe.most_common(1)[0][0]
        return MACHINES[machine].name, [MACHINES[machine].name]
    early = collections.Counter(CODE_FAMILIES[m] for t, m in found.images if m in CODE_FAMILIES)
    if early:
        family = early.most_common(1)[0][0]
        return family, [a.name for a in ARCHES.values() if a.code_family == family]
    return None
