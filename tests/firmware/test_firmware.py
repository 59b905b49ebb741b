"""GrayRamp on real UEFI firmware: Debian's OVMF under QEMU.

Each test boots its own machine (own directory and sockets, so CTest may run
them in parallel), starts the image and checks what the screen and the
serial console showed. GRAYRAMP_ARCH picks the architecture (ia32 by
default) and GRAYRAMP_IMAGE the image.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from harness.firmware import (ARCHES, FAILURE_LINE, REPO, Machine,  # noqa: E402
                              run_from_boot_manager, run_from_shell, run_lines, shell_script, startup_script,
                              strip_escapes)

ARCH = ARCHES[os.environ.get("GRAYRAMP_ARCH", "ia32")]
IMAGE = os.environ.get("GRAYRAMP_IMAGE", os.path.join(REPO, "build", ARCH.name, "GrayRamp.efi"))
# The USB stick image that `make image` writes.
DISK = os.environ.get("GRAYRAMP_DISK", os.path.join(os.path.dirname(IMAGE), "GrayRamp.img"))

LAST_LEVEL = 254
PAUSES_SECONDS = 255 * 5000 / 1e6  # the sweep's pauses alone

# A few arguments of every kind; the Shell passes them on as UCS-2.
ARGUMENT_CASES = {
    "several": ["one", "two", "-x", "--verbose"],
    "non_ascii": ["gr\u00e4u", "\u65e5\u672c\u8a9e", "\u20ac", "\U0001F600"],
    "very_long": ["L" * 2000, "m" * 500],
}


def display(width=None, height=None, device=None, id="display0"):
    options = [device or ARCH.sized_display, "id=" + id]
    if width:
        options += ["xres=%d" % width, "yres=%d" % height]
    return ("-device", ",".join(options))


def boot_shell(test, *, displays=None, arguments=(), sample=True, devices=(None,), name=None,
               final_png=None):
    """Boots, runs the image once from startup.nsh and returns the Run."""
    files = {"GrayRamp.efi": IMAGE,
             "startup.nsh": startup_script(ARCH, arguments=arguments)}
    with Machine(ARCH.name, files=files, displays=displays, name=name or test.id()) as machine:
        machine.skip_countdown()
        run = run_from_shell(machine, sample=sample, devices=devices, final_png=final_png)
        machine.wait_exit()
    return run


class FirmwareTest(unittest.TestCase):
    def assert_swept(self, run, width=None, height=None, drawn=True):
        """The whole screen ends on the last level, the mode unchanged, and
        the image returned success without printing anything."""
        self.assertEqual(run.status, "0x0", "exit status (%lasterror%)")
        self.assertEqual(run.console, "", "the image printed on the console")
        self.assertEqual((run.after.width, run.after.height),
                         (run.before.width, run.before.height), "the mode changed")
        if width:
            self.assertEqual((run.after.width, run.after.height), (width, height))
        self.assertEqual((run.after.kind, run.after.levels), ("solid", (LAST_LEVEL,)),
                         "the screen after the run is not all (254,254,254)")
        self.assertTrue(run.after.gray)
        if drawn:  # a run that follows another starts from the same screen
            self.assertNotEqual(run.before.digest, run.after.digest, "nothing was drawn")

    def assert_ramp(self, samples):
        """From the first fill on, every sample is one gray (or a fill caught
        half-way between two neighbouring levels), the levels never fall and
        never reach white, and the sweep was seen rising from the dark end.
        Samples before the first fill show whatever was on the screen."""
        first_fill = next((i for i, s in enumerate(samples) if s.kind != "other"), len(samples))
        samples = samples[first_fill:]
        levels = []
        for sample in samples:
            self.assertIn(sample.kind, ("solid", "tear"),
                          "a sample %.3f s in is not a uniform fill: %s" % (sample.elapsed, sample))
            self.assertTrue(sample.gray, "a sample is not gray: %s" % (sample,))
            if sample.kind == "tear":
                new, old = sample.levels
                self.assertEqual(new, old + 1, "a fill caught half-way skips levels")
            levels.append(sample.levels[0])
        self.assertEqual(levels, sorted(levels), "the gray level fell during the sweep")
        self.assertLessEqual(max(levels), LAST_LEVEL)
        self.assertGreaterEqual(len(set(levels)), 16, "too few levels seen: %s" % levels)
        self.assertLess(min(levels), 64, "the sweep was not seen starting dark")


class WithDisplay(FirmwareTest):
    def test_sweep_rises_to_254_over_the_whole_screen(self):
        run = boot_shell(self)
        self.assert_swept(run)
        self.assert_ramp(run.samples)
        self.assertGreaterEqual(run.duration, PAUSES_SECONDS)

    def test_arguments_change_nothing(self):
        for case, arguments in ARGUMENT_CASES.items():
            with self.subTest(case):
                run = boot_shell(self, arguments=arguments, name="arguments-" + case)
                self.assert_swept(run)
                self.assert_ramp(run.samples)

    def test_fill_covers_other_resolutions(self):
        for width, height in ((1024, 768), (320, 240)):
            with self.subTest("%dx%d" % (width, height)):
                run = boot_shell(self, displays=display(width, height), sample=False,
                                 name="resolution-%dx%d" % (width, height))
                self.assert_swept(run, width, height)

    def test_pauses_take_their_time(self):
        # At 320x240 the fills are cheap, so the run time is the pauses.
        run = boot_shell(self, displays=display(320, 240), sample=False)
        self.assert_swept(run, 320, 240)
        self.assertGreaterEqual(run.duration, PAUSES_SECONDS)

    def test_only_the_located_display_is_filled(self):
        displays = display(id="display0") + display(device=ARCH.second_display, id="display1")
        run = boot_shell(self, displays=displays, devices=("display0", "display1"))
        self.assert_swept(run)
        second_before, second_after = run.others["display1"]
        self.assertNotEqual(second_after.levels, (LAST_LEVEL,), "the second display was filled")
        self.assertEqual(second_before.digest, second_after.digest,
                         "the second display changed during the run")


class WithoutDisplay(FirmwareTest):
    def test_failure_line_once_at_once(self):
        run = boot_shell(self, displays=(), sample=False)
        self.assertEqual(run.console, FAILURE_LINE + "\n")
        self.assertEqual(run.status, "0x0")
        # No pause is taken: 255 of them would last 1.275 s.
        self.assertLess(run.duration, PAUSES_SECONDS * 0.75)


class FromBootManager(FirmwareTest):
    def test_sweep_runs_from_the_usb_stick_without_a_shell(self):
        # The boot manager finds \EFI\BOOT\BOOT<arch>.EFI on the stick.
        with Machine(ARCH.name, disk=DISK, name=self.id()) as machine:
            run = run_from_boot_manager(machine)
            machine.power_off()
        self.assertEqual(run.status, "no failure reported")
        self.assertEqual(run.console.strip(), "")
        self.assert_ramp(run.samples)
        # The boot manager draws over the screen as soon as the image has
        # returned, so the last sample may come a few levels before the end.
        self.assertGreaterEqual(run.after.levels[0], 200)


class RepeatedRuns(FirmwareTest):
    MEMMAP_LINE = re.compile(r"^ *([A-Za-z_]+) *: *([0-9,]+) Pages", re.M)

    def memory_map(self, text):
        return {kind: int(pages.replace(",", "")) for kind, pages in self.MEMMAP_LINE.findall(text)}

    def test_twenty_runs_leak_nothing(self):
        # A long argument makes a leaked argument block show in the map.
        one_run = run_lines(ARCH, arguments=["x" * 4000], hold_seconds=0)
        lines = one_run + ["echo MEMMAP-BEFORE", "memmap"] + one_run * 20
        lines += ["echo MEMMAP-AFTER", "memmap", "echo MEMMAP-END"]
        files = {"GrayRamp.efi": IMAGE, "startup.nsh": shell_script(lines)}
        with Machine(ARCH.name, files=files, displays=display(320, 240), name=self.id(),
                     timeout=600) as machine:
            offset = machine.skip_countdown()
            runs = []
            for _ in range(21):
                runs.append(run_from_shell(machine, start=offset, sample=False))
                offset = runs[-1].serial_offset
            machine.wait_for("MEMMAP-END", offset)
            machine.wait_exit()
            text = strip_escapes(machine.text())
        for index, run in enumerate(runs):
            self.assert_swept(run, 320, 240, drawn=index == 0)
        before = self.memory_map(text[text.index("MEMMAP-BEFORE"):text.index("MEMMAP-AFTER")])
        after = self.memory_map(text[text.index("MEMMAP-AFTER"):text.index("MEMMAP-END")])
        self.assertIn("Available", before)
        self.assertEqual(before, after, "the firmware's memory map changed over 20 runs")


if __name__ == "__main__":
    unittest.main()
