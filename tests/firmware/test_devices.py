"""One short check per display device, each on one architecture, so that a
device the firmware stops driving fails `make test` too; `make matrix`
runs every combination. VGA is the default display of test_firmware.py
and not repeated here, nor are AArch64's ramfb and virtio-gpu-pci.

Each test is one boot. The OVMF ones look at the screen only before and
after the run (no sampling); the U-Boot ones must sample, since U-Boot
draws its console over the screen as soon as the image returns.
GRAYRAMP_BUILD is where the Makefile put the images.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)

from harness import uboot  # noqa: E402
from harness.devices import ALLOW_RESET, display_args  # noqa: E402
from harness.follow import shell_session  # noqa: E402
from harness.machines import ARCHES, BUILD  # noqa: E402
from harness.qemu import Machine  # noqa: E402
from test_firmware import FirmwareTest  # noqa: E402

IMAGES = os.environ.get("GRAYRAMP_BUILD", BUILD)
LOGS = os.environ.get("GRAYRAMP_LOGS", os.path.join(BUILD, "tests", "logs"))


def image(arch):
    return os.path.join(IMAGES, arch, "GrayRamp.efi")


class Devices(FirmwareTest):
    def sweep(self, arch, device):
        """Boots OVMF with device as its only display, runs GrayRamp once."""
        session = shell_session(ARCHES[arch], image(arch), displays=display_args(device), sample=False,
                                name=self.id(), log_dir=os.path.join(LOGS, arch, self.id().split(".", 1)[-1]),
                                extra_args=ALLOW_RESET)
        self.assert_swept(session.runs[0])

    def test_bochs_display_on_x64(self):
        self.sweep("x64", "bochs-display")

    def test_cirrus_vga_on_ia32(self):
        self.sweep("ia32", "cirrus-vga")

    def test_qxl_vga_on_x64(self):
        self.sweep("x64", "qxl-vga")

    def test_virtio_vga_on_ia32(self):
        self.sweep("ia32", "virtio-vga")

    def test_virtio_gpu_pci_on_x64(self):
        self.sweep("x64", "virtio-gpu-pci")

    def test_ramfb_on_ia32(self):
        # The SMM build resets once on its way to the Shell here.
        self.sweep("ia32", "ramfb")


class UBoot(unittest.TestCase):
    """GrayRamp on Debian's U-Boot builds, judged on what each offers."""

    def run_on(self, arch, device):
        build = uboot.BUILDS[arch]
        with tempfile.TemporaryDirectory(prefix="grayramp-uboot-") as scratch:
            machine_arch = uboot.machine_arch(arch, build.path, scratch)
            with Machine(machine_arch, files={"EFI/BOOT/" + ARCHES[arch].boot_file: image(arch)},
                         displays=display_args(device), name=self.id(), timeout=300, extra_args=ALLOW_RESET,
                         log_dir=os.path.join(LOGS, machine_arch.name, self.id().split(".", 1)[-1])) as machine:
                run = uboot.run_from_uboot(machine, 32 if arch == "ia32" else 64)
                machine.power_off()
        checks = uboot.judge(run, uboot.offers_gop(arch, build.path, device), device)
        failed = ["%s: %s" % (c.name, c.detail) for c in checks if not c.passed]
        self.assertEqual(failed, [])
        return checks

    def test_32_bit_build_sweeps_vga_through_vesa(self):
        names = [c.name for c in self.run_on("ia32", "VGA")]
        self.assertIn("sweep seen", names)

    def test_64_bit_build_has_no_graphics_output(self):
        names = [c.name for c in self.run_on("x64", "VGA")]
        self.assertIn("failure line at once", names)

    def test_make_check_on_the_64_bit_build(self):
        # check.py knows U-Boot by its file and has it start the image from a disk.
        with tempfile.TemporaryDirectory(prefix="grayramp-uboot-check-") as out:
            command = [sys.executable, os.path.join(REPO, "tools", "check.py"), "--arch", "x64",
                       "--image", image("x64"), "--firmware", uboot.BUILDS["x64"].path, "--out", out]
            done = subprocess.run(command + ["--boot", "loader"], capture_output=True, text=True, timeout=300)
            with open(os.path.join(out, "report.json")) as f:
                report = json.load(f)
            self.assertEqual((done.returncode, report["verdict"]), (0, "pass"), done.stdout + done.stderr)
            self.assertIn("graphics output as offered", [c["name"] for c in report["checks"]])
            done = subprocess.run(command, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 2, done.stdout)
            self.assertIn("U-Boot has no UEFI Shell", done.stdout)

    def test_aarch64_build_has_no_graphics_output_on_ramfb(self):
        names = [c.name for c in self.run_on("aa64", "ramfb")]
        self.assertIn("failure line at once", names)


if __name__ == "__main__":
    unittest.main()
