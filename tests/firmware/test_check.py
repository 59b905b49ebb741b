"""./grayramp check's verdicts, proven on real firmware: it passes Debian's
firmware, fails firmware made to misbehave by one fault driver at a time
(tests/fixtures/) on the check that the fault breaks and on no other, and
gives no verdict, with a clear reason, when it cannot judge. Its exit
status says which, and Ctrl-C stops it cleanly.

GRAYRAMP_ARCH picks the architecture, GRAYRAMP_BUILD the build directory.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from xml.etree import ElementTree

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCH = os.environ.get("GRAYRAMP_ARCH", "ia32")
BUILD = os.environ.get("GRAYRAMP_BUILD", os.path.join(REPO, "build"))
CHECK = os.path.join(REPO, "grayramp")
sys.path.insert(0, REPO)

from tests.jobs import interruptible  # noqa: E402
from harness import expectations  # noqa: E402
from harness.exerciser import DEFAULT_MODES  # noqa: E402
from harness.probe import PROBE_FILE, parse_probe  # noqa: E402
from harness.provenance import sha256  # noqa: E402
from harness.arches import TEST_CERT, TEST_KEY, TEST_KEY_PASSPHRASE  # noqa: E402
from harness.checks import (BAD_PARAMETERS, BLT_BUFFER_TO_VIDEO, BLT_VIDEO_FILL, BLT_VIDEO_TO_BUFFER,  # noqa: E402,E501
                            BLT_VIDEO_TO_VIDEO, CONSOLE_TEXT, COST_PER_FILL, DEBUG_LOG, DEVICE_VIEW, EVERY_MODE,
                            EXIT_STATUS, FAILURE_AT_ONCE, FRAME_BUFFER, GOP_FOUND, LAST_SCREEN, LEVELS_RISE,
                            MODE_AS_ASKED, MODE_FACTS, MODE_KEPT, NAMES, NO_WHITE, PAUSES_TAKEN, SOLID_GRAY,
                            SWEEP_SEEN)

# The exerciser's checks, the device's view of its stages and the debug
# log: no fault in GrayRamp's own fills can affect them.
EXERCISED = {MODE_FACTS, FRAME_BUFFER, BLT_VIDEO_FILL, BLT_BUFFER_TO_VIDEO, BLT_VIDEO_TO_BUFFER, BLT_VIDEO_TO_VIDEO,
             BAD_PARAMETERS, EVERY_MODE, DEVICE_VIEW, DEBUG_LOG}
# The checks that cannot be affected by a fault in how Blt fills the whole screen.
UNAFFECTED = {EXIT_STATUS, CONSOLE_TEXT, GOP_FOUND, MODE_KEPT, PAUSES_TAKEN, COST_PER_FILL} | EXERCISED

# Each fault in the rest of the Graphics Output (tests/fixtures/), the one
# check that must catch it, the checks it leaves without evidence (the
# device's view of a stage whose own readback is already wrong, and what
# cannot be tried safely), and the options it needs. They run on X64,
# each with the default options: the SetMode faults too, as the default
# run sets one other mode and back.
GRAPHICS_OUTPUT_FAULTS = {
    "StrideWrong": (FRAME_BUFFER, {DEVICE_VIEW}, ()),
    "FormatWrong": (FRAME_BUFFER, {DEVICE_VIEW}, ()),
    "BaseWrong": (FRAME_BUFFER, {DEVICE_VIEW}, ()),
    "SizeTooSmall": (MODE_FACTS, {FRAME_BUFFER, DEVICE_VIEW}, ()),
    "DeltaIgnored": (BLT_BUFFER_TO_VIDEO, {DEVICE_VIEW}, ()),
    "SourceOffsetIgnored": (BLT_BUFFER_TO_VIDEO, {DEVICE_VIEW}, ()),
    "ReadbackWrong": (BLT_VIDEO_TO_BUFFER, {DEVICE_VIEW}, ()),
    "DestinationOffsetIgnored": (BLT_VIDEO_TO_BUFFER, {DEVICE_VIEW}, ()),
    "OverlapWrong": (BLT_VIDEO_TO_VIDEO, {DEVICE_VIEW}, ()),
    "FillMisplaced": (BLT_VIDEO_FILL, {DEVICE_VIEW}, ()),
    "InvalidAccepted": (BAD_PARAMETERS, set(), ()),
    "SetModeNoClear": (EVERY_MODE, set(), ()),
    "SetModeStale": (EVERY_MODE, set(), ()),
    "ShadowCopy": (DEVICE_VIEW, set(), ()),
    "Asserts": (DEBUG_LOG, set(), ()),
}
FAULTS_ARCH = "x64"
# The screen of the tests whose point is not the screen: the fault drivers
# (no fault depends on its size) and the stick's own ways. A quarter of the
# pixels makes each fill, readback and picture a quarter of the work;
# Debian's own firmware is judged on its default screen.
SMALL_SCREEN = "640x480"

# What Debian's own firmware gets wrong, by the driver of the display
# device, and the words of the check that show it. Its driver for the VGA
# family, bochs-display and ramfb (OVMF's and AAVMF's alike) leaves the
# first destination row of every VideoToVideo copy downwards as it was, and
# the first such copy is case 8; its virtio-gpu driver copies right but
# answers SetMode(MaxMode) with EFI_INVALID_PARAMETER, where UEFI 2.10
# section 12.9 names EFI_UNSUPPORTED. (The fault drivers above copy right,
# so that each is proven alone.)
COPIES_DOWNWARDS_WRONG = {BLT_VIDEO_TO_VIDEO: "case 8: VideoToVideo from (131,9) to (11,121)"}
DEBIAN_WRONG = {"virtio-gpu-pci": {BAD_PARAMETERS: "invalid.set_mode: SetMode(MaxMode"}}


# How junit.xml shows each status: True passed, False failed, None skipped.
JUNIT = {"pass": True, "fail": False, "known": None, "n/a": None, "not judged": None}


def listed(report):
    """Whether Debian's list of known faults names this run's firmware build."""
    return any(report["firmware_sha256"] in e.firmware for e in expectations.load([os.path.join(REPO, expectations.SHIPPED)]))


def assert_debian_verdict(test, status, report, output, strict=False):
    """Debian's firmware fails exactly what its driver for the device gets
    wrong, and nothing else: each a known fault of that build (exit 0)
    where Debian's list names the build and the run is not --strict, else
    a failure (exit 1) that says which known fault it resembles."""
    wrong = DEBIAN_WRONG.get(report["display"].split(" ")[0], COPIES_DOWNWARDS_WRONG)
    failed = {c["name"]: c for c in report["checks"] if c["status"] in ("fail", "known")}
    test.assertEqual(set(failed), set(wrong), output)
    for name, words in wrong.items():
        test.assertIn(words, failed[name]["detail"])
    if listed(report) and not strict:
        test.assertEqual((status, report["verdict"]), (0, "known"), output)
        test.assertEqual({c["status"] for c in failed.values()}, {"known"}, output)
        for check in failed.values():
            cases = "; ".join(k["case"] for k in check["known"] if k["case"])
            test.assertIn("known fault: %s%s: %s" % (check["name"], ", " + cases if cases else "",
                                                      check["known"][0]["why"]), output)
    else:
        test.assertEqual((status, report["verdict"]), (1, "fail"), output)
        test.assertEqual({c["status"] for c in failed.values()}, {"fail"}, output)
    # The blt stage's own readback is wrong: the device's view is judged on the other stages.
    unjudged = {c["name"] for c in report["checks"] if c["status"] == "not judged"}
    test.assertEqual(unjudged, set(), output)


# The tutorial shows make check's table on the default architecture; each
# check's line there, its mark and its name, as a real run prints it.
TUTORIAL = os.path.join(REPO, "docs", "tutorial.md")
TUTORIAL_ARCH = "ia32"
CHECK_LINE = re.compile(r"^ *(PASS|FAIL|KNOWN|n/a|----) +(\S.*?)  ", re.M)


def tutorial_table():
    """The marks and names of the checks in the tutorial's make check table."""
    with open(TUTORIAL, encoding="utf-8") as f:
        text = f.read()
    start = text.index("    GrayRamp check on %s" % TUTORIAL_ARCH)
    return CHECK_LINE.findall(text[start:text.index("\n\n", start)])


def check(test, *options, arch=ARCH, env=None):
    """Runs ./grayramp check (with env added to the environment); returns
    (exit status, report.json, output). The report also holds the probe's
    facts as read back ("probe"), and its junit.xml testcases ("junit")."""
    out = tempfile.mkdtemp(prefix="grayramp-check-test-")
    test.addCleanup(subprocess.run, ["rm", "-rf", out])
    command = [CHECK, "check", "--arch", arch, "--build", BUILD, "--image", os.path.join(BUILD, arch, "GrayRamp.efi"),
               "--out", out, *options]
    done = subprocess.run(command, capture_output=True, text=True, timeout=1100, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, **(env or {})))
    try:
        with open(os.path.join(out, "report.json")) as f:
            report = json.load(f)
        cases = ElementTree.parse(os.path.join(out, "junit.xml")).getroot().findall("testcase")
        # Each check's testcase: True passed, False failed or in error, None skipped (not judged).
        report["junit"] = {NAMES.get(case.get("name"), case.get("name")): None if case.find("skipped") is not None
                           else case.find("failure") is None and case.find("error") is None for case in cases}
        probe = os.path.join(out, "report", PROBE_FILE)
        if os.path.exists(probe):
            with open(probe, "rb") as f:
                report["probe"] = parse_probe(f.read())
    except OSError:
        report = None
    # Keep what a failing test needs to explain itself.
    logs = os.path.join(BUILD, "tests", "logs", arch, test.id().split(".", 1)[-1])
    os.makedirs(logs, exist_ok=True)
    subprocess.run(["cp", "-r", out + "/.", logs])
    return done.returncode, report, done.stdout + done.stderr


def fixture(name, arch=ARCH):
    return os.path.join(BUILD, arch, "fixtures", name + ".efi")


class Verdicts(unittest.TestCase):
    def failed(self, report):
        return {c["name"] for c in report["checks"] if c["status"] == "fail"}

    def test_debian_firmware(self):
        status, report, output = check(self)
        assert_debian_verdict(self, status, report, output)
        self.assertLessEqual(EXERCISED, {c["name"] for c in report["checks"]}, output)
        # With no --modes, one mode of another size than the current one set, and back.
        self.assertEqual(report["stages"][-1]["arguments"], ["modes", DEFAULT_MODES[0]])
        self.assertEqual(report["stages"][-1]["modes"], 1, output)
        self.assertEqual(report["gop"]["resolution"], report["mode"])
        self.assertGreaterEqual(report["gop"]["instances"], 1)
        self.assertIn(report["gop"]["pixel_format"], ("PixelBlueGreenRedReserved8BitPerColor",
                                                      "PixelRedGreenBlueReserved8BitPerColor"))
        self.assertGreater(report["run_seconds"], 1.275)
        # junit.xml: one testcase per check, passing, failing or skipped as the report says.
        self.assertEqual(report["junit"], {c["name"]: JUNIT[c["status"]] for c in report["checks"]})
        if ARCH == TUTORIAL_ARCH:
            self.assertEqual(tutorial_table(), CHECK_LINE.findall(output), "docs/tutorial.md's table, as a real run")

    def test_debian_firmware_strict(self):
        # --strict applies no list: Debian's known faults fail as any other.
        status, report, output = check(self, "--strict")
        assert_debian_verdict(self, status, report, output, strict=True)

    def test_failure_path_passes(self):
        # No display: the firmware's own way of starting the image, and
        # exactly the failure line, at once.
        status, report, output = check(self, "--gop", "none")
        self.assertEqual((status, report["verdict"]), (0, "pass"), output)
        self.assertIn(FAILURE_AT_ONCE, [c["name"] for c in report["checks"]])

    def assert_fault_caught(self, fault, expected, *options, unaffected=UNAFFECTED):
        driver = ("--driver", fixture(fault), "--res", SMALL_SCREEN) if fault else ()
        status, report, output = check(self, *driver, *options)
        self.assertEqual(status, 1, output)
        self.assertEqual(report["verdict"], "fail")
        failed = self.failed(report)
        self.assertTrue(expected <= failed, "%s: expected %s among the failed checks, got %s\n%s" % (
            fault, sorted(expected), sorted(failed), output))
        self.assertEqual(failed & unaffected, set(), "a check the fault cannot affect failed:\n" + output)
        self.assertEqual({name for name, passed in report["junit"].items() if passed is False}, failed)
        return report

    def test_partial_fill_is_caught(self):
        self.assert_fault_caught("PartialFill", {LAST_SCREEN, SOLID_GRAY})

    def test_lost_channel_is_caught(self):
        report = self.assert_fault_caught("LostChannel", {SOLID_GRAY, LAST_SCREEN})
        last = next(c for c in report["checks"] if c["name"] == LAST_SCREEN)
        self.assertIn("not gray", last["detail"])

    def test_no_draw_is_caught(self):
        report = self.assert_fault_caught("NoDraw", {SWEEP_SEEN, LAST_SCREEN})
        # No fill to look at: those checks are not judged, never passed.
        unjudged = {c["name"] for c in report["checks"] if c["pass"] is None}
        self.assertEqual(unjudged, {SOLID_GRAY, LEVELS_RISE})
        # junit.xml skips what is not judged, and the known faults beside it.
        self.assertEqual({name for name, passed in report["junit"].items() if passed is None},
                         unjudged | {c["name"] for c in report["checks"] if c["status"] == "known"})

    def test_wrong_level_is_caught(self):
        self.assert_fault_caught("WrongLevel", {NO_WHITE, LAST_SCREEN})

    def test_slow_fill_passes_at_its_cost(self):
        status, report, output = check(self, "--driver", fixture("SlowFill"), "--res", SMALL_SCREEN)
        self.assertEqual(status, 0, output)
        # The fault adds a 20 ms stall to every fill: a figure, until a budget is set.
        self.assertGreaterEqual(report["per_fill_ms"], 20, output)
        self.assertNotIn(COST_PER_FILL, {c["name"] for c in report["checks"]})

    def test_slow_fill_fails_a_budget(self):
        self.assert_fault_caught("SlowFill", {COST_PER_FILL}, "--fill-ms", "10", unaffected=UNAFFECTED - {
            COST_PER_FILL})

    def test_blt_only_frame_buffer_is_not_applicable(self):
        # AAVMF's and AAVMF32's virtio-gpu-pci mode is PixelBltOnly: no frame buffer to
        # judge, said and never passed; GrayRamp draws with Blt alone.
        status, report, output = check(self, "--device", "virtio-gpu-pci")
        assert_debian_verdict(self, status, report, output)
        frame_buffer = next(c for c in report["checks"] if c["name"] == FRAME_BUFFER)
        self.assertEqual((frame_buffer["pass"], frame_buffer.get("applies")), (None, False), output)
        self.assertIn("PixelBltOnly", frame_buffer["detail"])
        self.assertIsNone(report["junit"][FRAME_BUFFER])  # skipped
        self.assertEqual((report["gop"]["pixel_format"], report["gop"]["frame_buffer_size"]), ("PixelBltOnly", "0x0"))
        self.assertIn("n/a    %s" % FRAME_BUFFER, output)
        self.assertIn("1 not applicable", output)

    def test_every_mode(self):
        status, report, output = check(self, "--modes", "all")
        assert_debian_verdict(self, status, report, output)
        modes = [c for c in report["checks"] if c["name"] == EVERY_MODE]
        self.assertEqual(len(modes), 1, output)
        self.assertIn("%d modes passed" % len(report["gop"]["modes"]), modes[0]["detail"])
        self.assertEqual(report["stages"][-1]["modes"], len(report["gop"]["modes"]))

    def test_mode_not_offered_is_caught(self):
        # OVMF starts qxl-vga in 1280x800 whatever it is asked: the sweep is fine, the mode is not.
        # With no fault driver, Debian's own VideoToVideo fails too.
        # Both are known faults of Debian's builds: --strict, to see them fail.
        report = self.assert_fault_caught(None, {MODE_AS_ASKED}, "--device", "qxl-vga", "--res", "640x480",
                                          "--strict", unaffected=UNAFFECTED - set(COPIES_DOWNWARDS_WRONG))
        self.assertEqual(self.failed(report), {MODE_AS_ASKED} | set(COPIES_DOWNWARDS_WRONG))
        self.assertEqual(report["asked"]["mode"], [640, 480])


class GraphicsOutputFaults(unittest.TestCase):
    """One test per fault of GRAPHICS_OUTPUT_FAULTS: test_<fixture>."""

    def caught(self, fault):
        own, unjudged, options = GRAPHICS_OUTPUT_FAULTS[fault]
        status, report, output = check(self, "--driver", fixture(fault, FAULTS_ARCH), "--res", SMALL_SCREEN, *options,
                                       arch=FAULTS_ARCH)
        self.assertEqual((status, report and report["verdict"]), (1, "fail"), output)
        failed = {c["name"] for c in report["checks"] if c["status"] == "fail"}
        self.assertEqual(failed, {own}, "%s must fail %r and no other check:\n%s" % (fault, own, output))
        not_judged = {c["name"] for c in report["checks"] if c["pass"] is None and c.get("applies") is not False}
        self.assertLessEqual(not_judged, unjudged, output)
        self.assertEqual({name for name, passed in report["junit"].items() if passed is False}, {own})
        # Every fault driver puts its own Blt in the located instance: the
        # probe names it as the Graphics Output's driver, and its image as
        # the file holds it.
        with open(fixture(fault, FAULTS_ARCH), "rb") as f:
            image = f.read()
        self.assertEqual((report["probe"]["driver"], report["probe"]["driver_image"]),
                         ("file \\drivers\\1\\%s.efi" % fault, "pe-%d-%08x" % (len(image), zlib.crc32(image))))
        # The output names the driver given, its load and start, and that it drives what was located.
        self.assertIn("driver:      %s: loaded and started (the Shell's load: SHELL_SUCCESS, 0x0); it drives the "
                      "located Graphics Output" % fixture(fault, FAULTS_ARCH), output)


for _fault in GRAPHICS_OUTPUT_FAULTS:
    setattr(GraphicsOutputFaults, "test_" + _fault, lambda self, fault=_fault: self.caught(fault))


class NoVerdict(unittest.TestCase):
    """Runs that cannot be judged: exit status 2, and the reason."""

    def assert_no_verdict(self, expected, *options, arch=ARCH):
        status, report, output = check(self, *options, arch=arch)
        self.assertEqual(status, 2, output)
        self.assertEqual(report["verdict"], "error")
        self.assertIn(expected, report["error"])
        self.assertIn(expected, output)
        return report

    def test_driver_that_fails_to_load(self):
        # With no display the fault driver finds no Graphics Output to patch.
        report = self.assert_no_verdict("NoDraw.efi failed to load", "--gop", "none",
                                        "--driver", fixture("NoDraw"))
        self.assertIn("error in StartImage: Not Found", report["error"])  # the Shell's own words

    def test_driver_for_another_architecture(self):
        other = {"ia32": "x64", "x64": "aa64", "aa64": "x64"}[ARCH]
        self.assert_no_verdict("it is built for %s" % other, "--driver", fixture("NoDraw", arch=other))

    def test_image_the_firmware_cannot_start(self):
        other = {"ia32": "x64", "x64": "aa64", "aa64": "x64"}[ARCH]
        # Read off the file before anything boots: the firmware would say only EFI_UNSUPPORTED.
        self.assert_no_verdict("it is built for %s" % other, "--image", os.path.join(BUILD, other, "GrayRamp.efi"))


class OwnFirmware(unittest.TestCase):
    """FIRMWARE= and VARS=: a build of the user's own, here copies of
    Debian's X64 OVMF builds, booted on the machine each needs: the build
    without SMM modules without SMM (and under KVM where the probe allows),
    the Secure Boot build with them on the SMM machine."""

    def own(self, path):
        directory = tempfile.mkdtemp(prefix="grayramp-own-firmware-")
        self.addCleanup(subprocess.run, ["rm", "-rf", directory])
        subprocess.run(["cp", path, directory], check=True)
        return os.path.join(directory, os.path.basename(path))

    def qemu_cmdline(self):
        """The command line of the run just made, as check() kept it."""
        with open(os.path.join(BUILD, "tests", "logs", "x64", self.id().split(".", 1)[-1], "qemu.cmdline")) as f:
            return f.read()

    def test_firmware_by_path_with_a_blank_store(self):
        from harness.accel import kvm_usable
        from harness.cli.common import KVM_CACHE
        code = self.own("/usr/share/OVMF/OVMF_CODE_4M.fd")
        status, report, output = check(self, "--firmware", code, arch="x64")
        assert_debian_verdict(self, status, report, output)  # it is Debian's build, under another name
        self.assertEqual(report["firmware"], code)
        self.assertNotIn("smm=on", self.qemu_cmdline())
        usable, why = kvm_usable(KVM_CACHE)
        self.assertEqual(report["accel"], ["kvm" if usable else "tcg", why])

    def test_secure_boot_active_is_no_verdict(self):
        code = self.own("/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd")
        status, report, output = check(self, "--firmware", code,
                                       "--vars", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", arch="x64")
        self.assertEqual(status, 2, output)
        self.assertIn("Secure Boot is active", report["error"])  # so the build booted as far as its Shell
        self.assertIn("SECUREBOOT=1", report["error"])
        self.assertIn("-machine q35,smm=on", self.qemu_cmdline())


class KnownFaults(unittest.TestCase):
    """Lists of known faults on real firmware: a team's own list, recorded
    from one run, accepts exactly that run's faults, on X64 with Debian's
    build given by path."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="grayramp-known-faults-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.directory])
        self.firmware = os.path.join(self.directory, "OVMF_CODE_4M.fd")
        subprocess.run(["cp", "/usr/share/OVMF/OVMF_CODE_4M.fd", self.firmware], check=True)

    def run_check(self, *options):
        return check(self, "--firmware", self.firmware, "--res", SMALL_SCREEN, *options, arch=FAULTS_ARCH)

    def test_recorded_faults_are_known_and_a_new_one_is_not(self):
        recorded = os.path.join(self.directory, "mine.toml")
        old = "--driver", fixture("WrongLevel", FAULTS_ARCH)
        status, report, output = self.run_check(*old, "--record", recorded)
        self.assertEqual((status, report["verdict"]), (1, "fail"), output)
        self.assertIn("recorded: ", output)
        status, report, output = self.run_check(*old, "--expect", recorded)
        self.assertEqual((status, report["verdict"]), (0, "known"), output)
        self.assertEqual({c["name"] for c in report["checks"] if c["status"] == "known"},
                         {NO_WHITE, LAST_SCREEN} | set(COPIES_DOWNWARDS_WRONG), output)
        # A second fault driver: only its fault is new.
        both = "--driver", fixture("WrongLevel", FAULTS_ARCH) + "," + fixture("InvalidAccepted", FAULTS_ARCH)
        status, report, output = self.run_check(*both, "--expect", recorded)
        self.assertEqual((status, report["verdict"]), (1, "fail"), output)
        self.assertEqual({c["name"] for c in report["checks"] if c["status"] == "fail"}, {BAD_PARAMETERS}, output)

    def test_a_teams_list_lasts_while_its_driver_does(self):
        # A team's list, recorded with its Graphics Output driver over Debian's firmware.
        ours = os.path.join(self.directory, "ours.toml")
        driver = fixture("WrongLevel", FAULTS_ARCH)
        status, report, output = self.run_check("--driver", driver, "--record", ours)
        self.assertEqual((status, report["verdict"]), (1, "fail"), output)
        self.assertTrue(report["gop"]["driver"].endswith("\\" + os.path.basename(driver)), output)
        image_of = report["gop"]["driver_image"]
        with open(ours) as f:
            self.assertIn('driver = ["%s"]' % image_of, f.read())
        # The next build of the firmware: one byte changed outside the driver
        # (in the free space of its first volume). Debian's list no longer
        # names it; the team's, scoped to the driver, still holds.
        with open(self.firmware, "rb") as f:
            data = bytearray(f.read())
        free = data.find(b"\xff" * 0x10000)
        self.assertGreater(free, 0)
        data[free + 0x8000] ^= 1
        with open(self.firmware, "wb") as f:
            f.write(data)
        status, report, output = self.run_check("--driver", driver, "--expect", ours)
        self.assertEqual((status, report["verdict"]), (0, "known"), output)
        self.assertIn("your list %s: entries " % ours, output)
        # The driver rebuilt with a change (its PE header's time stamp): the
        # team's list names the build it was recorded on, and says so.
        rebuilt = os.path.join(self.directory, "WrongLevel.efi")
        with open(driver, "rb") as f:
            image = bytearray(f.read())
        image[int.from_bytes(image[0x3c:0x40], "little") + 8] ^= 1
        with open(rebuilt, "wb") as f:
            f.write(image)
        status, report, output = self.run_check("--driver", rebuilt, "--expect", ours)
        self.assertEqual((status, report["verdict"]), (1, "fail"), output)
        # The whole of each detail is report.json's; the terminal's lines are cut short.
        details = "; ".join(c["detail"] for c in report["checks"])
        self.assertIn("your list %s, entry 1 names this " % ours, details)
        self.assertIn("but it names driver %s; this build is " % image_of, details)
        self.assertIn("re-record, or widen the entry's scope", details)
        self.assertIn("your list %s names its faults for driver " % ours, output)

    def test_a_listed_fault_that_does_not_happen_fails(self):
        listed = os.path.join(self.directory, "stale.toml")
        with open(listed, "w") as f:
            f.write('[[fault]]\nfirmware = ["%s"]\ncheck = "gop.debug_log"\ncase = ""\nfound = 2026-12-25\n'
                    'why = "an ASSERT this build no longer makes"\n' % sha256(self.firmware))
        status, report, output = self.run_check("--expect", listed)
        self.assertEqual((status, report["verdict"]), (1, "fail"), output)
        debug = next(c for c in report["checks"] if c["name"] == DEBUG_LOG)
        self.assertEqual(debug["status"], "fail", output)
        self.assertIn("did not happen: %s, entry 1: drop it from the list" % listed, debug["detail"])


class SecureBootCheck(unittest.TestCase):
    def test_signed_image_passes_under_secure_boot(self):
        status, report, output = check(self, "--secureboot", arch="x64")
        self.assertEqual(status, 0, output)
        # Nothing failed; no PASS, for the exerciser cannot run without the Shell.
        self.assertEqual((report["verdict"], report["boot"], report["asked"]["secureboot"]),
                         ("partial", "loader", True))
        self.assertEqual(os.path.basename(report["firmware"]), "OVMF_CODE_4M.snakeoil.fd")
        self.assertEqual(report["secure_boot"]["active"], True, output)
        self.assertEqual({c["id"] for c in report["checks"] if c["status"] == "not judged"},
                         {"gop.mode_facts", "gop.frame_buffer", "gop.blt_video_fill", "gop.blt_buffer_to_video",
                          "gop.blt_video_to_buffer", "gop.blt_video_to_video", "gop.bad_parameters",
                          "gop.every_mode", "gop.device_view"}, output)

    def test_a_store_that_enrolls_no_keys_is_no_secure_boot(self):
        # Debian's blank store beside the Secure Boot build: no PK, so the
        # firmware is in setup mode and starts any image.
        status, report, output = check(self, "--secureboot", "--firmware", "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd",
                                       "--vars", "/usr/share/OVMF/OVMF_VARS_4M.fd", "--key", TEST_KEY,
                                       "--cert", TEST_CERT, arch="x64",
                                       env={"GRAYRAMP_KEY_PASSPHRASE": TEST_KEY_PASSPHRASE})
        self.assertEqual((status, report["verdict"]), (1, "fail"), output)
        self.assertEqual([c["id"] for c in report["checks"] if c["status"] == "fail"],
                         ["secureboot.unsigned_refused"], output)
        self.assertEqual(report["secure_boot"]["active"], False, output)


class Interrupted(unittest.TestCase):
    def interrupt(self, when):
        """Starts a check and, once when(output so far) holds, sends SIGINT
        to its whole process group, as a terminal sends Ctrl-C. Returns
        (exit status, output, report.json, the run's own temporary directory)."""
        scratch = tempfile.mkdtemp(prefix="grayramp-interrupt-")
        self.addCleanup(subprocess.run, ["rm", "-rf", scratch])
        out, tmp = os.path.join(scratch, "out"), os.path.join(scratch, "tmp")
        os.mkdir(tmp)
        process = subprocess.Popen([CHECK, "check", "--arch", ARCH, "--image",
                                    os.path.join(BUILD, ARCH, "GrayRamp.efi"), "--out", out],
                                   env=dict(os.environ, TMPDIR=tmp), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True, preexec_fn=interruptible)
        self.addCleanup(process.stdout.close)
        output = ""
        try:
            # Progress lines come as the boot goes on; the pipe ends if the check does.
            for line in process.stdout:
                output += line
                if when(output, out):
                    break
            self.assertIsNone(process.poll(), "./grayramp check ended before it could be interrupted:\n" + output)
            os.killpg(process.pid, signal.SIGINT)
            output += process.stdout.read()
            status = process.wait(60)
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
        with open(os.path.join(out, "report.json")) as f:
            report = json.load(f)
        return status, output, report, tmp

    def assert_stopped_cleanly(self, status, output, report, tmp):
        self.assertEqual(status, 130, output)
        self.assertIn("interrupted", output)
        self.assertNotIn("Traceback", output)
        self.assertEqual(report["verdict"], "interrupted")
        self.assertEqual(os.listdir(tmp), [], "temporary files left behind")
        self.assertEqual(running_with(tmp), [], "a process of the run is still running")

    def test_ctrl_c_stops_qemu_and_leaves_nothing(self):
        # Once QEMU is running (qemu.cmdline is written as it starts), into the boot.
        status, output, report, tmp = self.interrupt(
            lambda output, out: "booting " in output and os.path.exists(os.path.join(out, "qemu.cmdline")))
        self.assert_stopped_cleanly(status, output, report, tmp)

    def test_ctrl_c_after_the_sweep_keeps_what_the_screen_showed(self):
        status, output, report, tmp = self.interrupt(lambda output, out: "the image returned after" in output)
        self.assert_stopped_cleanly(status, output, report, tmp)
        statuses = {c["name"]: c["status"] for c in report["checks"]}
        self.assertEqual((statuses[SWEEP_SEEN], statuses[SOLID_GRAY], statuses[LAST_SCREEN]),
                         ("pass", "pass", "pass"), output)
        self.assertEqual(statuses[EXIT_STATUS], "not judged", output)


def running_with(text):
    """Processes whose command line mentions text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


class FirmwareFileErrors(unittest.TestCase):
    """Files that are no firmware for the architecture: refused before any
    boot in one line, exit status 2."""

    def test_errors(self):
        directory = tempfile.mkdtemp(prefix="grayramp-firmware-files-")
        self.addCleanup(subprocess.run, ["rm", "-rf", directory])
        not_firmware = os.path.join(directory, "notes.fd")
        with open(not_firmware, "wb") as f:
            f.write(b"not a firmware image\n" * 1000)
        unreadable = os.path.join(directory, "unreadable.fd")
        os.mkdir(unreadable)
        truncated = os.path.join(directory, "truncated.fd")
        with open("/usr/share/OVMF/OVMF_CODE_4M.fd", "rb") as f, open(truncated, "wb") as cut:
            cut.write(f.read(1 << 20))  # head -c 1M
        cases = {
            "missing": ("x64", ("--firmware", os.path.join(directory, "none.fd")), "does not exist"),
            "not a file": ("x64", ("--firmware", unreadable), "is not a readable file"),
            "not firmware": ("x64", ("--firmware", not_firmware), "is not a UEFI firmware image"),
            "truncated": ("x64", ("--firmware", truncated), "but the file ends at 1048576: is it truncated?"),
            "other architecture": ("x64", ("--firmware", "/usr/share/AAVMF/AAVMF_CODE.fd"),
                                   "holds aa64 code, not x64"),
            "X64 firmware for ia32": ("ia32", ("--firmware", "/usr/share/OVMF/OVMF_CODE_4M.fd"),
                                      "holds x64 code, not ia32: use --arch x64 (ARCH=x64)"),
            "IA32 firmware for x64": ("x64", ("--firmware", "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"),
                                      "holds ia32 code, not x64: use --arch ia32 (ARCH=ia32)"),
            "AArch64 firmware for arm": ("arm", ("--firmware", "/usr/share/AAVMF/AAVMF_CODE.fd"),
                                         "holds aa64 code, not arm: use --arch aa64 (ARCH=aa64)"),
            "store not a store": ("x64", ("--firmware", "/usr/share/OVMF/OVMF_CODE_4M.fd", "--vars", not_firmware),
                                  "is neither a variable store nor blank"),
        }
        for case, (arch, options, expected) in cases.items():
            with self.subTest(case):
                status, report, output = check(self, *options, arch=arch)
                self.assertEqual(status, 2, output)
                self.assertIn(expected, report["error"])
                self.assertNotIn("\n", report["error"])
                self.assertEqual((report["error_kind"], report["checks"]), ("firmware-file", []))
                self.assertIsNone(report.get("accel"), "a machine was started")


if __name__ == "__main__" and sys.argv[1:] == ["--faults"]:
    # For CMake: the Graphics Output faults' tests, and the architecture they run on.
    print("\n".join("%s:GraphicsOutputFaults.test_%s" % (FAULTS_ARCH, f) for f in GRAPHICS_OUTPUT_FAULTS))
elif __name__ == "__main__":
    unittest.main()
