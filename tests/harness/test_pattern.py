"""The pictures harness.pattern computes for each of the exerciser's
drawing stages are the screens the exerciser leaves: ExerciserScreens
(tests/host/) runs the real exerciser on the host's fake Graphics Output,
in an odd mode with a stride wider than its width, and writes the fake
screen after each stage; each must equal the harness's picture."""

import os
import subprocess
import tempfile
import unittest

from builders import EXERCISE_MODE  # noqa: F401  first: puts the repository on the path

from harness.exerciser import DRAWING_STAGES
from harness.pattern import first_difference, pattern_pixel, stage_picture
from harness.screen import read_ppm

SCREENS = os.environ.get("GRAYRAMP_EXERCISER_SCREENS")


@unittest.skipUnless(SCREENS, "GRAYRAMP_EXERCISER_SCREENS names no ExerciserScreens program (CTest sets it)")
class Agreement(unittest.TestCase):
    def test_each_stage_leaves_the_picture_the_harness_expects(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([SCREENS, out], check=True, timeout=60)
            for stage in DRAWING_STAGES:
                with self.subTest(stage):
                    seen = read_ppm(os.path.join(out, stage + ".ppm"))
                    self.assertIsNone(first_difference(stage_picture(stage, seen[0], seen[1]), seen))


class Pictures(unittest.TestCase):
    def test_the_pattern_codes_the_coordinates(self):
        # Blue and green carry x and y, red their high bits: no two pixels of
        # a 4096x4096 screen alike, for one seed.
        self.assertEqual(pattern_pixel(0, 0, 0), (0, 0, 0))
        self.assertEqual(pattern_pixel(0x123, 0x2B4, 0), (0x21, 0xB4, 0x23))
        self.assertNotEqual(pattern_pixel(7, 9, 4), pattern_pixel(7, 9, 5))
        width, height, pixels = stage_picture("framebuffer", 300, 260)
        self.assertEqual(pixels[(259 * 300 + 299) * 3:], bytes(pattern_pixel(299, 259, 5)))

    def test_blt_cases_are_played_in_order(self):
        width, height, pixels = stage_picture("blt", 320, 200)
        at = lambda x, y: tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])
        self.assertEqual(at(0, 0), (0x10, 0x20, 0x40))  # the background
        self.assertEqual(at(13, 7), (0xC0, 0x30, 0x90))  # FILL_1's corner
        self.assertEqual(at(319, 199), pattern_pixel(39, 29, 3))  # case 5, in the bottom-right corner
        # Case 8 copied case 3's block to (11,121), then 11 and 12 moved it right by 18, then left by 9.
        self.assertEqual(at(20 + 0, 121), pattern_pixel(0, 0, 1))
        # Cases 15 and 16 drew from their buffers' row 12 and column 19.
        self.assertEqual(at(11, 61), pattern_pixel(0, 12, 7))
        self.assertEqual(at(70, 61), pattern_pixel(19, 0, 8))


if __name__ == "__main__":
    unittest.main()
