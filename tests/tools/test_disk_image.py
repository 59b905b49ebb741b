"""tools/make-disk-image and `make image`: the USB stick is a GPT disk
whose one partition is an EFI System Partition with a FAT32 file system
holding the files it is given, at their paths; `make image` gives it, for
each architecture, the runner as its boot file and GrayRamp, the probe and
the exerciser in \\GrayRamp\\ARCH\\, and DRIVER's drivers and MODES. The stick
is the same to the byte on every build, and making it says in one line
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
SUMMARY = "%s: %s and %d other files (34 MiB GPT, one EFI System Partition)\n"
# What `make image` puts in \\GrayRamp\\ARCH\\ beside the runner (the Makefile's STICK_IMAGES).
STICK_IMAGES = ("GrayRamp.efi", "GopProbe.efi", "GopExerciser.efi")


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
    """{path on the stick: architecture} for a stick of arches, as the
    tests below give the tool: each architecture's image as its boot file
    and in its own directory."""
    files = {}
    for arch, boot in arches:
        files["EFI/BOOT/" + boot] = arch
        files["GrayRamp/%s/GrayRamp.efi" % arch] = arch
    return files


def entries(files, images):
    return ["%s=%s" % (path, images[arch]) for path, arch in files.items()]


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
        if "input" not in popen:
            popen["stdin"] = subprocess.DEVNULL
        return subprocess.run([MAKE_DISK_IMAGE, out, *arguments], capture_output=True, text=True,
                              timeout=60, env=env, **popen)

    def build(self, name="stick.img", arches=ALL, efi=None, env=None):
        out = os.path.join(self.dir, name)
        done = self.run_tool(out, *entries(expected_files(arches), efi or self.efi), env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, SUMMARY % (out, " ".join(boot for _, boot in arches), len(arches)))
        with open(out, "rb") as f:
            return out, f.read()

    def assert_files(self, stick, files):
        """The stick holds exactly files ({path: the host file it copies}),
        and the directories they are in."""
        listing = mdir(stick, "-b").split()
        directories = {"::/" + "/".join(path.split("/")[:depth]) + "/" for path in files
                       for depth in range(1, path.count("/") + 1)}
        self.assertEqual(sorted(listing), sorted(directories | {"::/" + path for path in files}))
        for path, source in files.items():
            with self.subTest(path):
                copy = os.path.join(self.dir, "copy")
                subprocess.run(["mcopy", "-n", "-o", "-i", volume(stick), "::/" + path, copy], check=True,
                               capture_output=True, timeout=60)
                with open(copy, "rb") as f, open(source, "rb") as image:
                    self.assertTrue(f.read() == image.read(), "%s is not a copy of %s" % (path, source))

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

    def test_each_file_at_its_path(self):
        for arches in (ALL, ALL[1:2]):
            with self.subTest(arches=[arch for arch, _ in arches]):
                out, _ = self.build(arches=arches)
                self.assert_files(out, {path: self.efi[arch] for path, arch in expected_files(arches).items()})

    def test_standard_input_as_a_file(self):
        out = os.path.join(self.dir, "stick.img")
        done = self.run_tool(out, "EFI/BOOT/BOOTX64.EFI=" + self.efi["x64"], "GrayRamp/modes.txt=-",
                             input="640x480 800x600\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        given = os.path.join(self.dir, "given.txt")
        with open(given, "w") as f:
            f.write("640x480 800x600\n")
        self.assert_files(out, {"EFI/BOOT/BOOTX64.EFI": self.efi["x64"], "GrayRamp/modes.txt": given})
        self.assertEqual(os.listdir(self.dir).count("stick.img"), 1)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [], "a temporary file was left")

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
            "no files": ([], 2, "usage:"),
            "no path": ([x64], 1, '"%s" is no PATH=FILE' % x64),
            "missing file": (["EFI/BOOT/BOOTX64.EFI=" + none], 1, "no file %s (for EFI/BOOT/BOOTX64.EFI)" % none),
            "empty path": (["=" + x64], 1, '"" is no path for the stick'),
            "path from the root": (["/EFI/BOOTX64.EFI=" + x64], 1, '"/EFI/BOOTX64.EFI" is no path for the stick'),
            "path out of the volume": (["EFI/../x.efi=" + x64], 1, '"EFI/../x.efi" is no path for the stick'),
            "path with a space": (["GrayRamp/x 64/a.efi=" + x64], 1, '"GrayRamp/x 64/a.efi" is no path'),
            "path with a backslash": (["EFI\\BOOT=" + x64], 1, "is no path for the stick"),
            "path twice, in another case": (["EFI/BOOT/BOOTX64.EFI=" + x64, "efi/boot/bootx64.efi=" + ia32],
                                            1, "efi/boot/bootx64.efi is given twice"),
            "a file where a directory goes": (["EFI=" + x64, "EFI/BOOT/BOOTX64.EFI=" + ia32], 1,
                                              "EFI/BOOT/BOOTX64.EFI is in a directory that is a file given before it"),
            "a directory where a file went": (["EFI/BOOT/BOOTX64.EFI=" + ia32, "efi/boot=" + x64], 1,
                                              "efi/boot is a directory of a file given before it"),
            "standard input twice": (["a.txt=-", "b.txt=-"], 1, "only one PATH=- can take standard input"),
            "output is an image": (["EFI/BOOT/BOOTX64.EFI=" + x64], 1, "is one of the files"),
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
        with interrupted_once_started(self, [MAKE_DISK_IMAGE, old, "EFI/BOOT/BOOTX64.EFI=" + self.efi["x64"]], env,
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
        # of harness/arches.py: the runner as the boot file, the images it
        # starts beside it, and DRIVER's drivers and MODES as asked.
        build = os.path.join(self.dir, "build")
        made = self.stand_ins(build)
        driver = os.path.join(self.dir, "drivers", "NoDraw.efi")
        os.makedirs(os.path.dirname(driver))
        with open(driver, "wb") as f:
            f.write(b"a driver")
        modes = os.path.join(self.dir, "modes.txt")
        with open(modes, "w") as f:
            f.write("640x480 800x600\n")
        # The lists of known faults, as harness/stick_list.py writes them (EXPECT= a user's too).
        known, mine = os.path.join(self.dir, "known.txt"), os.path.join(self.dir, "mine.toml")
        with open(mine, "w") as f:
            f.write('[[fault]]\nidentity = ["fv-1-00000000"]\ncheck = "gop.mode_facts"\ncase = ""\n'
                    'found = 2026-12-24\nwhy = "ours"\n')
        subprocess.run([sys.executable, "-m", "harness.stick_list", "--out", known, mine], cwd=REPO, check=True,
                       timeout=60)
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ARCH")}
        cases = {
            "every architecture": ([], "GrayRamp.img", sorted(ARCHES), {}),
            "ARCH=x64": (["ARCH=x64"], os.path.join("x64", "GrayRamp.img"), ["x64"], {}),
            "ARCH=x64 with DRIVER, MODES and IMG": (
                ["ARCH=x64", "DRIVER=" + driver, "MODES=640x480,800x600", "IMG=" + os.path.join(self.dir, "own.img")],
                os.path.join(self.dir, "own.img"), ["x64"],
                {"GrayRamp/drivers/NoDraw.efi": driver, "GrayRamp/modes.txt": modes}),
        }
        for case, (arguments, stick, arches, more) in cases.items():
            with self.subTest(case):
                done = subprocess.run(["make", "--no-print-directory", "-C", REPO, "BUILD=" + build,
                                       *["-o" + path for path in made.values()], "image", *arguments,
                                       "EXPECT=" + mine],
                                      env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                stick = os.path.join(build, stick)
                files = dict(more)
                files["GrayRamp/known.txt"] = known
                for name in arches:
                    files["EFI/BOOT/" + ARCHES[name].boot_file] = made[name, "StickRunner.efi"]
                    files.update({"GrayRamp/%s/%s" % (name, image): made[name, image] for image in STICK_IMAGES})
                # One line, and no make or shell text.
                self.assertEqual(done.stdout, SUMMARY % (stick, " ".join(ARCHES[name].boot_file for name in arches),
                                                         len(files) - len(arches)))
                self.assert_files(stick, files)

    def stand_ins(self, build):
        """{(architecture, image): path} of a stand-in for each image the stick takes."""
        made = {}
        for name in ARCHES:
            for image in ("StickRunner.efi",) + STICK_IMAGES:
                made[name, image] = os.path.join(build, name, image)
                os.makedirs(os.path.dirname(made[name, image]), exist_ok=True)
                with open(made[name, image], "wb") as f:
                    f.write(content(name) + image.encode())
        return made

    def test_make_image_refuses_a_wrong_driver_or_modes(self):
        build = os.path.join(self.dir, "build")
        made = self.stand_ins(build)
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ARCH")}
        bad = os.path.join(self.dir, "bad.toml")
        with open(bad, "w") as f:
            f.write("[[fault]]\ncheck = 3\n")
        for arguments, said in ((["DRIVER=notes.txt"], "notes.txt is no .efi file"),
                                (["MODES=every"],
                                 "MODES=every: give all or another (each alone), or mode numbers and sizes"),
                                (["EXPECT=" + bad], "error: EXPECT=: %s, entry 1: " % bad)):
            with self.subTest(arguments):
                done = subprocess.run(["make", "--no-print-directory", "-C", REPO, "BUILD=" + build, "ARCH=x64",
                                       *["-o" + path for path in made.values()], "image", *arguments],
                                      env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(said, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(build, "x64", "GrayRamp.img")))

def tree(directory):
    return sorted(os.path.join(top, name) for top, dirs, files in os.walk(directory) for name in dirs + files)


if __name__ == "__main__":
    unittest.main()
