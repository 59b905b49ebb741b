#!/usr/bin/env python3
"""Makes a PE32+ EFI image of a position-independent ELF executable, for
an architecture that lld-link has no machine for (RISC-V 64): each
loadable segment becomes a section with the segment's access, and each
relative relocation a DIR64 base relocation. Any other relocation (one
against a symbol, a PLT slot) cannot be a base relocation: the image is
refused, naming it.

    elf-to-pe.py IN.elf OUT.efi ARCH SUBSYSTEM

ARCH is an architecture of harness/arches.py (its PE machine type);
SUBSYSTEM is efi_application or efi_boot_service_driver, as lld-link
spells them. The ELF comes from `ld.lld -pie --no-dynamic-linker -z
separate-loadable-segments`: every segment starts on a page of its own.

The ELF's first segment starts at address 0, where a PE image has its
headers, so the whole image moves up by one page: every address in the
PE is the ELF's plus HEADERS. Code addresses itself relative to the PC,
so only the relocated words change, which the relocations say. The
layout follows the Microsoft PE format ("Optional Header Image Only",
"Section Table", "The .reloc Section") and UEFI 2.10 section 2.1.1.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.arches import ARCHES  # noqa: E402

# The ELF side (System V gABI; the RISC-V psABI for the relocation types).
ET_DYN = 3
PT_LOAD, PT_DYNAMIC = 1, 2
PF_X, PF_W = 1, 2
DT_NULL, DT_NEEDED, DT_PLTRELSZ, DT_STRTAB, DT_SYMTAB, DT_RELA, DT_RELASZ, DT_RELAENT = 0, 1, 2, 5, 6, 7, 8, 9
DT_REL, DT_RELSZ, DT_JMPREL, DT_RELRSZ = 17, 18, 23, 35
ELF_MACHINES = {0x5064: 243}  # PE machine: ELF e_machine (EM_RISCV)
RELOCATION_NAMES = {0: "R_RISCV_NONE", 1: "R_RISCV_32", 2: "R_RISCV_64", 3: "R_RISCV_RELATIVE",
                    4: "R_RISCV_COPY", 5: "R_RISCV_JUMP_SLOT"}
R_NONE, R_RELATIVE = 0, 3

# The PE side.
HEADERS = 0x1000  # the page that the PE headers take, before the first section
SECTION_ALIGNMENT, FILE_ALIGNMENT = 0x1000, 0x200
IMAGE_BASE = 0x140000000  # lld-link's for a 64-bit image; the firmware relocates it anyway
SUBSYSTEMS = {"efi_application": 10, "efi_boot_service_driver": 11}
FILE_EXECUTABLE_IMAGE, FILE_LARGE_ADDRESS_AWARE = 0x0002, 0x0020
DLL_HIGH_ENTROPY_VA, DLL_DYNAMIC_BASE, DLL_NX_COMPAT = 0x0020, 0x0040, 0x0100
SCN_CNT_CODE, SCN_CNT_INITIALIZED_DATA, SCN_CNT_UNINITIALIZED_DATA = 0x20, 0x40, 0x80
SCN_MEM_DISCARDABLE, SCN_MEM_EXECUTE, SCN_MEM_READ, SCN_MEM_WRITE = 0x02000000, 0x20000000, 0x40000000, 0x80000000
REL_BASED_ABSOLUTE, REL_BASED_DIR64 = 0, 10
DIRECTORY_BASERELOC = 5
DIRECTORIES = 16
PE_OFFSET = 0x40  # the PE header follows the MS-DOS header at once: no stub
OPTIONAL_HEADER_SIZE = 112 + 8 * DIRECTORIES


class Refused(Exception):
    """The ELF cannot be made a PE image; the message says why."""


def align(value, boundary):
    return (value + boundary - 1) // boundary * boundary


class Elf:
    """The parts of an ELF64 little-endian executable that the PE needs."""

    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise Refused("not an ELF file")
        if data[4:6] != b"\x02\x01":
            raise Refused("not a 64-bit little-endian ELF file")
        self.data = data
        (self.type, self.machine, _, self.entry, phoff, _, _, _, phentsize, phnum) = struct.unpack_from(
            "<HHIQQQIHHH", data, 16)
        self.segments = []  # (flags, vaddr, file offset, filesz, memsz) of each PT_LOAD
        self.dynamic = None
        for index in range(phnum):
            kind, flags, offset, vaddr, _, filesz, memsz, _ = struct.unpack_from(
                "<IIQQQQQQ", data, phoff + index * phentsize)
            if kind == PT_LOAD:
                self.segments.append((flags, vaddr, offset, filesz, memsz))
            elif kind == PT_DYNAMIC:
                self.dynamic = (offset, filesz)

    def offset_of(self, address, size=1):
        """The file offset of address, which must lie in a segment's bytes."""
        for _, vaddr, offset, filesz, _ in self.segments:
            if vaddr <= address and address + size <= vaddr + filesz:
                return offset + address - vaddr
        raise Refused("address 0x%x is in no segment's file bytes" % address)

    def tags(self):
        """{tag: [values]} of the dynamic section."""
        tags = {}
        if self.dynamic:
            offset, size = self.dynamic
            for position in range(offset, offset + size, 16):
                tag, value = struct.unpack_from("<qQ", self.data, position)
                if tag == DT_NULL:
                    break
                tags.setdefault(tag, []).append(value)
        return tags

    def symbol_name(self, tags, index):
        try:
            symbol = self.offset_of(tags[DT_SYMTAB][0] + 24 * index, 24)
            name = self.offset_of(tags[DT_STRTAB][0] + struct.unpack_from("<I", self.data, symbol)[0])
            return self.data[name:self.data.index(b"\0", name)].decode(errors="replace")
        except (KeyError, Refused, ValueError):
            return "symbol %d" % index

    def relocations(self):
        """(offset, type, symbol name or None, addend) of every dynamic
        relocation, the PLT's included."""
        tags = self.tags()
        if DT_NEEDED in tags:
            raise Refused("the ELF needs shared libraries, which firmware does not load")
        for tag, name in ((DT_RELSZ, "REL"), (DT_RELRSZ, "RELR")):
            if tags.get(tag, [0])[0]:
                raise Refused("the ELF has %s relocations: only RELA ones are read here" % name)
        tables = [(tags.get(DT_RELA, [0])[0], tags.get(DT_RELASZ, [0])[0]),
                  (tags.get(DT_JMPREL, [0])[0], tags.get(DT_PLTRELSZ, [0])[0])]
        entry = tags.get(DT_RELAENT, [24])[0]
        found = []
        for address, size in tables:
            if not size:
                continue
            start = self.offset_of(address, size)
            for position in range(start, start + size, entry):
                offset, info, addend = struct.unpack_from("<QQq", self.data, position)
                symbol = info >> 32
                found.append((offset, info & 0xFFFFFFFF, self.symbol_name(tags, symbol) if symbol else None, addend))
        return found


def section_name(flags, filesz):
    if flags & PF_X:
        return ".text"
    if flags & PF_W:
        return ".data" if filesz else ".bss"
    return ".rdata"


def section_flags(flags, filesz):
    value = SCN_MEM_READ
    if flags & PF_X:
        value |= SCN_CNT_CODE | SCN_MEM_EXECUTE
    elif filesz:
        value |= SCN_CNT_INITIALIZED_DATA
    else:
        value |= SCN_CNT_UNINITIALIZED_DATA
    if flags & PF_W:
        value |= SCN_MEM_WRITE
    return value


def base_relocations(addresses):
    """The .reloc section's blocks: one per 4 KiB page, each entry DIR64 and
    its offset in the page, padded to 4 bytes with an ABSOLUTE entry. Code
    that addresses everything PC-relative needs none: it still gets the
    table, one empty block, which tells a loader that the image may be
    loaded anywhere (and lets the image checks see that it may)."""
    pages = {HEADERS: []} if not addresses else {}
    for address in sorted(addresses):
        pages.setdefault(address & ~0xFFF, []).append(REL_BASED_DIR64 << 12 | address & 0xFFF)
    out = b""
    for page, entries in sorted(pages.items()):
        if len(entries) % 2:
            entries.append(REL_BASED_ABSOLUTE << 12)
        out += struct.pack("<II%dH" % len(entries), page, 8 + 2 * len(entries), *entries)
    return out


def convert(data, machine, subsystem):
    """The PE32+ image (bytes) of the ELF executable data."""
    elf = Elf(data)
    if elf.machine != ELF_MACHINES.get(machine):
        raise Refused("the ELF is for machine %d, not %d" % (elf.machine, ELF_MACHINES.get(machine, -1)))
    if elf.type != ET_DYN:
        raise Refused("the ELF is not position-independent (e_type %d): link it with -pie" % elf.type)
    segments = sorted(elf.segments, key=lambda s: s[1])
    if not segments:
        raise Refused("the ELF has no loadable segment")
    end = 0
    for _, vaddr, offset, filesz, memsz in segments:
        if vaddr % SECTION_ALIGNMENT or vaddr < end:
            raise Refused("the segment at 0x%x does not start a page of its own: link with "
                          "-z separate-loadable-segments" % vaddr)
        end = vaddr + memsz
    if not any(flags & PF_X and vaddr <= elf.entry < vaddr + memsz for flags, vaddr, _, _, memsz in segments):
        raise Refused("the entry point 0x%x is in no executable segment" % elf.entry)

    # Each segment's bytes, with every relocated word holding its address
    # at IMAGE_BASE, as a PE loader expects before it applies DIR64.
    contents = [bytearray(data[offset:offset + filesz]) for _, _, offset, filesz, _ in segments]
    relocated = []
    for offset, kind, symbol, addend in elf.relocations():
        if kind == R_NONE:
            continue
        if kind != R_RELATIVE:
            raise Refused("%s%s at 0x%x cannot be a PE base relocation: only %s can (is a symbol undefined?)" % (
                RELOCATION_NAMES.get(kind, "relocation type %d" % kind),
                " against %s" % symbol if symbol else "", offset, RELOCATION_NAMES[R_RELATIVE]))
        index = next((i for i, (_, vaddr, _, filesz, _) in enumerate(segments)
                      if vaddr <= offset and offset + 8 <= vaddr + filesz), None)
        if index is None:
            raise Refused("a relocation at 0x%x is outside every segment's file bytes" % offset)
        struct.pack_into("<Q", contents[index], offset - segments[index][1], IMAGE_BASE + HEADERS + addend)
        relocated.append(offset + HEADERS)

    # The section table: the segments in address order, then .reloc.
    sections = []  # name, virtual size, RVA, raw bytes, characteristics
    for (flags, vaddr, _, filesz, memsz), content in zip(segments, contents):
        sections.append([section_name(flags, filesz), memsz, vaddr + HEADERS, bytes(content),
                         section_flags(flags, filesz)])
    names = [s[0] for s in sections]
    for number, section in enumerate(sections):
        if names.count(section[0]) > 1:
            section[0] += str(names[:number + 1].count(section[0]))
    reloc = base_relocations(relocated)
    sections.append([".reloc", len(reloc), align(end + HEADERS, SECTION_ALIGNMENT), reloc,
                     SCN_CNT_INITIALIZED_DATA | SCN_MEM_DISCARDABLE | SCN_MEM_READ])

    headers_size = align(PE_OFFSET + 24 + OPTIONAL_HEADER_SIZE + 40 * len(sections), FILE_ALIGNMENT)
    if headers_size > HEADERS:
        raise Refused("the headers of %d sections do not fit in a page" % len(sections))
    body, table, position = b"", b"", headers_size
    for name, virtual_size, rva, raw, characteristics in sections:
        raw_size = align(len(raw), FILE_ALIGNMENT)
        table += struct.pack("<8sIIIIIIHHI", name.encode(), virtual_size, rva, raw_size,
                             position if raw_size else 0, 0, 0, 0, 0, characteristics)
        body += raw + bytes(raw_size - len(raw))
        position += raw_size
    code = [s for s in sections if s[4] & SCN_CNT_CODE]
    size_of = lambda flag: sum(align(len(s[3]), FILE_ALIGNMENT) for s in sections if s[4] & flag)
    directories = [(0, 0)] * DIRECTORIES
    directories[DIRECTORY_BASERELOC] = (sections[-1][2], len(reloc))
    last = sections[-1]
    optional = struct.pack(
        "<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", 0x20B, 14, 0, size_of(SCN_CNT_CODE), size_of(SCN_CNT_INITIALIZED_DATA),
        sum(align(s[1], FILE_ALIGNMENT) for s in sections if s[4] & SCN_CNT_UNINITIALIZED_DATA),
        elf.entry + HEADERS, code[0][2], IMAGE_BASE, SECTION_ALIGNMENT, FILE_ALIGNMENT,
        6, 0, 0, 0, 6, 0, 0, align(last[2] + last[1], SECTION_ALIGNMENT), headers_size, 0,
        SUBSYSTEMS[subsystem], DLL_HIGH_ENTROPY_VA | DLL_DYNAMIC_BASE | DLL_NX_COMPAT,
        0x100000, 0x1000, 0x100000, 0x1000, 0, DIRECTORIES)
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    coff = struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, OPTIONAL_HEADER_SIZE,
                       FILE_EXECUTABLE_IMAGE | FILE_LARGE_ADDRESS_AWARE)
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", PE_OFFSET)
    header = dos + b"PE\0\0" + coff + optional + table
    return header + bytes(headers_size - len(header)) + body


def main(argv):
    if len(argv) != 5 or argv[3] not in ARCHES or argv[4] not in SUBSYSTEMS \
            or ARCHES[argv[3]].pe_machine not in ELF_MACHINES:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    source, target = argv[1], argv[2]
    partial = target + ".tmp"
    try:
        with open(source, "rb") as f:
            data = f.read()
        try:
            image = convert(data, ARCHES[argv[3]].pe_machine, argv[4])
        except struct.error:
            raise Refused("the ELF is cut short or malformed")
        # Under another name until whole, so that no half-written image is left.
        with open(partial, "wb") as f:
            f.write(image)
        os.replace(partial, target)
    except OSError as error:
        print("elf-to-pe.py: %s: %s" % (error.filename, error.strerror), file=sys.stderr)
        return 1
    except Refused as error:
        print("elf-to-pe.py: %s: %s" % (source, error), file=sys.stderr)
        return 1
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
