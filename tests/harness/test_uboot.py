"""The U-Boot family on synthetic data: what its console says of a start,
which builds it recognises, and the verdict on runs made to go wrong one
way at a time. No firmware is booted here."""

import unittest

from builders import W, H, frame, gray, console  # noqa: F401  (puts the repository on the path)
from harness.arches import ARCHES, firmware_of
from harness.checks import (EXIT_STATUS, CONSOLE_TEXT, FAILURE_AT_ONCE, GOP_FOUND, LAST_SAMPLE, LEVELS_RISE,
                            PAUSES_TAKEN)
from harness.families import FAMILIES, recognise, uboot
from harness.follow import Run
from harness.grayramp import FAILURE_LINE
from harness.session import Display, Plan


def swept(duration=3.0):
    """A run that drew the sweep: rising grays, sampled every 6 levels;
    U-Boot draws over the screen after, so the last sample is the last look."""
    samples = [frame(gray(level), index * duration / 43) for index, level in enumerate(range(0, 255, 6))]
    samples.append(frame(gray(254), duration))
    return Run(frame(console()), samples, samples[-1], duration, 0, console="", status="0x0")


def stopped_short():
    run = swept()
    run.samples = [s for s in run.samples if s.levels[0] <= 100]
    run.after = run.samples[-1]
    return run


def ending_mid_fill():
    run = swept()
    tear = frame(bytes((253,) * 3) * (W * 2) + bytes((252,) * 3) * (W * (H - 2)), elapsed=2.9)
    run.samples[-1] = run.after = tear
    return run


def failure_line(duration=0.01, console_text=FAILURE_LINE + "\r\n", status="0x0"):
    return Run(frame(console()), [], frame(console()), duration, 0, console=console_text, status=status)


def plan(device="VGA", arch="x64"):
    """A plan on Debian's U-Boot; device None: no display attached."""
    return Plan(ARCHES[arch], "GrayRamp.efi", firmware=firmware_of(ARCHES[arch], "uboot"), boot="loader",
                displays=(Display(device),) if device else ())


class UBootConsole(unittest.TestCase):
    def test_what_the_image_printed_and_its_status(self):
        cases = {
            "failure line": ("Loading Graphics_Output_Protocol error!\r\r\n", 64,
                             ("Loading Graphics_Output_Protocol error!\r\n", "0x0")),
            "nothing": ("", 32, ("", "0x0")),
            "escapes dropped": ("\x1b[0m\x1b[37mhi\r\r\n", 64, ("hi\r\n", "0x0")),
            "failed start, 32-bit": ("## Application failed, r = 14\r\n", 32, ("", "0x8000000E")),
            "failed start, 64-bit": ("x\r\r\n## Application failed, r = 3\r\n", 64,
                                     ("x\r\n", "0x8000000000000003")),
        }
        for case, (text, bits, expected) in cases.items():
            with self.subTest(case):
                self.assertEqual(uboot.image_output(text, bits), expected)

    def test_recognises_u_boot_builds_by_their_version_string(self):
        self.assertIs(recognise(b"\0" * 64 + b"U-Boot 2023.01 (x)" + b"\0"), FAMILIES["uboot"])
        ovmf = bytes(0x1000 + 40) + b"_FVH" + bytes(64)
        self.assertIs(recognise(ovmf), FAMILIES["uefi"])
        self.assertIsNone(recognise(b"not firmware at all"))



class UBootVerdict(unittest.TestCase):
    """Runs made to go wrong one way at a time must each fail their check."""

    def failed(self, run, device="VGA"):
        return [c.name for c in uboot.judge(run, plan(device), None) if c.passed is not True]

    def test_the_runs_that_pass(self):
        self.assertEqual(self.failed(swept()), [])
        self.assertEqual(self.failed(failure_line(), device=None), [], "no display attached")
        self.assertEqual(self.failed(ending_mid_fill()), [], "last fill caught mid-way")

    def test_faults(self):
        cases = {
            # With a display attached, a build that offers no Graphics Output
            # fails, whoever built it: there is nothing to draw GrayRamp on.
            "no graphics output for the display": (failure_line(), "VGA", [GOP_FOUND]),
            "a pause after the failure line": (failure_line(duration=1.3), None, [FAILURE_AT_ONCE]),
            "other words": (failure_line(console_text="Loading GOP error!\r\n"), None, [CONSOLE_TEXT]),
            "a failed start": (failure_line(status="0x8000000E"), None, [EXIT_STATUS]),
            "sweep without its pauses": (swept(duration=1.0), "VGA", [PAUSES_TAKEN]),
            "sweep stopped short": (stopped_short(), "VGA", [LAST_SAMPLE]),
        }
        for case, (run, device, failing) in cases.items():
            with self.subTest(case):
                self.assertEqual(self.failed(run, device), failing)

    def test_a_level_that_falls_is_caught(self):
        run = swept()
        run.samples[10], run.samples[11] = run.samples[11], run.samples[10]
        self.assertIn(LEVELS_RISE, self.failed(run))


if __name__ == "__main__":
    unittest.main()
