"""What is read off a user's files before anything boots: whether a
firmware file is whole, code or a variable store, which architecture its
code (or a U-Boot build) is for, whether it needs SMM, and so the machine
it is booted on; whether a store fits beside the code; and whether an
image or driver is one for the architecture, of the right kind. Debian's
builds are the cases that matter; small files built here show each rule
alone. And the error that ends a boot on a firmware that printed nothing."""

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

from harness.arches import ARCHES, SMM_MACHINE, firmware_of, with_firmware  # noqa: E402
from harness.cli.check import firmware_for  # noqa: E402
from harness.cli.common import UsageError  # noqa: E402
from harness.errors import FirmwareError, NoVerdict  # noqa: E402
from harness.families import uboot, uefi  # noqa: E402
from harness.families.files import check_image  # noqa: E402
from harness.families.uefi import check_file, check_vars, needs_smm  # noqa: E402
from harness.session import Plan  # noqa: E402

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
NV_STORE = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")  # EFI_SYSTEM_NV_DATA_FV_GUID
REPO = os.path.dirname(os.path.dirname(HERE))
BUILT = os.path.join(REPO, "build")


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


def volume(*files, length=0x2000, file_system=None):
    """An EFI_FIRMWARE_VOLUME_HEADER (72 bytes, with its block map) and its
    files, erased (0xFF) to length; file_system: its FileSystemGuid."""
    header = bytes(16) + (file_system or uuid.uuid4()).bytes_le + struct.pack("<Q", length) + b"_FVH" + struct.pack(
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


def store(length):
    """A variable store as Debian's templates are: one NV volume, the rest erased."""
    return volume(length=0x1000, file_system=NV_STORE) + b"\xff" * (length - 0x1000)


class Kinds(Files):
    """A variable store given as the firmware, and firmware code given as
    the store, or a store of a size the flash cannot hold beside the code."""

    def test_a_flash_of_nv_store_volumes_only_is_no_firmware(self):
        cases = {
            # name: (flash, refused)
            "one NV store": (store(0x2000), True),
            "two NV stores": (store(0x1000) + store(0x1000), True),
            # OVMF.fd's layout: the store, then the code.
            "a store and code": (store(0x1000) + x86_flash(AMD64), False),
            "code alone": (x86_flash(AMD64), False),
        }
        for label, (data, refused) in cases.items():
            with self.subTest(label):
                path = self.write("flash.fd", data)
                if not refused:
                    self.assertEqual(check_file(path, ARCHES["x64"]), len(data))
                    continue
                with self.assertRaises(NoVerdict) as caught:
                    check_file(path, ARCHES["x64"])
                self.assertEqual(caught.exception.kind, "firmware-file")
                self.assertEqual(str(caught.exception), "FIRMWARE %s is a variable store (its only firmware volume "
                                 "is the NV store), not firmware code: give it as --vars (VARS=), and the "
                                 "firmware's code image as --firmware" % path)

    def test_debians_store_given_as_firmware_is_refused_before_booting(self):
        path = self.debian(OVMF + "OVMF_VARS_4M.fd")
        with self.assertRaises(NoVerdict) as caught:
            firmware_for(ARCHES["x64"], path)
        self.assertIn("is a variable store", str(caught.exception))

    def test_the_store_beside_the_code(self):
        code_3k = self.write("CODE.fd", x86_flash(AMD64))  # 12 KiB: a 16 KiB flash leaves 4 KiB for the store
        code_4k = self.write("CODE4K.fd", volume(length=0x4000))  # a power of two: the store's size cannot be told
        cases = {
            # name: (store, code, flash bank, the refusal's words; None: taken)
            "a store that fills the flash": (store(0x1000), code_3k, 0, None),
            "a blank one that does": (b"\xff" * 0x1000, code_3k, 0, None),
            "a store too large": (store(0x2000), code_3k, 0,
                                  "is 8192 bytes, but CODE.fd needs a store of 4096 bytes beside it: give the "
                                  "store made for that build, or no --vars (VARS=) for a blank one"),
            "a blank one too small": (b"\0" * 0x800, code_3k, 0, "is 2048 bytes, but CODE.fd needs a store of 4096"),
            "a bank of its own": (store(0x3000), code_3k, 0x3000, None),
            "a bank of another size": (store(0x1000), code_3k, 0x3000, "is 4096 bytes, but CODE.fd needs a store of 12288"),
            "code of a power of two": (store(0x3000), code_4k, 0, None),
            "code as the store": (x86_flash(AMD64), code_4k, 0,
                                  "is firmware code (its firmware volumes hold files, no variable store): give it "
                                  "as --firmware (FIRMWARE=), and its variable store as --vars"),
            "neither": (b"variables" * 100, code_4k, 0, "is neither a variable store nor blank"),
        }
        for label, (data, code, bank, refused) in cases.items():
            with self.subTest(label):
                path = self.write("VARS.fd", data)
                if refused is None:
                    self.assertEqual(check_vars(path, code, bank), len(data))
                    continue
                with self.assertRaises(NoVerdict) as caught:
                    check_vars(path, code, bank)
                self.assertEqual(caught.exception.kind, "firmware-file")
                self.assertIn("VARS %s %s" % (path, refused), str(caught.exception))

    def test_debians_stores_beside_debians_code(self):
        code = self.debian(OVMF + "OVMF_CODE_4M.fd")
        cases = {
            OVMF + "OVMF_VARS_4M.fd": None,
            OVMF + "OVMF_VARS_4M.snakeoil.fd": None,
            OVMF + "OVMF_VARS.fd": "is 131072 bytes, but OVMF_CODE_4M.fd needs a store of 540672 bytes",
            OVMF + "OVMF_CODE_4M.fd": "is firmware code",
            "/usr/share/AAVMF/AAVMF_VARS.fd": "is 67108864 bytes",
        }
        for path, refused in cases.items():
            with self.subTest(path):
                self.debian(path)
                if refused is None:
                    self.assertEqual(check_vars(path, code, 0), os.path.getsize(path))
                    continue
                with self.assertRaises(NoVerdict) as caught:
                    check_vars(path, code, 0)
                self.assertIn(refused, str(caught.exception))
        aavmf = self.debian("/usr/share/AAVMF/AAVMF_CODE.fd")
        bank = ARCHES["aa64"].default_firmware.flash_bank
        self.assertEqual(check_vars(self.debian("/usr/share/AAVMF/AAVMF_VARS.fd"), aavmf, bank), bank)
        with self.assertRaises(NoVerdict):
            check_vars(OVMF + "OVMF_VARS_4M.fd", aavmf, bank)

    def test_the_plan_is_refused_for_its_store(self):
        code = self.debian(OVMF + "OVMF_CODE_4M.fd")
        plan = Plan(ARCHES["x64"], self.write("GrayRamp.efi", pe(AMD64)), vars=code)
        with self.assertRaises(NoVerdict) as caught:
            uefi.check_plan(plan)
        self.assertIn("VARS %s is firmware code" % code, str(caught.exception))


def u_boot(*boot_files):
    """A U-Boot build's bytes as far as they tell its architecture: its
    version string, and the removable-media boot files its script names."""
    return b"\0U-Boot 2023.01 (x)\0" + b"".join(b"load virtio 0:1 ${kernel_addr_r} efi/boot/%s;\0" % f
                                                 for f in boot_files) + bytes(64)


class UBootArchitecture(Files):
    def test_the_boot_file_it_starts_tells_its_architecture(self):
        cases = {
            # name: (build, {arch: the refusal's words, None if it is taken})
            "IA32's": (u_boot(b"bootia32.efi"), {
                "ia32": None,
                "aa64": "is a U-Boot build for ia32 (it starts \\EFI\\BOOT\\BOOTIA32.EFI), not aa64: use --arch "
                        "ia32 (ARCH=ia32), or a U-Boot built for aa64",
                "x64": "is a U-Boot build for ia32"}),
            "in capitals": (u_boot(b"BOOTAA64.EFI"), {"aa64": None, "riscv64": "is a U-Boot build for aa64"}),
            "RISC-V's": (u_boot(b"bootriscv64.efi"), {"riscv64": None, "arm": "is a U-Boot build for riscv64"}),
            "naming none": (u_boot(), {"ia32": None, "aa64": None}),
        }
        for label, (data, arches) in cases.items():
            path = self.write("u-boot.bin", data)
            for arch, refused in arches.items():
                with self.subTest(label, arch=arch):
                    if refused is None:
                        self.assertEqual(uboot.check_file(path, ARCHES[arch]), len(data))
                        continue
                    with self.assertRaises(NoVerdict) as caught:
                        uboot.check_file(path, ARCHES[arch])
                    self.assertEqual(caught.exception.kind, "firmware-file")
                    self.assertIn("FIRMWARE %s %s" % (path, refused), str(caught.exception))

    def test_debians_builds_fit_their_own_architecture_only(self):
        for name, arch in ARCHES.items():
            path = firmware_of(arch, "uboot").code
            for other in ARCHES:
                with self.subTest(path=path, arch=other):
                    self.debian(path)
                    if other == name:
                        self.assertIs(firmware_for(ARCHES[other], path).family, "uboot")
                        continue
                    with self.assertRaises(NoVerdict) as caught:
                        firmware_for(ARCHES[other], path)  # as --firmware, by its path
                    self.assertIn("is a U-Boot build for %s (it starts \\EFI\\BOOT\\%s), not %s" % (
                        name, arch.boot_file, other), str(caught.exception))


SUBSYSTEM_APPLICATION, SUBSYSTEM_BOOT_DRIVER, SUBSYSTEM_RUNTIME_DRIVER = 10, 11, 12


def pe(machine, subsystem=SUBSYSTEM_APPLICATION):
    """A PE32+ image's headers: an MS-DOS stub pointing at the COFF header,
    and an optional header with its Subsystem at 68."""
    coff = struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 240, 0x22)
    optional = struct.pack("<H", 0x20B) + bytes(66) + struct.pack("<H", subsystem) + bytes(240 - 70)
    return b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + coff + optional


class Images(Files):
    """--image and every --driver, read before anything boots."""

    def test_machine_and_subsystem(self):
        cases = {
            # name: (file, as a driver, arch, the refusal's words; None: taken)
            "an application": (pe(I386), False, "ia32", None),
            "a boot service driver": (pe(I386, SUBSYSTEM_BOOT_DRIVER), True, "ia32", None),
            "a runtime driver": (pe(AMD64, SUBSYSTEM_RUNTIME_DRIVER), True, "x64", None),
            "text": (b"# GrayRamp\n\nA tiny UEFI application.\n", True, "x64",
                     "it is no EFI image (no MZ/PE header): give a UEFI driver built for x64"),
            "an MS-DOS stub alone": (pe(AMD64)[:0x40], False, "x64",
                                     "it is no EFI image (no MZ/PE header): give an EFI application built for x64"),
            "another architecture's application": (
                pe(AMD64), False, "ia32", "it is built for x64 (PE machine 0x8664), not ia32 (0x14C): use --arch x64 "
                                          "(ARCH=x64), or an EFI application built for ia32"),
            "another architecture's driver": (pe(0xAA64, SUBSYSTEM_BOOT_DRIVER), True, "x64",
                                              "it is built for aa64 (PE machine 0xAA64), not x64 (0x8664)"),
            "a machine of no architecture here": (pe(0x1C4), False, "arm",
                                                  "it is built for another machine (PE machine 0x1C4), not arm "
                                                  "(0x1C2): give an EFI application built for arm"),
            "an application as a driver": (pe(I386), True, "ia32",
                                           "it is an EFI application (PE subsystem 10), not a driver (11 or 12): "
                                           "start it as --image, or give a UEFI driver"),
            "a driver as the image": (pe(I386, SUBSYSTEM_BOOT_DRIVER), False, "ia32",
                                      "it is an EFI boot service driver (PE subsystem 11), not an application (10): "
                                      "load it with --driver (DRIVER=), and give an application as --image"),
            "a runtime driver as the image": (pe(I386, SUBSYSTEM_RUNTIME_DRIVER), False, "ia32",
                                              "it is an EFI runtime driver (PE subsystem 12)"),
        }
        for label, (data, driver, arch, refused) in cases.items():
            with self.subTest(label):
                path = self.write("image.efi", data)
                if refused is None:
                    check_image(path, ARCHES[arch], "DRIVER", driver)
                    continue
                with self.assertRaises(NoVerdict) as caught:
                    check_image(path, ARCHES[arch], "DRIVER", driver)
                self.assertEqual(caught.exception.kind, "image-file")
                self.assertIn("DRIVER %s: %s" % (path, refused), str(caught.exception))

    def test_the_images_make_builds(self):
        images = os.path.join(BUILT, "x64")
        if not os.path.exists(os.path.join(images, "fixtures", "NoDraw.efi")):
            self.skipTest("make has not built the x64 images")
        application, driver = os.path.join(images, "GrayRamp.efi"), os.path.join(images, "fixtures", "NoDraw.efi")
        check_image(application, ARCHES["x64"], "--image")
        check_image(driver, ARCHES["x64"], "DRIVER", driver=True)
        for path, as_driver, arch, refused in ((application, False, "ia32", "it is built for x64"),
                                               (application, True, "x64", "it is an EFI application"),
                                               (driver, False, "x64", "it is an EFI boot service driver")):
            with self.subTest(path=path, driver=as_driver, arch=arch), self.assertRaises(NoVerdict) as caught:
                check_image(path, ARCHES[arch], "DRIVER", as_driver)
            self.assertIn(refused, str(caught.exception))

    def test_each_familys_plan_checks_its_image_and_drivers(self):
        image, driver = self.write("GrayRamp.efi", pe(AMD64)), self.write("driver.efi", pe(AMD64, SUBSYSTEM_BOOT_DRIVER))
        x64 = ARCHES["x64"]
        cases = {
            # name: (family, plan, the refusal's words; None: taken)
            "the Shell's": (uefi, Plan(x64, image, drivers=(driver,)), None),
            "a driver as the image": (uefi, Plan(x64, driver), "--image %s: it is an EFI boot service driver" % driver),
            "the image as a driver": (uefi, Plan(x64, image, drivers=(driver, image)),
                                      "DRIVER %s: it is an EFI application" % image),
            "U-Boot's": (uboot, Plan(x64, image, firmware=firmware_of(x64, "uboot"), boot="loader"), None),
            "U-Boot's, another architecture's image": (
                uboot, Plan(ARCHES["ia32"], image, firmware=firmware_of(ARCHES["ia32"], "uboot"), boot="loader"),
                "--image %s: it is built for x64" % image),
        }
        for label, (family, plan, refused) in cases.items():
            with self.subTest(label):
                if refused is None:
                    family.check_plan(plan)
                    continue
                with self.assertRaises(NoVerdict) as caught:
                    family.check_plan(plan)
                self.assertIn(refused, str(caught.exception))


    def test_a_missing_file_is_told_to_build_only_where_make_builds_it(self):
        image, driver = self.write("GrayRamp.efi", pe(AMD64)), self.write("driver.efi", pe(AMD64, SUBSYSTEM_BOOT_DRIVER))
        x64, gone = ARCHES["x64"], os.path.join(self.directory, "Nope.efi")
        built = os.path.join(self.directory, "build", "x64", "GrayRamp.efi")
        fixture = os.path.join(self.directory, "build", "x64", "fixtures", "HalfFill.efi")
        uboot_firmware = firmware_of(x64, "uboot")
        cases = {
            # name: (family, plan, the refusal)
            "the user's driver": (uefi, Plan(x64, image, drivers=(gone,)),
                                  "DRIVER %s does not exist: give the path to a built .efi" % gone),
            "the user's image": (uefi, Plan(x64, gone, drivers=(driver,)),
                                 "--image %s does not exist: give the path to a built .efi" % gone),
            "U-Boot, the user's image": (uboot, Plan(x64, gone, firmware=uboot_firmware, boot="loader"),
                                         "--image %s does not exist: give the path to a built .efi" % gone),
            "make's image": (uefi, Plan(x64, built), "no %s: build it first (make)" % built),
            "make's fixture as a driver": (uefi, Plan(x64, image, drivers=(fixture,)),
                                           "no %s: build it first (make)" % fixture),
            "U-Boot, make's image": (uboot, Plan(x64, built, firmware=uboot_firmware, boot="loader"),
                                     "no %s: build it first (make)" % built),
        }
        for label, (family, plan, refused) in cases.items():
            with self.subTest(label), self.assertRaises(NoVerdict) as caught:
                family.check_plan(plan)
            self.assertEqual((str(caught.exception), caught.exception.kind), (refused, "missing"))


class SilentMachine:
    """A machine whose firmware printed console and no more: each wait times out."""

    def __init__(self, console=""):
        self.console, self.abort_on = console, {}

    def text(self, start=0, end=None):
        return self.console[start:end]

    def wait_for(self, needle, start=0, timeout=None, what=None, kind="hang"):
        raise FirmwareError("timed out waiting for %s (%.0f s)" % (what, timeout), kind)


class Silence(Files):
    """A boot that ends before the Shell or U-Boot's boot script says,
    where the firmware printed nothing, that it may be one for another
    architecture."""

    def test_the_error_that_ends_the_boot(self):
        ia32 = ARCHES["ia32"]
        uboot_plan = Plan(ia32, "GrayRamp.efi", firmware=firmware_of(ia32, "uboot"), boot="loader")
        follow = {"the Shell's": lambda machine: uefi._follow_shell(machine, Plan(ia32, "GrayRamp.efi"), None, [], None),
                  "U-Boot's": lambda machine: uboot._follow(machine, uboot_plan)}
        hint = "the firmware printed nothing on its console: is it a firmware for ia32?"
        for label, follower in follow.items():
            for console, hinted in (("", True), ("\x1b[2J", True), ("BdsDxe: loading Boot0001\r\n", False)):
                with self.subTest(label, console=console), self.assertRaises(FirmwareError) as caught:
                    follower(SilentMachine(console))
                said = str(caught.exception)
                self.assertEqual(said.startswith(hint), hinted, said)
                self.assertIn("timed out waiting for", said)
                self.assertIn(caught.exception.kind, ("no-shell", "uboot-script"))


if __name__ == "__main__":
    unittest.main()
