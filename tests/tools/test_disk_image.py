"""tools/make-disk-image and `make image`: the USB stick is a GPT disk
whose one partition is an EFI System Partition with a FAT32 file system
holding, for each architecture, its boot file and \\GrayRamp\\ARCH\\GrayRamp.efi;
it is the same to the byte on every build, and making it says in one line
what is on it.

The GPT is read here directly, not through sfdisk, which made it.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)

from harness.arches import ARCHES  # noqa: E402
from tests.jobs import interrupted_once_started  # noqa: E402

MAKE_DISK_IMAGE = os.path.join(REPO, "tools", "make-disk-image")
ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
SECTOR = 512
# (architecture, boot file) as the tool is given them; the Makefile's come
# from harness/arches.py.
ALL = [("ia32", "BOOTIA32.EFI"), ("x64", "BOOTX64.EFI"), ("aa64", "BOOTAA64.EFI")]
SUMMARY = "%s: %s (34 MiB GPT, one EFI System Partition)\n"


def content(arch):
    """Stands in for arch's EFI image, different for each: the tool copies
    it without looking inside."""
    return arch.encode() + bytes(range(256)) * 14 + b"end"


def gpt(disk):
    """The header fields and non-empty entries of a GPT, checked as a
    firmware would: signatures and CRCs of both copies."""
    def header(lba):
        raw = disk[lba * SECTOR:(lba + 1) * SECTOR]
        (signature, _, size, crc, _, current, backup, first_usable, last_usable, disk_guid,
         entries_lba, count, entry_size, entries_crc) = struct.unpack_from("<8sIIIIQQQQ16sQIII", raw)
        if signature != b"EFI PART":
            raise AssertionError("no GPT header at LBA %d" % lba)
        if zlib.crc32(raw[:16] + b"\0\0\0\0" + raw[20:size]) != crc:
            raise AssertionError("GPT header CRC wrong at LBA %d" % lba)
        if current != lba:
            raise AssertionError("GPT header at LBA %d says it is at %d" % (lba, current))
        entries = disk[entries_lba * SECTOR:entries_lba * SECTOR + count * entry_size]
        if zlib.crc32(entries) != entries_crc:
            raise AssertionError("GPT entries CRC wrong for the header at LBA %d" % lba)
        partitions = []
        for i in range(count):
            entry = entries[i * entry_size:(i + 1) * entry_size]
            type_guid, unique_guid, first, last = struct.unpack_from("<16s16sQQ", entry)
            if type_guid != bytes(16):
                partitions.append(dict(type=uuid.UUID(bytes_le=type_guid), guid=uuid.UUID(bytes_le=unique_guid),
                                       first=first, last=last))
        return dict(backup=backup, first_usable=first_usable, last_usable=last_usable,
                    disk_guid=uuid.UUID(bytes_le=disk_guid), partitions=partitions)

    primary = header(1)
    backup = header(primary["backup"])
    return primary, backup


def volume(stick):
    """The stick's FAT volume as mtools names it."""
    with open(stick, "rb") as f:
        [esp] = gpt(f.read())[0]["partitions"]
    return "%s@@%d" % (stick, esp["first"] * SECTOR)


def mdir(stick, *options):
    return subprocess.run(["mdir", "-i", volume(stick), "-/", *options, "::"], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def expected_files(arches):
    """{path on the stick: architecture} for a stick of arches."""
    files = {}
    for arch, boot in arches:
        files["EFI/BOOT/" + boot] = arch
        files["GrayRamp/%s/GrayRamp.efi" % arch] = arch
    return files


class StickImage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="grayramp-stick-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.efi = {}
        for arch, _ in ALL:
            self.efi[arch] = os.path.join(self.dir, arch, "GrayRamp.efi")
            os.makedirs(os.path.dirname(self.efi[arch]))
            with open(self.efi[arch], "wb") as f:
                f.write(content(arch))

    def run_tool(self, out, *arguments, env=None, **popen):
        return subprocess.run([MAKE_DISK_IMAGE, out, *arguments], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60, env=env, **popen)

    def build(self, name="stick.img", arches=ALL, efi=None, env=None):
        out = os.path.join(self.dir, name)
        arguments = [word for arch, boot in arches for word in (arch, boot, (efi or self.efi)[arch])]
        done = self.run_tool(out, *arguments, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, SUMMARY % (out, " ".join(boot for _, boot in arches)))
        with open(out, "rb") as f:
            return out, f.read()

    def assert_files(self, stick, arches, image_of):
        """The stick holds exactly the files of arches, each a copy of
        image_of[its architecture]."""
        listing = mdir(stick, "-b").split()
        directories = {"::/EFI/", "::/EFI/BOOT/", "::/GrayRamp/"} | {"::/GrayRamp/%s/" % a for a, _ in arches}
        files = expected_files(arches)
        self.assertEqual(sorted(listing), sorted(directories | {"::/" + path for path in files}))
        for path, arch in files.items():
            with self.subTest(path):
                copy = os.path.join(self.dir, "copy")
                subprocess.run(["mcopy", "-n", "-i", volume(stick), "::/" + path, copy], check=True,
                               capture_output=True, timeout=60)
                with open(copy, "rb") as f, open(image_of[arch], "rb") as image:
                    self.assertTrue(f.read() == image.read(), "%s is not the %s image" % (path, arch))

    def test_one_efi_system_partition_with_fat32_inside_the_disk(self):
        _, disk = self.build()
        self.assertEqual(disk[510:512], b"\x55\xaa", "no protective MBR")
        self.assertEqual(disk[0x1C2], 0xEE, "the MBR does not protect a GPT")
        primary, backup = gpt(disk)
        sectors = len(disk) // SECTOR
        self.assertEqual(primary["backup"], sectors - 1, "the backup GPT is not at the end of the disk")
        self.assertEqual(backup["partitions"], primary["partitions"])
        [esp] = primary["partitions"]
        self.assertEqual(esp["type"], ESP_TYPE)
        self.assertGreaterEqual(esp["first"], primary["first_usable"])
        self.assertLessEqual(esp["last"], primary["last_usable"])
        self.assertLess(primary["last_usable"], sectors - 33, "the partition overlaps the backup GPT")

        boot = disk[esp["first"] * SECTOR:(esp["first"] + 1) * SECTOR]
        self.assertEqual(boot[510:512], b"\x55\xaa", "no FAT boot sector at the partition's start")
        (bytes_per_sector, per_cluster, reserved, fats, root_entries, small_total, _, _, _, _,
         hidden, total, fat_sectors) = struct.unpack_from("<HBHBHHBHHHIII", boot, 11)
        self.assertEqual(bytes_per_sector, SECTOR)
        self.assertEqual(boot[82:90], b"FAT32   ")
        self.assertEqual((root_entries, small_total), (0, 0), "not laid out as FAT32")
        self.assertEqual(hidden, esp["first"], "the volume does not know where its partition starts")
        self.assertLessEqual(total, esp["last"] - esp["first"] + 1, "the volume is bigger than its partition")
        # Readers tell FAT32 from FAT16 by the cluster count alone.
        clusters = (total - reserved - fats * fat_sectors) // per_cluster
        self.assertGreaterEqual(clusters, 65525)

    def test_each_image_as_its_boot_file_and_in_its_own_directory(self):
        for arches in (ALL, ALL[1:2]):
            with self.subTest(arches=[arch for arch, _ in arches]):
                out, _ = self.build(arches=arches)
                self.assert_files(out, arches, self.efi)

    def test_rebuilds_are_identical_whatever_the_input_mtime_and_time_zone(self):
        older, newer = {}, {}
        for arch, _ in ALL:
            for copies, mtime in ((older, 981173106), (newer, 1612325106)):  # 2001, 2021
                copies[arch] = os.path.join(self.dir, arch, "%d.efi" % mtime)
                shutil.copyfile(self.efi[arch], copies[arch])
                os.utime(copies[arch], (mtime, mtime))
        out, first = self.build("first.img", efi=older, env=dict(os.environ, TZ="UTC0"))
        _, second = self.build("second.img", efi=newer, env=dict(os.environ, TZ="JST-9"))
        self.assertTrue(first == second, "two builds differ")
        # Not the clock either: every entry carries the one fixed time, "."
        # and ".." of each directory included.
        entries = mdir(out, "-b").split()
        expected = len(entries) + 2 * len([e for e in entries if e.endswith("/")])
        listing = mdir(out)
        stamps = re.findall(r"\b(\d{4}-\d\d-\d\d +\d+:\d\d)\s", listing)
        self.assertEqual(len(stamps), expected, listing)
        self.assertEqual(set(stamps), {"1980-01-01   0:00"}, listing)

    def test_errors_leave_nothing(self):
        x64, ia32 = self.efi["x64"], self.efi["ia32"]
        none = os.path.join(self.dir, "none.efi")
        cases = {
            "no images": ([], 2, "usage:"),
            "an image without its names": (["x64", "BOOTX64.EFI", x64, "ia32"], 2, "usage:"),
            "missing image": (["x64", "BOOTX64.EFI", none], 1, "no image " + none),
            "empty boot file name": (["x64", "", x64], 1, '"" is no name for the stick'),
            "boot file name with a slash": (["x64", "EFI/BOOTX64.EFI", x64], 1,
                                            '"EFI/BOOTX64.EFI" is no name for the stick'),
            "architecture with a space": (["x 64", "BOOTX64.EFI", x64], 1, '"x 64" is no name for the stick'),
            "architecture twice, in another case": (["x64", "BOOTX64.EFI", x64, "X64", "BOOTIA32.EFI", ia32],
                                                    1, "ARCH X64 is given twice"),
            "boot file twice, in another case": (["x64", "BOOTX64.EFI", x64, "ia32", "bootx64.efi", ia32],
                                                 1, "BOOTNAME bootx64.efi is given twice"),
            "output is an image": (["x64", "BOOTX64.EFI", x64], 1, "is one of the images"),
        }
        before = tree(self.dir)
        for case, (arguments, status, message) in cases.items():
            with self.subTest(case):
                out = x64 if case == "output is an image" else os.path.join(self.dir, "stick.img")
                done = self.run_tool(out, *arguments)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertEqual(tree(self.dir), before, "the tool left or removed a file")
                with open(x64, "rb") as f:
                    self.assertEqual(f.read(), content("x64"))

    def test_interrupted_build_leaves_the_old_stick_and_no_partial_file(self):
        # An mcopy that says when it has started and then waits to be
        # interrupted, as by Ctrl-C: the partial stick exists at that point.
        old, _ = self.build()
        with open(old, "rb") as f:
            old_stick = f.read()
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "mcopy"), "w") as f:
            f.write('#!/bin/sh\necho started >&"$STARTED_FD"\nexec sleep 120\n')
        os.chmod(os.path.join(bin_dir, "mcopy"), 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        with interrupted_once_started(self, [MAKE_DISK_IMAGE, old, "x64", "BOOTX64.EFI", self.efi["x64"]], env,
                                      "STARTED_FD", "mcopy was not started",
                                      "tools/make-disk-image stopped before mcopy") as process:
            [partial] = [name for name in os.listdir(self.dir) if name.startswith(".stick.img.")]
        self.assertEqual(process.returncode, 130)
        self.assertNotIn(partial, os.listdir(self.dir), "the partial stick was left")
        with open(old, "rb") as f:
            self.assertTrue(f.read() == old_stick, "the old stick was changed")

    def test_make_image_puts_each_architecture_on_the_stick_and_says_so(self):
        # In a build directory of its own that holds stand-ins for the images
        # (make -o keeps them from being rebuilt), with the boot file names
        # of harness/arches.py.
        build = os.path.join(self.dir, "build")
        made = {}
        for name in ARCHES:
            made[name] = os.path.join(build, name, "GrayRamp.efi")
            os.makedirs(os.path.dirname(made[name]))
            with open(made[name], "wb") as f:
                f.write(content(name))
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ARCH")}
        cases = {
            "every architecture": ([], "GrayRamp.img", sorted(ARCHES)),
            "ARCH=x64": (["ARCH=x64"], os.path.join("x64", "GrayRamp.img"), ["x64"]),
        }
        for case, (arguments, stick, arches) in cases.items():
            with self.subTest(case):
                done = subprocess.run(["make", "--no-print-directory", "-C", REPO, "BUILD=" + build,
                                       *["-o" + path for path in made.values()], "image", *arguments],
                                      env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                stick = os.path.join(build, stick)
                on_stick = [(name, ARCHES[name].boot_file) for name in arches]
                # One line, and no make or shell text.
                self.assertEqual(done.stdout, SUMMARY % (stick, " ".join(boot for _, boot in on_stick)))
                self.assert_files(stick, on_stick, made)

    def test_make_test_builds_the_stick_the_boot_manager_tests_boot(self):
        # What `make test` would build, and what CTest, configured as make
        # would configure it, hands the boot manager tests.
        build = os.path.join(self.dir, "build")
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "TEST_ARCHES")}
        cases = {
            "every architecture": ([], "GrayRamp.img"),
            "TEST_ARCHES=x64": (["TEST_ARCHES=x64"], os.path.join("x64", "GrayRamp.img")),
        }
        for case, (arguments, stick) in cases.items():
            with self.subTest(case):
                plan = subprocess.run(["make", "-n", "--no-print-directory", "-C", REPO, "BUILD=" + build, "test",
                                       *arguments], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(plan.returncode, 0, plan.stderr)
                stick = os.path.join(build, stick)
                self.assertIn("tools/make-disk-image %s " % stick, plan.stdout)
                arches = re.search(r'-DGRAYRAMP_FIRMWARE_ARCHES="([^"]*)"', plan.stdout).group(1)
                tests = os.path.join(self.dir, "tests-" + str(len(arches)))
                subprocess.run(["cmake", "-S", REPO, "-B", tests, "-DGRAYRAMP_BUILD=" + build,
                                "-DGRAYRAMP_FIRMWARE_ARCHES=" + arches], check=True, capture_output=True,
                               timeout=120)
                shown = subprocess.run(["ctest", "--test-dir", tests, "--show-only=json-v1", "-R",
                                        r"\.FromBootManager\."], check=True, capture_output=True, text=True,
                                       timeout=60).stdout
                disks = {}
                for test in json.loads(shown)["tests"]:
                    [environment] = [p["value"] for p in test["properties"] if p["name"] == "ENVIRONMENT"]
                    disks[test["name"].split(".")[1]] = dict(v.split("=", 1) for v in environment)["GRAYRAMP_DISK"]
                self.assertEqual(disks, {arch: stick for arch in arches.split(";")})


def tree(directory):
    return sorted(os.path.join(top, name) for top, dirs, files in os.walk(directory) for name in dirs + files)


if __name__ == "__main__":
    unittest.main()
