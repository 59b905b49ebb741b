"""GrayRamp on real UEFI firmware: Debian's OVMF and AAVMF under QEMU.

Each boot has its own machine (own directory, FIFOs and sockets, so CTest
may run them in parallel); it starts the image and the test checks what the
screen showed, and what the Shell recorded on the report disk. Most tests
boot their own; a few share one boot, a start each (SHARED). GRAYRAMP_ARCH picks
the architecture (ia32 by default), GRAYRAMP_IMAGE the image and
GRAYRAMP_LOGS where each test keeps its console log.
"""

import os
import pickle
import re
import sys
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)

from harness import session  # noqa: E402
from harness.arches import ARCHES  # noqa: E402
from harness.cli.common import KVM_CACHE  # noqa: E402
from harness.grayramp import FAILURE_LINE, LAST_LEVEL, PAUSES_SECONDS  # noqa: E402
from harness.screen import describe  # noqa: E402
from harness.session import Display, Plan  # noqa: E402
from harness.shell import run_lines  # noqa: E402

BUILD = os.environ.get("GRAYRAMP_BUILD", os.path.join(REPO, "build"))
ARCH = ARCHES[os.environ.get("GRAYRAMP_ARCH", "ia32")]
IMAGE = os.environ.get("GRAYRAMP_IMAGE", os.path.join(BUILD, ARCH.name, "GrayRamp.efi"))
LOGS = os.environ.get("GRAYRAMP_LOGS", os.path.join(BUILD, "tests", "logs"))
SHARED_DIR = os.environ.get("GRAYRAMP_SHARED")  # where CTest's shared boots keep their starts

# A few arguments of every kind; the Shell passes them on as UCS-2.
ARGUMENT_CASES = {
    "several": ["one", "two", "-x", "--verbose"],
    "non_ascii": ["gr\u00e4u", "\u65e5\u672c\u8a9e", "\u20ac", "\U0001F600"],
    "very_long": ["L" * 2000, "m" * 500],
}


def sized(width, height):
    """The architecture's display that takes a mode, in that mode."""
    return (Display(ARCH.sized_display, (width, height)),)


def log_dir(test, arch=ARCH):
    return os.path.join(LOGS, arch.name, test.id().split(".", 1)[-1])


def boot(test, arch=ARCH, image=IMAGE, follow=None, **plan):
    """One boot through the session layer, its logs kept under LOGS."""
    return session.run(Plan(arch, image, name=test.id(), log_dir=log_dir(test, arch), kvm_cache=KVM_CACHE, **plan),
                       follow)


def boot_shell(test, **plan):
    """Boots, runs the image once from startup.nsh and returns the Run."""
    return boot(test, **plan).runs[0]


# Tests whose starts share one boot: each reads only what its own start
# showed, and none needs a fresh firmware (the same displays and Shell; a
# start begins on the screen the Shell's cls leaves, not on the last one's
# gray). CTest boots each group once, in the test Shared.test_GROUP (a
# fixture of the group's tests), which keeps the starts in GRAYRAMP_SHARED;
# a test run without it boots its own start alone.
SHARED = {
    "default_display": ({}, {
        "WithDisplay.test_sweep_rises_to_254_over_the_whole_screen": (),
        "Arguments.test_several": ARGUMENT_CASES["several"],
        "Arguments.test_non_ascii": ARGUMENT_CASES["non_ascii"],
        "Arguments.test_very_long": ARGUMENT_CASES["very_long"],
    }),
    "small_display": ({"displays": sized(320, 240), "sample": False}, {
        "Resolutions.test_320x240": (),
        "Resolutions.test_pauses_take_their_time": (),
    }),
}


def shared_path(group):
    return os.path.join(SHARED_DIR, "%s.pickle" % group)


def shared_start(test):
    """The Run of test's start: from its group's shared boot where CTest
    made one, else from a boot of its own."""
    name = test.id().split(".", 1)[1]
    group, (plan, cases) = next((g, shared) for g, shared in SHARED.items() if name in shared[1])
    if not SHARED_DIR:
        return boot_shell(test, arguments=cases[name], **plan)
    with open(shared_path(group), "rb") as f:
        runs = pickle.load(f)
    return runs[list(cases).index(name)]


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
                         "the screen after the run is not all (254,254,254): %s" % describe(run.after))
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
                          "a sample %.3f s in is not a uniform fill: %s" % (sample.elapsed, describe(sample)))
            self.assertTrue(sample.gray, "a sample is not gray: %s" % describe(sample))
            if sample.kind == "tear":
                new, old = sample.levels
                self.assertEqual(new, old + 1, "a fill caught half-way skips levels: %s" % describe(sample))
            levels.append(sample.levels[0])
        self.assertEqual(levels, sorted(levels), "the gray level fell during the sweep")
        self.assertLessEqual(max(levels), LAST_LEVEL)
        self.assertGreaterEqual(len(set(levels)), 16, "too few levels seen: %s" % levels)
        self.assertLess(min(levels), 64, "the sweep was not seen starting dark")


class WithDisplay(FirmwareTest):
    def test_sweep_rises_to_254_over_the_whole_screen(self):
        run = shared_start(self)
        self.assert_swept(run)
        self.assert_ramp(run.samples)
        self.assertGreaterEqual(run.duration, PAUSES_SECONDS)

    def test_only_the_located_display_is_filled(self):
        run = boot_shell(self, displays=(Display(ARCH.sized_display), Display(ARCH.second_display)))
        self.assert_swept(run)
        second_before, second_after = run.others["display1"]
        self.assertNotEqual(second_after.levels, (LAST_LEVEL,), "the second display was filled")
        self.assertEqual(second_before.digest, second_after.digest,
                         "the second display changed during the run")


class Arguments(FirmwareTest):
    """Several, non-ASCII and very long arguments change nothing."""

    def check(self):
        run = shared_start(self)
        self.assert_swept(run)
        self.assert_ramp(run.samples)

    def test_several(self):
        self.check()

    def test_non_ascii(self):
        self.check()

    def test_very_long(self):
        self.check()


class Resolutions(FirmwareTest):
    """The fill covers the whole mode, whatever its size."""

    def test_1024x768(self):
        run = boot_shell(self, displays=sized(1024, 768), sample=False)
        self.assert_swept(run, 1024, 768)

    def test_320x240(self):
        run = shared_start(self)
        self.assert_swept(run, 320, 240)

    def test_pauses_take_their_time(self):
        # At 320x240 the fills are cheap, so the run time is the pauses.
        run = shared_start(self)
        self.assert_swept(run, 320, 240)
        self.assertGreaterEqual(run.duration, PAUSES_SECONDS)


class WithoutDisplay(FirmwareTest):
    def test_failure_line_once_at_once(self):
        run = boot_shell(self, displays=(), sample=False)
        # Print turns the line feed into CR LF.
        self.assertEqual(run.console, FAILURE_LINE + "\r\n")
        self.assertEqual(run.status, "0x0")
        # No pause is taken: 255 of them would last 1.275 s.
        self.assertLess(run.duration, PAUSES_SECONDS * 0.75)


class FromBootManager(FirmwareTest):
    """GrayRamp itself as \\EFI\\BOOT\\BOOT<arch>.EFI on a drive, started by the
    boot manager. (On the stick that file is the runner: test_stick.py.)"""

    def test_sweep_runs_from_the_boot_manager_without_a_shell(self):
        run = boot_shell(self, boot="loader")
        self.assertEqual(run.status, "0x0", "the boot manager reported a failed start")
        self.assertEqual(run.console.strip(), "")
        self.assert_ramp(run.samples)
        # The boot manager draws over the screen as soon as the image has
        # returned, so the last sample may come a few levels before the end.
        self.assertGreaterEqual(run.after.levels[0], 200)

    def test_failure_line_from_the_boot_manager(self):
        # Where the firmware offers no Graphics Output (U-Boot on riscv64).
        run = boot_shell(self, boot="loader", displays=(), sample=False)
        self.assertEqual((run.console, run.status), (FAILURE_LINE + "\r\n", "0x0"))


class Shared(FirmwareTest):
    """The boots that several tests share (SHARED): each boots once, starts
    the image once for each of its tests, in turn, and keeps the Runs."""

    def share(self, group):
        plan, cases = SHARED[group]
        path = shared_path(group)
        os.makedirs(SHARED_DIR, exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)  # never a last run's starts
        lines = []
        for number, arguments in enumerate(cases.values(), 1):
            lines += (["cls"] if number > 1 else []) + run_lines(ARCH, arguments, number)
        session = boot(self, runs=0, before=lines, expect_runs=len(cases), **plan)
        self.assertEqual([run.number for run in session.runs], list(range(1, len(cases) + 1)))
        with open(path + ".part", "wb") as f:
            pickle.dump(session.runs, f)
        os.rename(path + ".part", path)


for _group in SHARED:
    setattr(Shared, "test_" + _group, lambda self, group=_group: self.share(group))


class RepeatedRuns(FirmwareTest):
    MEMMAP_LINE = re.compile(r"^ *([A-Za-z_]+) *: *([0-9,]+) Pages", re.M)
    RUNS = 20

    def memory_map(self, text, which):
        """The page counts of one memmap on the report disk, checked whole:
        it must end with its closing marker."""
        start, end = "[memmap %s]" % which, "[memmap %s complete]" % which
        self.assertIn(end, text, "the %s memory map is incomplete on the report disk" % which)
        body = text[text.index(start):text.index(end)]
        pages = {kind: int(count.replace(",", "")) for kind, count in self.MEMMAP_LINE.findall(body)}
        self.assertIn("Available", pages, "no memory map in:\n" + body)
        return pages

    def memmap_lines(self, which):
        report = ">>a %grreport%\\MEMMAP.TXT"
        return ["echo [memmap %s] %s" % (which, report), "memmap " + report,
                "echo [memmap %s complete] %s" % (which, report)]

    def test_twenty_runs_leak_nothing(self):
        # Long arguments make a leaked argument block show in the map: the
        # first start settles the firmware's caches, then the map is taken
        # before and after 20 more. Their 3,000 bytes of UTF-8 take a page
        # a start when not freed (LoaderData 1 -> 21 pages, tried); longer
        # ones only slow the Shell, whose time to take a line grows with its
        # square (4,000 more characters: 3 s more a start under TCG).
        arguments = ["x" * 500, "\u00e4\u20ac" * 500]
        runs = [run_lines(ARCH, arguments, number) for number in range(1, self.RUNS + 2)]
        before = runs[0] + self.memmap_lines("before")
        after = sum(runs[1:], []) + self.memmap_lines("after")
        session = boot(self, runs=0, before=before, after=after, sample=False, displays=sized(320, 240),
                       reports=("MEMMAP.TXT",), expect_runs=self.RUNS + 1)
        for run in session.runs:
            self.assert_swept(run, 320, 240, drawn=run.number == 1)
        text = (session.reports["MEMMAP.TXT"] or b"").decode("latin-1")
        self.assertEqual(self.memory_map(text, "before"), self.memory_map(text, "after"),
                         "the firmware's memory map changed over %d runs" % self.RUNS)


if __name__ == "__main__":
    if sys.argv[1:] == ["--shared"]:
        # For CMake: each shared boot's group and the tests it serves.
        print("\n".join("%s:%s" % (group, test) for group, (_, cases) in SHARED.items() for test in cases))
    else:
        unittest.main()
