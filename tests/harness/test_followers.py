"""The boot manager's and U-Boot's starts, followed by the very code that
follows a real run (harness.families) and judged by the verdict: console
lines as the firmware printed them (excerpts of real serial logs) and
screens, replayed by a stand-in for the machine. No firmware is booted."""

import unittest

from builders import H, W, console, gray, over  # first: puts the repository on the path
from harness.arches import ARCHES, firmware_of
from harness.checks import DEVICE_VIEW, EXIT_STATUS, GOP_FOUND, LAST_SAMPLE, SOLID_GRAY, UNSIGNED_REFUSED, verdict
from harness.conformance import EXERCISER_CHECKS
from harness.errors import FirmwareError
from harness.families import uboot, uefi
from harness.families.boot_manager import WITNESS_SLOT, follow_boot_manager
from harness.grayramp import LAST_LEVEL
from harness.screen import classify
from harness.session import Display, Plan

ESC = "\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H"
USB = '"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:01.0-1" from PciRoot(0x0)/Pci(0x1,0x0)/USB(0x0,0x0)'
WITNESS = '"UEFI Misc Device" from PciRoot(0x0)/Pci(0x%X,0x0)' % WITNESS_SLOT
UI_APP = '"UiApp" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(462CAA21-7614-4503-836E-8AB6F4662331)'
SHELL = '"EFI Internal Shell" from Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1)'
GRAYRAMP_STARTS, GRAYRAMP_RETURNS = 0.2, 2.6  # machine seconds


class ReplayMachine:
    """Stands in for harness.qemu.Machine: the console grows as recorded
    over machine time, and each screendump takes `step` seconds and shows
    screen(t)."""

    def __init__(self, lines, screen, displays=("-device", "VGA,id=display0"), step=0.02):
        self.lines = sorted(lines)  # (machine seconds, text)
        self.screen, self.displays, self.step = screen, displays, step
        self.now, self.serial = 0.0, ""
        self.arrivals = []  # (end offset, machine seconds) of each line as it came
        self.accel, self.accel_why, self.abort_on = "tcg", "a replay", {}
        self.powered_off = False
        self._advance(0.0)

    def _advance(self, seconds):
        self.now += seconds
        while self.lines and self.lines[0][0] <= self.now:
            at, line = self.lines.pop(0)
            self.serial += line
            self.arrivals.append((len(self.serial), at))

    def clock(self):
        return self.now

    def text(self, start=0, end=None):
        return self.serial[start:end]

    def arrived(self, offset):
        return next(at for end, at in self.arrivals if end > offset)

    def has(self, needle, start=0):
        return self.serial.find(needle, start) >= 0

    def wait_for(self, needle, start=0, timeout=None, what=None, kind="hang"):
        while True:
            index = self.serial.find(needle, start)
            if index >= 0:
                return index + len(needle)
            if not self.lines:
                raise FirmwareError("%s never came" % (what or repr(needle)), kind)
            self._advance(self.lines[0][0] - self.now)

    def frame(self, device=None, keep_thumbnail=False, since=None):
        self._advance(self.step)
        return classify(W, H, self.screen(self.now), taken=self.now, since=since, keep_thumbnail=keep_thumbnail)

    def run_for(self, seconds, until):
        end = self.now + seconds
        while self.now < end and not until():
            self._advance(min(0.005, end - self.now))

    def fail(self, message, kind="hang"):
        raise FirmwareError(message, kind)

    def power_off(self):
        self.powered_off = True


def sweep_screen(after):
    """The console, then GrayRamp's sweep, then what the firmware draws."""
    def screen(t):
        if t < GRAYRAMP_STARTS:
            return console()
        if t >= GRAYRAMP_RETURNS:
            return after
        return gray(min(LAST_LEVEL, int((t - GRAYRAMP_STARTS) / (GRAYRAMP_RETURNS - GRAYRAMP_STARTS) * 300)))
    return screen


def unchanged(t):
    return console()


def boot_manager(lines, screen=sweep_screen(gray(40)), displays=(Display("VGA"),), witness=None, progress=None):
    """GrayRamp's start as the boot manager's lines show it, and its checks
    with those beyond it (under Secure Boot when given a witness)."""
    arch = ARCHES["ia32"]
    plan = Plan(arch, "GrayRamp.efi", boot="loader", displays=displays, witness=witness, progress=progress)
    machine = ReplayMachine(lines, screen, displays=("-device", "VGA") if displays else ())
    session = follow_boot_manager(machine, plan)
    checks = uefi.judge(session.runs[0], plan, None) + uefi.judge_beyond_start(session, plan)
    return session.runs[0], checks, machine


def u_boot(middle, screen=sweep_screen(gray(40)), displays=(Display("VGA"),), arch="x64",
           returns=GRAYRAMP_RETURNS):
    a = ARCHES[arch]
    plan = Plan(a, "GrayRamp.efi", firmware=firmware_of(a, "uboot"), boot="loader", displays=displays)
    lines = [(0.0, "Found EFI removable media binary efi/boot/bootx64.efi\r\r\n"),
             (0.1, "Booting /efi\\boot\\bootx64.efi\r\r\n")] + middle + [
        (returns, "EFI LOAD FAILED: continuing...\r\r\n"), (returns + 0.1, "\r\n=> ")]
    machine = ReplayMachine(lines, screen, displays=("-device", "VGA") if displays else ())
    session = uboot._follow(machine, plan)
    checks = uboot.judge(session.runs[0], plan, None) + uboot.judge_beyond_start(session, plan)
    return session.runs[0], checks, machine


def failed(checks):
    """The checks that did not pass, but for those the boot asked for
    cannot judge (the exerciser's, with no Shell)."""
    return [c.name for c in checks if c.passed is not True and not c.by_setup]


# What a boot with no Shell to start the exerciser leaves not judged: every
# check of every stage, the modes stage's too, and the device's view.
NOT_EXERCISED = {name for name, _, _ in EXERCISER_CHECKS} | {DEVICE_VIEW}


class BootManager(unittest.TestCase):
    STARTED = [(0.0, ESC + "BdsDxe: loading Boot0001 %s\r\n" % USB),
               (0.1, "BdsDxe: starting Boot0001 %s\r\n" % USB)]

    RETURNED = [(GRAYRAMP_RETURNS, "BdsDxe: loading Boot0000 %s\r\n" % UI_APP),
                (GRAYRAMP_RETURNS + 0.1, "BdsDxe: starting Boot0000 %s\r\n" % UI_APP)]

    def test_a_start_that_returns_success(self):
        run, checks, machine = boot_manager(self.STARTED + self.RETURNED)
        self.assertEqual((run.status, run.console), ("0x0", ""))
        # GrayRamp's own checks pass; the exerciser's are left to a boot from the Shell.
        self.assertEqual(failed(checks), [])
        unjudged = [c for c in checks if c.passed is None]
        self.assertEqual({c.name for c in unjudged}, NOT_EXERCISED)
        self.assertTrue(all(c.by_setup and "BOOT=shell" in c.detail for c in unjudged))
        self.assertEqual(verdict(checks), "partial")
        self.assertTrue(machine.powered_off)
        # The last look is the last sample before the setup screen drew over it.
        self.assertGreaterEqual(run.after.levels[0], 200)

    def test_a_start_that_fails_is_its_exit_status(self):
        run, checks, _ = boot_manager(self.STARTED + [
            (GRAYRAMP_RETURNS, "BdsDxe: failed to start Boot0001 %s: Aborted\r\n" % USB),
            (GRAYRAMP_RETURNS + 0.1, "BdsDxe: loading Boot0000 %s\r\n" % UI_APP)])
        self.assertIn("Aborted", run.status)
        self.assertEqual(failed(checks), [EXIT_STATUS])

    def test_the_sweep_cut_short_is_caught(self):
        # The image returns while the screen is still dark.
        def short(t):
            return console() if t < GRAYRAMP_STARTS else gray(90) if t < GRAYRAMP_RETURNS else gray(40)
        _, checks, _ = boot_manager(self.STARTED + [
            (GRAYRAMP_RETURNS, "BdsDxe: loading Boot0000 %s\r\n" % UI_APP)], screen=short)
        self.assertIn(LAST_SAMPLE, failed(checks))

    def test_the_firmware_drawing_before_its_line_says_so_is_not_the_images(self):
        # The boot manager's console draws its next line on the screen before
        # the serial port has it (seen on AAVMF32 under load): samples of it
        # drawing over the last fill are not the image's...
        late = [(GRAYRAMP_RETURNS + 0.1, "BdsDxe: loading Boot0000 %s\r\n" % UI_APP)]
        run, checks, _ = boot_manager(self.STARTED + late, screen=sweep_screen(over(LAST_LEVEL, 2, console())))
        self.assertEqual(failed(checks), [])
        self.assertEqual(run.after.levels, (LAST_LEVEL,))
        # ... but are, where the sweep had not come near its end.
        def short(t):
            return console() if t < GRAYRAMP_STARTS else gray(90) if t < GRAYRAMP_RETURNS else over(
                90, 2, console())
        _, checks, _ = boot_manager(self.STARTED + late, screen=short)
        self.assertIn(SOLID_GRAY, failed(checks))

    def test_secure_boot_is_active_where_the_unsigned_copy_is_refused(self):
        # The unsigned copy's drive comes first in the boot order, in its own slot.
        offered = [(0.0, ESC + "BdsDxe: loading Boot0001 %s\r\n" % WITNESS)]
        cases = {
            "refused": ([(0.05, "BdsDxe: failed to load Boot0001 %s: Access Denied\r\n" % WITNESS)]
                        + [(t, line.replace("Boot0001", "Boot0002")) for t, line in self.STARTED], True),
            "refused in other words": ([(0.05, "BdsDxe: failed to load Boot0001 %s: Security Violation\r\n"
                                        % WITNESS)] + [(t, line.replace("Boot0001", "Boot0002"))
                                                       for t, line in self.STARTED], True),
            # No Secure Boot: the unsigned copy starts, and is the run followed.
            "started": ([(0.1, "BdsDxe: starting Boot0001 %s\r\n" % WITNESS)], False),
            "not loaded for another cause": ([(0.05, "BdsDxe: failed to load Boot0001 %s: Load Error\r\n"
                                              % WITNESS)] + [(t, line.replace("Boot0001", "Boot0002"))
                                                             for t, line in self.STARTED], None),
            "never named": (self.STARTED, None),
        }
        for label, (lines, active) in cases.items():
            with self.subTest(label):
                run, checks, _ = boot_manager((offered if label != "never named" else []) + lines + self.RETURNED,
                                              witness="GrayRamp-unsigned.efi")
                [refused] = [c for c in checks if c.name == UNSIGNED_REFUSED]
                self.assertEqual(refused.passed, active, refused.detail)
                self.assertEqual(checks[0].passed, True, "GrayRamp's start was not followed")
                self.assertIn("under Secure Boot", next(c.detail for c in checks if c.by_setup))
                self.assertEqual(verdict(checks), {True: "partial", False: "fail", None: "not judged"}[active])

    def test_each_step_is_told_as_it_happens(self):
        told = []
        boot_manager([(0.0, ESC + "BdsDxe: loading Boot0001 %s\r\n" % WITNESS),
                      (0.05, "BdsDxe: failed to load Boot0001 %s: Access Denied\r\n" % WITNESS)]
                     + [(t, line.replace("Boot0001", "Boot0002")) for t, line in self.STARTED] + self.RETURNED,
                     witness="GrayRamp-unsigned.efi", progress=told.append)
        self.assertEqual([text.split(" after ")[0] for text in told], [
            'the unsigned copy: BdsDxe: failed to load Boot0001 %s: Access Denied' % WITNESS,
            "the boot option started", "the boot option returned"])
        self.assertRegex(told[-1], r"returned after 2\.\d s$")

    def test_a_refused_image_is_no_verdict(self):
        with self.assertRaises(FirmwareError) as caught:
            boot_manager([(0.0, "BdsDxe: loading Boot0001 %s\r\n" % USB),
                          (0.1, "BdsDxe: failed to load Boot0001 %s: Access Denied\r\n" % USB)])
        self.assertEqual(caught.exception.kind, "not-started")
        self.assertIn("Access Denied", str(caught.exception))

    def test_no_boot_file_of_ours(self):
        with self.assertRaises(FirmwareError) as caught:
            boot_manager([(0.0, "BdsDxe: loading Boot0001 %s\r\n" % USB),
                          (0.1, "BdsDxe: failed to load Boot0001 %s: Not Found\r\n" % USB),
                          (0.2, "BdsDxe: loading Boot0002 %s\r\n" % SHELL),
                          (0.3, "BdsDxe: starting Boot0002 %s\r\n" % SHELL)], screen=unchanged)
        self.assertEqual(caught.exception.kind, "boot-manager")


class UBoot(unittest.TestCase):
    def test_a_sweep_that_returns(self):
        run, checks, machine = u_boot([])
        self.assertEqual((run.status, run.console), ("0x0", ""))
        self.assertEqual(failed(checks), [])
        self.assertEqual({c.name for c in checks if c.by_setup}, NOT_EXERCISED)
        self.assertTrue(machine.powered_off)

    def test_its_console_drawing_before_its_line_says_so_is_not_the_images(self):
        run, checks, _ = u_boot([], screen=sweep_screen(over(LAST_LEVEL, 2, console())),
                                returns=GRAYRAMP_RETURNS + 0.1)
        self.assertEqual(failed(checks), [])
        self.assertEqual(run.after.levels, (LAST_LEVEL,))

    def test_no_graphics_output_for_the_display(self):
        middle = [(0.15, "Loading Graphics_Output_Protocol error!\r\r\n")]
        run, checks, _ = u_boot(middle, screen=unchanged, returns=0.16)
        self.assertEqual(run.console, "Loading Graphics_Output_Protocol error!\r\n")
        self.assertEqual(failed(checks), [GOP_FOUND])
        # With no display attached, the failure path is right.
        _, checks, _ = u_boot(middle, screen=unchanged, displays=(), returns=0.16)
        self.assertEqual(failed(checks), [])

    def test_a_failed_start_is_its_exit_status(self):
        run, checks, _ = u_boot([(2.5, "## Application failed, r = 14\r\n")])
        self.assertEqual(run.status, "0x800000000000000E")
        self.assertEqual(failed(checks), [EXIT_STATUS])

    def test_a_boot_script_that_gives_up(self):
        with self.assertRaises(FirmwareError) as caught:
            machine = ReplayMachine([(0.0, "EFI boot manager: Cannot load any image\r\r\n")], unchanged)
            uboot._follow(machine, Plan(ARCHES["x64"], "GrayRamp.efi", firmware=firmware_of(ARCHES["x64"], "uboot"),
                                        boot="loader"))
        self.assertEqual(caught.exception.kind, "uboot-script")


if __name__ == "__main__":
    unittest.main()
