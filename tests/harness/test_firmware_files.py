"""What is read off a user's firmware file before anything boots: whether
it is whole, which architecture its code is for, whether it needs SMM,
and so the machine it is booted on. Debian's builds are the cases that
matter; small flash images built here show each rule alone."""

import dataclasses
import lzma
import os
import shutil
import struct
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))

from harness.arches import ARCHES, SMM_MACHINE, with_firmware  # noqa: E402
from harness.cli.check import firmware_for  # noqa: E402
from harness.cli.common import UsageError  # noqa: E402
from harness.errors import NoVerdict  # noqa: E402
from harness.families.uefi import check_file, needs_smm  # noqa: E402

OVMF = "/usr/share/OVMF/"
# Debian's builds: the architecture of their code, and whether they need SMM.
DEBIAN = {
    OVMF + "OVMF_CODE_4M.fd": ("x64", False),
    OVMF + "OVMF_CODE_4M.secboot.fd": ("x64", True),
    OVMF + "OVMF_CODE_4M.snakeoil.fd": ("x64", True),
    OVMF + "OVMF_CODE_4M.ms.fd": ("x64", True),
    OVMF + "OVMF32_CODE_4M.secboot.fd": ("ia32", True),
    "/usr/share/AAVMF/AAVMF_CODE.fd": ("aa64", False),
}
I386, AMD64 = 0x14C, 0x8664
# EFI_FV_FILETYPE_* and EFI_SECTION_* (PI specification, volume 3)
SECURITY_CORE, DXE_CORE, DRIVER, MM = 0x03, 0x05, 0x07, 0x0A
GUID_DEFINED, PE32, FIRMWARE_VOLUME_IMAGE = 0x02, 0x10, 0x17
LZMA = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf")
OTHER_COMPRESSION = uuid.uuid4()


def section(kind, body):
    return (len(body) + 4).to_bytes(3, "little") + bytes([kind]) + body


def pe32(machine):
    """A PE32 section: an MS-DOS stub pointing at the PE header."""
    stub = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    return section(PE32, stub + b"PE\0\0" + struct.pack("<H", machine) + bytes(18))


def guided(guid, sections, required=True):
    """A GUID-defined section; LZMA ones hold their sections compressed."""
    data = b"".join(_aligned(s, 4) for s in sections)
    if guid == LZMA:
        data = lzma.compress(data, format=lzma.FORMAT_ALONE)
    return section(GUID_DEFINED, guid.bytes_le + struct.pack("<HH", 24, 1 if required else 0) + data)


def ffs(file_type, *sections):
    body = b"".join(_aligned(s, 4) for s in sections)
    return uuid.uuid4().bytes_le + bytes(2) + bytes([file_type, 0]) + (len(body) + 24).to_bytes(3, "little") \
        + b"\xf8" + body


def volume(*files, length=0x2000):
    """An EFI_FIRMWARE_VOLUME_HEADER (72 bytes, with its block map) and its
    files, erased (0xFF) to length."""
    header = bytes(16) + uuid.uuid4().bytes_le + struct.pack("<Q", length) + b"_FVH" + struct.pack(
        "<IHHHBB", 0x800, 72, 0, 0, 0, 2) + struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0)
    body = header + b"".join(_aligned(f, 8) for f in files)
    return body + b"\xff" * (length - len(body))


def _aligned(data, boundary):
    return data + b"\xff" * (-len(data) % boundary)


# Flash images as Debian's are laid out: SEC as IA32 code, the DXE phase in
# a volume inside a compressed section.
def x86_flash(dxe_machine, compression=LZMA, more=()):
    dxe = volume(ffs(DXE_CORE, pe32(dxe_machine)), *more, length=0x1000)
    return volume(ffs(0x0B, guided(compression, [section(FIRMWARE_VOLUME_IMAGE, dxe)])),
                  ffs(SECURITY_CORE, pe32(I386)), length=0x3000)


class Files(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="grayramp-firmware-files-")
        self.addCleanup(shutil.rmtree, self.directory)

    def write(self, name, data):
        path = os.path.join(self.directory, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def debian(self, path):
        if not os.path.exists(path):
            self.skipTest("%s is not installed" % path)
        return path

    def copy(self, path):
        """A build of one's own: Debian's, but not at the table's path."""
        return shutil.copy(self.debian(path), self.directory)


class Truncated(Files):
    def test_a_volume_that_runs_past_the_end_is_refused(self):
        flash = volume(length=0x3000) + volume(length=0x2000)
        cases = {
            # name: (the file, what it is said to hold; None: it fits)
            "whole": (flash, None),
            "cut in the first volume": (flash[:0x2000], "a firmware volume of 12288 bytes at offset 0, but the "
                                                        "file ends at 8192: is it truncated?"),
            "cut in the last volume": (flash[:0x4000], "a firmware volume of 8192 bytes at offset 12288, but "
                                                       "the file ends at 16384: is it truncated?"),
            "a byte short": (flash[:-1], "a firmware volume of 8192 bytes at offset 12288, but the file ends at "
                                         "20479: is it truncated?"),
        }
        for label, (data, expected) in cases.items():
            with self.subTest(label):
                path = self.write("flash.fd", data)
                if expected is None:
                    self.assertEqual(check_file(path, ARCHES["x64"]), len(data))
                    continue
                with self.assertRaises(NoVerdict) as caught:
                    check_file(path, ARCHES["x64"])
                self.assertEqual(caught.exception.kind, "firmware-file")
                self.assertEqual(str(caught.exception), "FIRMWARE %s holds %s" % (path, expected))

    def test_the_first_mebibyte_of_debians_build(self):
        with open(self.debian(OVMF + "OVMF_CODE_4M.fd"), "rb") as f:
            path = self.write("head.fd", f.read(1 << 20))
        with self.assertRaises(NoVerdict) as caught:
            check_file(path, ARCHES["x64"])
        self.assertRegex(str(caught.exception), r"^FIRMWARE %s holds a firmware volume of \d+ bytes at offset 0, "
                         r"but the file ends at 1048576: is it truncated\?$" % path)


class Architecture(Files):
    def assert_refused(self, path, arch, expected):
        with self.assertRaises(NoVerdict) as caught:
            check_file(path, ARCHES[arch])
        self.assertEqual(caught.exception.kind, "firmware-file")
        self.assertEqual(str(caught.exception), "FIRMWARE %s holds %s" % (path, expected))

    def test_debians_builds_fit_their_own_architecture_only(self):
        for path, (arch, _) in DEBIAN.items():
            for other in ARCHES:
                with self.subTest(path=path, arch=other):
                    self.debian(path)
                    if other == arch:
                        self.assertEqual(check_file(path, ARCHES[other]), os.path.getsize(path))
                    else:
                        self.assert_refused(path, other, "%s code, not %s: use --arch %s (ARCH=%s), or a "
                                            "firmware built for %s" % (arch, other, arch, arch, other))

    def test_the_dxe_phase_tells_the_architecture_and_sec_the_family(self):
        cases = {
            # name: (flash, {arch: what it is refused as, None if it is taken})
            "X64 DXE behind LZMA": (x86_flash(AMD64), {"x64": None, "ia32": "x64 code, not ia32"}),
            "IA32 DXE behind LZMA": (x86_flash(I386), {"ia32": None, "x64": "ia32 code, not x64"}),
            # What the file cannot show is left to the boot, which says so if the firmware keeps silent.
            "DXE behind another compression": (x86_flash(AMD64, OTHER_COMPRESSION),
                                               {"x64": None, "ia32": None,
                                                "aa64": "x86 code, not aa64: use --arch ia32 (ARCH=ia32) or "
                                                        "--arch x64 (ARCH=x64), or a firmware built for aa64"}),
            "DXE in a section that needs no processing": (
                volume(ffs(DRIVER, guided(OTHER_COMPRESSION, [pe32(AMD64)], required=False)), length=0x1000),
                {"x64": None, "ia32": "x64 code, not ia32"}),
            "no image at all": (volume(length=0x1000), {"x64": None, "ia32": None, "aa64": None}),
        }
        for label, (data, arches) in cases.items():
            path = self.write("flash.fd", data)
            for arch, refused in arches.items():
                with self.subTest(label, arch=arch):
                    if refused is None:
                        self.assertEqual(check_file(path, ARCHES[arch]), len(data))
                    else:
                        with self.assertRaises(NoVerdict) as caught:
                            check_file(path, ARCHES[arch])
                        self.assertIn(" holds %s" % refused, str(caught.exception))


class Smm(Files):
    def test_debians_builds(self):
        for path, (_, smm) in DEBIAN.items():
            with self.subTest(path):
                self.assertIs(needs_smm(self.debian(path)), smm)

    def test_mm_modules_in_the_dxe_phase(self):
        cases = {
            "an MM driver": (x86_flash(AMD64, LZMA, [ffs(MM, pe32(AMD64))]), True),
            "DXE drivers only": (x86_flash(AMD64, LZMA, [ffs(DRIVER, pe32(AMD64))]), False),
            "the DXE phase unread": (x86_flash(AMD64, OTHER_COMPRESSION, [ffs(MM, pe32(AMD64))]), None),
        }
        for label, (data, smm) in cases.items():
            with self.subTest(label):
                self.assertIs(needs_smm(self.write("flash.fd", data)), smm)


class Machines(Files):
    """The machine a build of one's own boots on, and the accelerator's why."""

    def booted(self, arch, path, smm="auto"):
        firmware = firmware_for(ARCHES[arch], path, smm)
        self.assertTrue(firmware.own)
        return with_firmware(ARCHES[arch], firmware)

    def test_with_smm_where_it_needs_it(self):
        unread = self.write("UNREAD.fd", x86_flash(AMD64, OTHER_COMPRESSION))
        cases = {
            # name: (arch, build, --smm, with SMM, words of the accelerator's why; None: the probe's)
            "no SMM modules": ("x64", OVMF + "OVMF_CODE_4M.fd", "auto", False, None),
            "SMM modules": ("x64", OVMF + "OVMF_CODE_4M.secboot.fd", "auto", True,
                            "OVMF_CODE_4M.secboot.fd holds SMM modules, so it runs with SMM"),
            "IA32 SMM modules": ("ia32", OVMF + "OVMF32_CODE_4M.secboot.fd", "auto", True,
                                 "OVMF32_CODE_4M.secboot.fd holds SMM modules"),
            "cannot tell": ("x64", unread, "auto", True, "whether UNREAD.fd needs SMM cannot be read off it"),
            "--smm no": ("x64", OVMF + "OVMF_CODE_4M.secboot.fd", "no", False, None),
            "--smm yes": ("x64", OVMF + "OVMF_CODE_4M.fd", "yes", True, "--smm yes, so it runs with SMM"),
            "AArch64": ("aa64", "/usr/share/AAVMF/AAVMF_CODE.fd", "auto", False, "emulated"),
        }
        for label, (arch, path, smm, with_smm, why) in cases.items():
            with self.subTest(label):
                machine = self.booted(arch, path if path == unread else self.copy(path), smm)
                self.assertEqual(machine.machine == SMM_MACHINE, with_smm, machine.machine)
                if why is None:  # KVM where the probe allows it
                    self.assertTrue(machine.kvm)
                    self.assertEqual(machine.machine, ARCHES[arch].machine)
                else:
                    self.assertFalse(machine.kvm)
                    self.assertIn(why, machine.tcg_only)

    def test_an_smm_that_cannot_be_had(self):
        cases = {
            "--smm no on ia32": ("ia32", OVMF + "OVMF32_CODE_4M.secboot.fd", "no", NoVerdict,
                                 "--smm no (SMM=no): every ia32 machine here has SMM"),
            "--smm yes on aa64": ("aa64", "/usr/share/AAVMF/AAVMF_CODE.fd", "yes", NoVerdict,
                                  "--smm yes (SMM=yes): no aa64 machine here has SMM"),
            "--smm maybe": ("x64", OVMF + "OVMF_CODE_4M.fd", "maybe", UsageError, "--smm maybe is unknown"),
            "--smm with Debian's build": ("x64", "", "yes", UsageError, "give --firmware (FIRMWARE=) too"),
        }
        for label, (arch, path, smm, error, expected) in cases.items():
            with self.subTest(label):
                with self.assertRaises(error) as caught:
                    firmware_for(ARCHES[arch], path and self.copy(path), smm)
                self.assertIn(expected, str(caught.exception))

    def test_debians_builds_by_their_path_keep_the_table_machine(self):
        table = ARCHES["x64"].secure_boot
        firmware = firmware_for(ARCHES["x64"], self.debian(OVMF + "OVMF_CODE_4M.snakeoil.fd"))
        self.assertEqual(dataclasses.replace(firmware, code=table.code), table)


if __name__ == "__main__":
    unittest.main()
