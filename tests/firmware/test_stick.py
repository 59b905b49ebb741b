r"""The stick as a board runs it: the boot manager (or U-Boot) starts the
stick's runner, which starts the probe, GrayRamp and the exerciser from the
stick and writes \GrayRamp\reports\NNNN.json to it. The harness only
follows the console and presses a key when the runner asks for one; no
screen is looked at. The report is read from the disk image after power-
off, and judged as ./grayramp report judges it: the verdict must be make
check's (test_check.py) for Debian's firmware and for every fault driver,
save what only the emulator can see, which is never passed.

GRAYRAMP_ARCH picks the architecture, GRAYRAMP_BUILD the build directory.
Each stick is made by `make image` with IMG= in a directory of the test's.
"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, HERE)

from harness import expectations  # noqa: E402
from harness.arches import ARCHES, firmware_of  # noqa: E402
from harness.capture import read_capture  # noqa: E402
from harness.grayramp import FAILURE_LINE  # noqa: E402
from harness.checks import (COST_PER_FILL, DEVICE_VIEW, GOP_FOUND, IDS, LAST_SCREEN, NO_WHITE, SOLID_GRAY,  # noqa: E402
                            SWEEP_SEEN)
from harness.cli.common import KVM_CACHE, parse_res  # noqa: E402
from harness.plan import Display  # noqa: E402
from harness.session import Plan, run  # noqa: E402
from harness.stick.boot import PREFIX, RUNNER_SECONDS, boot_stick, follow_runner  # noqa: E402
from harness.stick.boot import make_stick as stick_image  # noqa: E402
from harness.stick.disk import StickError, read_reports  # noqa: E402
from harness.stick.judge import (EMULATOR_ONLY, firmware_identity, judge_evidence, judge_known,  # noqa: E402
                                 parse_report, stick_verdict)
from test_check import COPIES_DOWNWARDS_WRONG, DEBIAN_WRONG, GRAPHICS_OUTPUT_FAULTS, SMALL_SCREEN  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
ARCH = ARCHES[os.environ.get("GRAYRAMP_ARCH", "x64")]
BUILD = os.environ.get("GRAYRAMP_BUILD", os.path.join(REPO, "build"))
LOGS = os.path.join(BUILD, "tests", "logs")
FAULTS_ARCH = "x64"

# Each fault driver, the checks it must fail on the stick (those make check
# fails, test_check.py), and the options of `make image` and of the report.
STICK_FAULTS = {
    "PartialFill": ({LAST_SCREEN, SOLID_GRAY}, (), ()),
    "LostChannel": ({SOLID_GRAY, LAST_SCREEN}, (), ()),
    "NoDraw": ({SWEEP_SEEN, LAST_SCREEN}, (), ()),
    "WrongLevel": ({NO_WHITE, LAST_SCREEN}, (), ()),
    "SlowFill": ({COST_PER_FILL}, (), ("--fill-ms", "10")),
}
# Fault drivers whose own Blt does every operation, on a copy of their own:
# the firmware's VideoToVideo, and its known fault, are out of the picture.
OWN_BLT = {"ShadowCopy"}
for _fault, (_check, _, _options) in GRAPHICS_OUTPUT_FAULTS.items():
    # What only the emulator sees, the stick cannot fail.
    STICK_FAULTS[_fault] = (set() if _check in EMULATOR_ONLY else {_check},
                            ("MODES=" + _options[_options.index("--modes") + 1],) if "--modes" in _options else (), ())


def make_stick(test, *options, arch=ARCH):
    """`make image ARCH= IMG=` with options, in a directory of the test's;
    the built images are taken as they are (make test built them)."""
    directory = tempfile.mkdtemp(prefix="grayramp-stick-")
    test.addCleanup(subprocess.run, ["rm", "-rf", directory])
    built = glob.glob(os.path.join(BUILD, arch.name, "*.efi")) + glob.glob(os.path.join(BUILD, arch.name, "fixtures", "*.efi"))
    return stick_image(REPO, BUILD, arch, os.path.join(directory, "GrayRamp.img"), *options, keep=built)


def screen(mode, arch=ARCH):
    """The architecture's display in mode "WxH"; None (its default) for none."""
    return (Display(arch.display, parse_res(mode)),) if mode else None


def boot(test, stick, arch=ARCH, firmware=None, writable=True, name=None, mode=None):
    """Boots stick from the boot manager, as a board does, its display in
    mode where one is given."""
    plan = Plan(arch, stick, firmware=firmware, boot="loader", stick=stick, stick_writable=writable,
                displays=screen(mode, arch),
                name=test.id(), log_dir=os.path.join(LOGS, arch.name, name or test.id().split(".", 1)[-1]),
                kvm_cache=KVM_CACHE)
    return boot_stick(plan)


def reports(stick):
    return [(name, parse_report(data)) for name, data in read_reports(stick)]


def fixture(name, arch=ARCH):
    return os.path.join(BUILD, arch.name, "fixtures", name + ".efi")


SHIPPED = expectations.load([os.path.join(REPO, expectations.SHIPPED)])


def listed(report):
    """Whether Debian's list knows the firmware the runner recorded."""
    return any(firmware_identity(report) in e.identity for e in SHIPPED)


class StickTest(unittest.TestCase):
    def judged(self, report, *options):
        """As ./grayramp report judges it: Debian's known faults applied;
        the runner's own checks first found to be the host's."""
        self.assert_one_judgement(report)
        fill_ms = float(options[1]) if options else None
        return judge_known(report, SHIPPED, fill_ms)

    def assert_one_judgement(self, report):
        """The runner judged each check on the board as the host judges it
        from the same evidence: the same status, and the same cases where
        it failed. Cost per fill is a figure on the board (the budget is
        the host's)."""
        # As the runner judged it before the stick's lists, the host's rules not knowing them.
        runner = {c["id"]: ((c.get("judged") or c)["status"], tuple(c.get("cases") or ()))
                  for c in report["checks"] if c["id"] != IDS[COST_PER_FILL]}
        host = {c.id: (c.status, c.cases) for c in judge_evidence(report)}
        self.assertEqual(runner, host, "the runner's:\n%s\nthe host's:\n%s" % (
            "\n".join("%s %s: %s" % (c["status"], c["id"], c["detail"]) for c in report["checks"]),
            "\n".join("%s %s: %s" % (c.status, c.id, c.detail) for c in judge_evidence(report))))

    def assert_verdict(self, said, checks, failed, console, runner_fails=None, known=()):
        """The checks failed unexpectedly are exactly failed, and those
        failed as known faults exactly known (where Debian's list knows the
        build; else they fail too); the runner, which applies the same
        lists from the stick, said FAIL on the board if and only if any
        failed (runner_fails: unless what failed is the host's to judge),
        KNOWN FAULTS ONLY where only known faults were seen, leaving the
        emulator's own checks to the host, which are never passed."""
        listing = "\n".join("%s %s: %s" % (c.status, c.name, c.detail) for c in checks)
        self.assertEqual(({c.name for c in checks if c.status == "fail"}, {c.name for c in checks
                                                                           if c.status == "known"}),
                         (set(failed), set(known)), listing)
        self.assertTrue(said, "the runner showed no verdict:\n" + console[-3000:])
        fails = bool(failed) if runner_fails is None else runner_fails
        self.assertEqual(said.startswith("FAIL"), fails, said)
        self.assertEqual(said.startswith("KNOWN FAULTS ONLY"), bool(known) and not fails, said)
        self.assertIn("left to the host: the device's view and the debug output (make check)", said)
        for check in checks:
            if check.name in EMULATOR_ONLY:
                self.assertIsNone(check.passed, check.detail)
        self.assertEqual(stick_verdict(checks), "fail" if failed else "known" if known else "pass")

    def debian_faults(self, report, wrong, failed=()):
        """(failed, known): Debian's faults are known where its list knows
        the build the runner recorded, else they fail."""
        wrong = set(wrong) - set(failed)
        return (set(failed), wrong) if listed(report) else (set(failed) | wrong, set())

    def assert_report_command(self, stick, status, *options):
        """The command's output, its reports written in a directory of the
        test's: the suite never writes into the user's build/report/."""
        out = tempfile.mkdtemp(prefix="grayramp-report-")
        self.addCleanup(subprocess.run, ["rm", "-rf", out])
        users = os.path.join(BUILD, "report")
        before = sorted(os.walk(users))
        done = subprocess.run([os.path.join(REPO, "grayramp"), "report", stick, "--out", out, *options],
                              capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, status, done.stdout + done.stderr)
        self.assertEqual(sorted(os.walk(users)), before, "the report command wrote into %s" % users)
        return done.stdout


class Stick(StickTest):
    def test_debian_firmware(self):
        stick = make_stick(self)
        booted = boot(self, stick)
        self.assertEqual((booted.written, booted.not_written), ("0001.json", None), booted.console[-3000:])
        [(name, report)] = reports(stick)
        self.assertEqual((name, report["arch"]), ("0001.json", ARCH.name))
        # The console brought the same report, byte for byte, to a lab that keeps no stick.
        self.assertEqual(read_capture(booted.console.encode(), "the console"), read_reports(stick))
        wrong = DEBIAN_WRONG.get(ARCH.display, COPIES_DOWNWARDS_WRONG)
        checks = self.judged(report)
        failed, known = self.debian_faults(report, wrong)
        self.assert_verdict(booted.verdict, checks, failed, booted.console, known=known)
        for name, words in wrong.items():
            self.assertIn(words, next(c.detail for c in checks if c.name == name))
        self.assertEqual(len(report["grayramp"]["fills"]), 255)
        output = self.assert_report_command(stick, 0 if known else 1)
        self.assertIn("verdict: KNOWN FAULTS ONLY on the stick" if known else "verdict: FAIL on the stick", output)
        self.assertIn("----   %s" % DEVICE_VIEW, output)
        # --strict: Debian's known faults fail as any other.
        self.assertIn("verdict: FAIL on the stick", self.assert_report_command(stick, 1, "--strict"))

    def test_no_graphics_output_fails(self):
        # RISC-V's U-Boot offers no Graphics Output for its display: the
        # stick is there to judge one, so the firmware fails that check.
        stick = make_stick(self)
        booted = boot(self, stick)
        self.assertEqual(booted.written, "0001.json", booted.console[-3000:])
        [(_, report)] = reports(stick)
        self.assertEqual(report["grayramp"]["console"].strip(), FAILURE_LINE)
        failed, known = self.debian_faults(report, {GOP_FOUND})
        self.assert_verdict(booted.verdict, self.judged(report), failed, booted.console, known=known)
        self.assertIn("no Graphics Output located", booted.verdict)

    def test_two_boots_give_two_reports(self):
        stick = make_stick(self)
        first = boot(self, stick, name="Stick.first_boot", mode=SMALL_SCREEN)
        [(_, one)] = read_reports(stick)
        second = boot(self, stick, name="Stick.second_boot", mode=SMALL_SCREEN)
        self.assertEqual((first.written, second.written), ("0001.json", "0002.json"), second.console[-3000:])
        found = read_reports(stick)
        self.assertEqual([name for name, _ in found], ["0001.json", "0002.json"])
        self.assertEqual(found[0][1], one, "the second boot changed the first report")
        verdicts = [stick_verdict(self.judged(parse_report(data))) for _, data in found]
        self.assertEqual(verdicts[0], verdicts[1])
        self.assertIn("2 reports on", self.assert_report_command(stick, 0 if verdicts[1] == "known" else 1))

    def test_write_protected_stick_still_shows_the_verdict(self):
        stick = make_stick(self)
        booted = boot(self, stick, writable=False, mode=SMALL_SCREEN)
        self.assertIsNone(booted.written)
        self.assertIn("EFI_WRITE_PROTECTED", booted.not_written or "", booted.console[-3000:])
        self.assertTrue(booted.verdict, booted.console[-3000:])
        with self.assertRaises(StickError):
            read_reports(stick)

    def test_full_stick_still_shows_the_verdict_and_leaves_no_partial_report(self):
        stick = make_stick(self)
        volume = stick + "@@1M"
        free = int(re.search(r"([\d ]+) bytes free", subprocess.run(
            ["mdir", "-i", volume, "::/"], capture_output=True, text=True, timeout=60).stdout).group(1).replace(" ", ""))
        filler = os.path.join(os.path.dirname(stick), "filler.bin")
        with open(filler, "wb") as f:
            f.truncate(free - 8192)  # room for the reports directory, none for a report
        subprocess.run(["mcopy", "-i", volume, filler, "::/filler.bin"], check=True, capture_output=True, timeout=60)
        booted = boot(self, stick, mode=SMALL_SCREEN)
        self.assertIsNone(booted.written)
        self.assertIn("EFI_VOLUME_FULL", booted.not_written or "", booted.console[-3000:])
        self.assertTrue(booted.verdict, booted.console[-3000:])
        self.assertEqual(read_reports(stick), [], "a partial report was left")

    def test_the_shell_starts_the_runner_by_path(self):
        # A stick whose boot file has moved into \GrayRamp\ARCH\: the boot
        # manager finds none and goes on to the Shell, where it is typed.
        stick = make_stick(self)
        runner = "GrayRamp/%s/StickRunner.efi" % ARCH.name
        subprocess.run(["mmove", "-i", stick + "@@1M", "::/EFI/BOOT/" + ARCH.boot_file, "::/" + runner], check=True,
                       capture_output=True, timeout=60)
        typed = {}

        def from_the_shell(machine):
            typed["at"] = machine.wait_for("Shell> ", 0, timeout=RUNNER_SECONDS, what="the Shell's prompt")
            machine.send(("fs0:\\%s\r" % runner.replace("/", "\\")).encode())
            return follow_runner(machine)

        plan = Plan(ARCH, stick, boot="loader", stick=stick, stick_writable=True, name=self.id(),
                    displays=screen(SMALL_SCREEN),
                    log_dir=os.path.join(LOGS, ARCH.name, self.id().split(".", 1)[-1]), kvm_cache=KVM_CACHE)
        console = run(plan, follow=from_the_shell).console
        self.assertIn(PREFIX + "report \\GrayRamp\\reports\\0001.json written", console, console[-3000:])
        self.assertNotIn("BdsDxe: starting Boot0001", console[:typed["at"]], "the boot manager started a boot file")
        [(_, report)] = reports(stick)
        self.assertEqual(report["grayramp"]["status"], "0x0")

    def test_signed_stick_under_secure_boot(self):
        stick = make_stick(self, "SIGNED=1")
        booted = boot(self, stick, firmware=ARCH.secure_boot, mode=SMALL_SCREEN)
        self.assertEqual(booted.written, "0001.json", booted.console[-3000:])
        [(_, report)] = reports(stick)
        failed, known = self.debian_faults(report, COPIES_DOWNWARDS_WRONG)
        self.assert_verdict(booted.verdict, self.judged(report), failed, booted.console, known=known)
        self.assertTrue(all(d.get("start") == "0x0" for d in report["drivers"]))

    def test_uboot_starts_the_runner(self):
        # U-Boot has no Shell: its boot script starts the stick's boot file.
        stick = make_stick(self)
        booted = boot(self, stick, firmware=firmware_of(ARCH, "uboot"))
        self.assertEqual(booted.written, "0001.json", booted.console[-3000:])
        [(_, report)] = reports(stick)
        self.assertEqual(report["grayramp"]["status"], "0x0")
        checks = self.judged(report)
        self.assertEqual(booted.verdict.startswith("FAIL"), stick_verdict(checks) == "fail",
                         "\n".join("%s %s: %s" % (c.status, c.name, c.detail) for c in checks))


class StickFaults(StickTest):
    """Each fault driver on a stick made with DRIVER=, on X64."""

    def check_fault(self, fault):
        failed, make_options, report_options = STICK_FAULTS[fault]
        stick = make_stick(self, "DRIVER=" + fixture(fault), *make_options)
        booted = boot(self, stick, mode=SMALL_SCREEN)
        [(_, report)] = reports(stick)
        self.assertEqual([(d["file"].upper(), d["start"]) for d in report["drivers"]],
                         [(fault.upper() + ".EFI", "0x0")])
        checks = self.judged(report, *report_options)
        # Debian's own faults stay beside the driver's, known where listed.
        failed, known = self.debian_faults(report, set() if fault in OWN_BLT else COPIES_DOWNWARDS_WRONG, failed)
        # The runner has no budget per fill: that is the report's to set.
        self.assert_verdict(booted.verdict, checks, failed, booted.console,
                            runner_fails=bool(failed - {COST_PER_FILL}) if "--fill-ms" in report_options
                            else None, known=known)
        self.assert_report_command(stick, 1 if failed else 0, *report_options)


def _fault_test(fault):
    return lambda self: self.check_fault(fault)


for _fault in STICK_FAULTS:
    setattr(StickFaults, "test_" + _fault, _fault_test(_fault))


if __name__ == "__main__":
    if sys.argv[1:] == ["--faults"]:
        # For CMake: each fault's test with its architecture.
        print("\n".join("%s:StickFaults.test_%s" % (FAULTS_ARCH, fault) for fault in STICK_FAULTS))
    else:
        unittest.main()
