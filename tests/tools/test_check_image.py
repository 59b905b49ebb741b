"""tools/check-image.py on a built image and on copies of it broken in one
way each: every copy fails exactly the check of what was broken.
GRAYRAMP_IMAGE is the image (an x64 GrayRamp.efi)."""

import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK_IMAGE = os.path.join(REPO, "tools", "check-image.py")
IMAGE = os.environ.get("GRAYRAMP_IMAGE", os.path.join(REPO, "build", "x64", "GrayRamp.efi"))
ARCH = "x64"

_spec = importlib.util.spec_from_file_location("check_image", CHECK_IMAGE)
check_image = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_image)


def set_machine(data, machine):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    struct.pack_into("<H", data, pe + 4, machine)


def first_relocation(data):
    """The file offset of the first base relocation entry that is not padding."""
    image = check_image.parse(bytes(data))
    address, _ = image["directory"][check_image.DIRECTORY_BASERELOC]
    _, _, start, _, raw = next(s for s in image["sections"] if s[2] <= address < s[2] + s[3])
    position = raw + address - start + 8
    while struct.unpack_from("<H", data, position)[0] >> 12 == 0:
        position += 2
    return position


def relocation_type(data, kind):
    position = first_relocation(data)
    entry = struct.unpack_from("<H", data, position)[0]
    struct.pack_into("<H", data, position, kind << 12 | entry & 0xFFF)


class CheckImage(unittest.TestCase):
    # What each copy breaks, and the start of the one check that must fail.
    CASES = {
        # lld-link's ARMNT, which AAVMF32 refuses.
        "another machine": (lambda d: set_machine(d, 0x1C4), "machine "),
        # THUMB_MOV32, which U-Boot cannot apply.
        "a relocation the firmware does not apply": (lambda d: relocation_type(d, 7),
                                                     "base relocations of the types the firmware applies"),
    }

    def failed(self, data):
        with tempfile.TemporaryDirectory(prefix="grayramp-check-image-") as directory:
            path = os.path.join(directory, "image.efi")
            with open(path, "wb") as f:
                f.write(data)
            done = subprocess.run([sys.executable, CHECK_IMAGE, path, ARCH], capture_output=True, text=True,
                                  timeout=60)
        failed = [line[5:] for line in done.stdout.splitlines() if line.startswith("FAIL ")]
        self.assertEqual(done.returncode, 1 if failed else 0, done.stdout + done.stderr)
        return failed

    def test_the_built_image_is_clean(self):
        with open(IMAGE, "rb") as f:
            self.assertEqual(self.failed(f.read()), [])

    def test_each_fault_fails_its_check_only(self):
        for case, (breaks, check) in self.CASES.items():
            with self.subTest(case), open(IMAGE, "rb") as f:
                data = bytearray(f.read())
                breaks(data)
                failed = self.failed(bytes(data))
                self.assertEqual(len(failed), 1, failed)
                self.assertTrue(failed[0].startswith(check), failed)


if __name__ == "__main__":
    unittest.main()
