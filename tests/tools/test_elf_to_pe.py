"""tools/elf-to-pe.py on small RISC-V executables built here with the
build's compiler and linker: the PE32+ headers, one section per loadable
segment with its bytes and access, every relative relocation a DIR64 base
relocation holding its address at the image base, and a refusal, naming
it, of each relocation that cannot be one. The ELF is read here from its
section headers, the tool reads its dynamic section: two ways to the same
facts."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(REPO, "tools", "elf-to-pe.py")
# As the Makefile builds riscv64.
CFLAGS = ["--target=riscv64-unknown-elf", "-march=rv64imac", "-mabi=lp64", "-mcmodel=medany", "-mno-relax",
          "-fpie", "-ffreestanding", "-Os"]
LDFLAGS = ["-pie", "--no-dynamic-linker", "-z", "separate-loadable-segments", "-e", "Entry"]
HEADERS = 0x1000  # the page the tool puts before the ELF's first segment
IMAGE_BASE = 0x140000000
R_RISCV_RELATIVE = 3

# Pointers in data (relative relocations) and a zeroed array (a segment
# with no file bytes).
POINTERS = r"""
static const char message[] = "gray ramp";
const char *const table[] = {message, message + 1, message + 2};
char scratch[5000];
long Entry(long index) { scratch[index] = 1; return (long)table[index % 3]; }
"""
NO_POINTERS = "long Entry(long index) { return index + 1; }\n"
# Relocations no PE base relocation can stand for: an address of a symbol
# that is not in the image, and a call through the PLT.
UNDEFINED_DATA = "extern char elsewhere[];\nchar *pointer = elsewhere;\nlong Entry(void) { return (long)pointer; }\n"
UNDEFINED_CALL = "extern long far_away(void);\nlong Entry(void) { return far_away(); }\n"


def elf_facts(data):
    """(entry, [(flags, vaddr, bytes, memsz)] of the PT_LOADs, [(offset,
    type, addend)] of .rela.dyn), read from the program and section headers."""
    entry, phoff, shoff = struct.unpack_from("<QQQ", data, 24)
    phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", data, 54)
    segments = []
    for i in range(phnum):
        kind, flags, offset, vaddr, _, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if kind == 1:
            segments.append((flags, vaddr, data[offset:offset + filesz], memsz))
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = sections[shstrndx][4]
    relocations = []
    for name, _, _, _, offset, size, *_ in sections:
        if data[names + name:data.index(b"\0", names + name)] == b".rela.dyn":
            for position in range(offset, offset + size, 24):
                r_offset, info, addend = struct.unpack_from("<QQq", data, position)
                relocations.append((r_offset, info & 0xFFFFFFFF, addend))
    return entry, segments, relocations


def pe_facts(data):
    """The headers, sections and base relocations of a PE32+ image."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    machine, count, _, _, _, optional_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    facts = {"machine": machine, "characteristics": characteristics,
             "magic": struct.unpack_from("<H", data, optional)[0],
             "entry": struct.unpack_from("<I", data, optional + 16)[0],
             "image_base": struct.unpack_from("<Q", data, optional + 24)[0],
             "alignment": struct.unpack_from("<II", data, optional + 32),
             "image_size": struct.unpack_from("<I", data, optional + 56)[0],
             "subsystem": struct.unpack_from("<H", data, optional + 68)[0],
             "dll": struct.unpack_from("<H", data, optional + 70)[0],
             "relocation_directory": struct.unpack_from("<II", data, optional + 112 + 5 * 8)}
    facts["sections"] = []
    for i in range(count):
        name, vsize, rva, raw_size, raw, _, _, _, _, flags = struct.unpack_from(
            "<8sIIIIIIHHI", data, optional + optional_size + 40 * i)
        facts["sections"].append((name.rstrip(b"\0").decode(), vsize, rva, data[raw:raw + raw_size], flags))
    rva, size = facts["relocation_directory"]
    section = next(s for s in facts["sections"] if s[2] == rva)
    table, entries, position = section[3][:size], [], 0
    while position < size:
        page, block = struct.unpack_from("<II", table, position)
        for entry in struct.unpack_from("<%dH" % ((block - 8) // 2), table, position + 8):
            entries.append((entry >> 12, page + (entry & 0xFFF)))
        position += block
    facts["relocations"] = entries
    return facts


class ElfToPe(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory(prefix="grayramp-elf-to-pe-")
        self.addCleanup(directory.cleanup)
        self.dir = directory.name

    def build(self, source, *ldflags):
        """The ELF of source, linked as the Makefile links riscv64."""
        c, obj, elf = (os.path.join(self.dir, name) for name in ("fixture.c", "fixture.o", "fixture.elf"))
        with open(c, "w") as f:
            f.write(source)
        subprocess.run(["clang", *CFLAGS, "-c", c, "-o", obj], check=True, capture_output=True)
        subprocess.run(["ld.lld", *LDFLAGS, *ldflags, "-o", elf, obj], check=True, capture_output=True)
        return elf

    def convert(self, elf, subsystem="efi_application"):
        out = os.path.join(self.dir, "fixture.efi")
        done = subprocess.run([sys.executable, TOOL, elf, out, "riscv64", subsystem], capture_output=True,
                              text=True, timeout=60)
        return done, out

    def converted(self, source, subsystem="efi_application"):
        elf = self.build(source)
        done, out = self.convert(elf, subsystem)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(elf, "rb") as f, open(out, "rb") as g:
            return f.read(), pe_facts(g.read())

    def test_headers(self):
        for subsystem, number in (("efi_application", 10), ("efi_boot_service_driver", 11)):
            with self.subTest(subsystem):
                elf, pe = self.converted(POINTERS, subsystem)
                entry, segments, _ = elf_facts(elf)
                self.assertEqual((pe["machine"], pe["magic"], pe["subsystem"]), (0x5064, 0x20B, number))
                self.assertEqual(pe["entry"], entry + HEADERS)
                code = [s for s in pe["sections"] if s[4] & 0x20000000]
                self.assertTrue(any(rva <= pe["entry"] < rva + vsize for _, vsize, rva, _, _ in code))
                self.assertEqual(pe["alignment"], (4096, 512))
                self.assertFalse(pe["characteristics"] & 0x0001, "relocations stripped")
                self.assertEqual(pe["dll"] & 0x0140, 0x0140, "DYNAMIC_BASE and NX_COMPAT")
                last = max(rva + vsize for _, vsize, rva, _, _ in pe["sections"])
                self.assertEqual(pe["image_size"], (last + 4095) // 4096 * 4096)

    def test_each_segment_is_a_section_with_its_access(self):
        elf, pe = self.converted(POINTERS)
        _, segments, relocations = elf_facts(elf)
        sections = {rva: (vsize, raw, flags) for _, vsize, rva, raw, flags in pe["sections"]}
        relocated = {offset for offset, _, _ in relocations}
        for flags, vaddr, content, memsz in segments:
            with self.subTest(vaddr=hex(vaddr)):
                vsize, raw, characteristics = sections[vaddr + HEADERS]
                self.assertEqual(vsize, memsz)
                # Its bytes, the relocated words apart, then the file's padding.
                same = bytearray(raw[:len(content)])
                for offset in relocated:
                    if vaddr <= offset < vaddr + len(content):
                        same[offset - vaddr:offset - vaddr + 8] = content[offset - vaddr:offset - vaddr + 8]
                self.assertEqual(bytes(same), content)
                self.assertEqual(raw[len(content):], bytes(len(raw) - len(content)))
                access = (bool(characteristics & 0x20000000), bool(characteristics & 0x80000000))
                self.assertEqual(access, (bool(flags & 1), bool(flags & 2)), "execute, write")
        self.assertIn(True, [memsz > len(content) for _, _, content, memsz in segments], "no zeroed segment")

    def test_relative_relocations_are_dir64_base_relocations(self):
        elf, pe = self.converted(POINTERS)
        _, _, relocations = elf_facts(elf)
        self.assertGreaterEqual(len(relocations), 3)  # the table's three pointers, at least
        self.assertEqual({kind for _, kind, _ in relocations}, {R_RISCV_RELATIVE})
        self.assertEqual(sorted(a for kind, a in pe["relocations"] if kind != 0),
                         sorted(offset + HEADERS for offset, _, _ in relocations))
        self.assertEqual({kind for kind, _ in pe["relocations"]} - {0}, {10}, "DIR64 (and ABSOLUTE padding)")
        for offset, _, addend in relocations:
            rva = offset + HEADERS
            _, _, start, raw, _ = next(s for s in pe["sections"] if s[2] <= rva < s[2] + s[1])
            value = struct.unpack_from("<Q", raw, rva - start)[0]
            self.assertEqual(value, pe["image_base"] + addend + HEADERS, "the word at 0x%x" % rva)

    def test_nothing_to_relocate_is_an_empty_table(self):
        elf, pe = self.converted(NO_POINTERS)
        self.assertEqual(elf_facts(elf)[2], [])
        self.assertEqual(pe["relocations"], [])
        self.assertEqual(pe["relocation_directory"][1], 8, "one block, with no entries")

    def test_relocations_it_cannot_translate_are_refused(self):
        cases = {
            "a symbol's address": (UNDEFINED_DATA, "R_RISCV_64 against elsewhere"),
            "a PLT slot": (UNDEFINED_CALL, "R_RISCV_JUMP_SLOT against far_away"),
        }
        for case, (source, said) in cases.items():
            with self.subTest(case):
                elf = self.build(source, "--unresolved-symbols=ignore-all")
                done, out = self.convert(elf)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(said, done.stderr)
                self.assertIn("cannot be a PE base relocation", done.stderr)
                self.assertFalse(os.path.exists(out), "an image was written")

    def test_an_executable_that_is_not_position_independent_is_refused(self):
        elf = self.build(NO_POINTERS, "--no-pie")
        done, out = self.convert(elf)
        self.assertEqual(done.returncode, 1)
        self.assertIn("not position-independent", done.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
