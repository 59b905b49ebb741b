"""tools/make-disk-image: the USB stick is a GPT disk whose one partition is
an EFI System Partition with a FAT32 file system holding the boot file and
\\GrayRamp.efi, and it is the same to the byte on every build.

The GPT is read here directly, not through sfdisk, which made it.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import uuid
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_DISK_IMAGE = os.path.join(REPO, "tools", "make-disk-image")
ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
SECTOR = 512
BOOT_NAME = "BOOTX64.EFI"
# Stands in for the EFI image: the tool copies it without looking inside.
CONTENT = bytes(range(256)) * 14 + b"end"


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


def make_disk_image(efi, out, env=None):
    return subprocess.run([MAKE_DISK_IMAGE, efi, BOOT_NAME, out], capture_output=True, text=True,
                          timeout=60, env=env)


class StickImage(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="grayramp-stick-test-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.efi = os.path.join(self.dir, "GrayRamp.efi")
        with open(self.efi, "wb") as f:
            f.write(CONTENT)

    def build(self, name="stick.img", efi=None, env=None):
        out = os.path.join(self.dir, name)
        done = make_disk_image(efi or self.efi, out, env)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, "rb") as f:
            return out, f.read()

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

    def test_both_files_are_on_the_partition(self):
        out, disk = self.build()
        [esp] = gpt(disk)[0]["partitions"]
        volume = "%s@@%d" % (out, esp["first"] * SECTOR)
        listing = subprocess.run(["mdir", "-i", volume, "-/", "-b", "::"], capture_output=True, text=True,
                                 check=True, timeout=60).stdout.split()
        self.assertEqual(sorted(listing), ["::/EFI/", "::/EFI/BOOT/", "::/EFI/BOOT/" + BOOT_NAME,
                                           "::/GrayRamp.efi"])
        for path in ("EFI/BOOT/" + BOOT_NAME, "GrayRamp.efi"):
            with self.subTest(path):
                copy = os.path.join(self.dir, "copy")
                subprocess.run(["mcopy", "-n", "-i", volume, "::/" + path, copy], check=True,
                               capture_output=True, timeout=60)
                with open(copy, "rb") as f:
                    self.assertEqual(f.read(), CONTENT)

    def test_rebuilds_are_identical_whatever_the_input_mtime_and_time_zone(self):
        older, newer = os.path.join(self.dir, "older.efi"), os.path.join(self.dir, "newer.efi")
        for path, mtime in ((older, 981173106), (newer, 1612325106)):  # 2001, 2021
            shutil.copyfile(self.efi, path)
            os.utime(path, (mtime, mtime))
        out, first = self.build("first.img", older, dict(os.environ, TZ="UTC0"))
        _, second = self.build("second.img", newer, dict(os.environ, TZ="JST-9"))
        self.assertTrue(first == second, "two builds differ")
        # Not the clock either: every entry carries the one fixed time.
        [esp] = gpt(first)[0]["partitions"]
        listing = subprocess.run(["mdir", "-i", "%s@@%d" % (out, esp["first"] * SECTOR), "-/", "::"],
                                 capture_output=True, text=True, check=True, timeout=60).stdout
        stamps = re.findall(r"\b(\d{4}-\d\d-\d\d +\d+:\d\d)\s", listing)
        # EFI, BOOT, the two files, and "." and ".." in EFI and in BOOT.
        self.assertEqual(len(stamps), 8, listing)
        self.assertEqual(set(stamps), {"1980-01-01   0:00"}, listing)

    def test_missing_input(self):
        out = os.path.join(self.dir, "stick.img")
        done = make_disk_image(os.path.join(self.dir, "none.efi"), out)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no image", done.stderr)
        self.assertEqual(os.listdir(self.dir), ["GrayRamp.efi"])


if __name__ == "__main__":
    unittest.main()
