"""One short check per display device the harness knows (harness.arches
DEVICES), so that a device the firmware stops driving fails `make test`
too; `make matrix` runs every combination. A device that test_firmware.py
already boots on an architecture (its default and its sized display) is
not repeated; each other one is booted once, on the architectures that
drive it in turn. Then GrayRamp on Debian's U-Boot builds.

Each test is one boot. The OVMF ones are whole `./grayramp check` runs:
GrayRamp's sweep and the exerciser's stages on that device must pass, but
for what Debian's firmware gets wrong (test_check.DEBIAN_WRONG); the
U-Boot ones must sample, since U-Boot draws its console over the screen as
soon as the image returns.
GRAYRAMP_BUILD is where the Makefile put the images.
`python3 test_devices.py --cases` lists ARCH:TEST for CMake.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from test_firmware import BUILD, REPO, boot  # noqa: E402 (puts the repository on the path)
from test_check import assert_debian_verdict, check  # noqa: E402
from harness.arches import ARCHES, DEVICES, device_named, firmware_of  # noqa: E402
from harness.checks import FAILURE_AT_ONCE, GOP_FOUND, SWEEP_SEEN  # noqa: E402
from harness.families import family_of, uboot  # noqa: E402
from harness.session import Display  # noqa: E402


def image(arch):
    return os.path.join(BUILD, arch.name, "GrayRamp.efi")


def device_cases():
    """{test name: (arch, device)}: each device not booted already, on the
    architectures that drive it in turn."""
    covered = {(a.name, d) for a in ARCHES.values() for d in (a.display, a.sized_display)}
    # Started from the Shell, so on the architectures whose firmware has one.
    shell = [a for a in ARCHES.values() if "shell" in family_of(a.default_firmware).BOOTS]
    cases = {}
    for device in DEVICES:
        arches = [a for a in reversed(shell) if device in a.devices and (a.name, device) not in covered]
        if arches:
            arch = arches[len(cases) % len(arches)]
            cases["test_%s_on_%s" % (device.replace("-", "_").lower(), arch.name)] = (arch, device)
    return cases


class Devices(unittest.TestCase):
    def sweep(self, arch, device):
        """./grayramp check on OVMF with device as its only display."""
        status, report, output = check(self, "--device", device, arch=arch.name)
        assert_debian_verdict(self, status, report, output)
        # The probe's display names this device, and no other.
        self.assertEqual(device_named(report["probe"]["display"]), device, report["probe"])


for _name, (_arch, _device) in device_cases().items():
    setattr(Devices, _name, lambda self, a=_arch, d=_device: self.sweep(a, d))


class UBoot(unittest.TestCase):
    """GrayRamp on Debian's U-Boot builds, judged on what each offers."""

    # test name: (architecture, display device, the checks that fail). A
    # build without Graphics Output fails that one check with a display
    # attached, and the image took the failure path; one with it sweeps.
    CASES = {
        "test_32_bit_build_sweeps_vga_through_vesa": ("ia32", "VGA", []),
        "test_64_bit_build_has_no_graphics_output": ("x64", "VGA", [GOP_FOUND]),
        "test_aarch64_build_has_no_graphics_output_on_ramfb": ("aa64", "ramfb", [GOP_FOUND]),
        "test_arm_build_has_no_graphics_output_on_virtio_gpu": ("arm", "virtio-gpu-pci", [GOP_FOUND]),
        "test_riscv64_build_has_no_graphics_output_on_virtio_gpu": ("riscv64", "virtio-gpu-pci", [GOP_FOUND]),
    }

    def judged(self, arch_name, device, failing):
        arch = ARCHES[arch_name]
        session = boot(self, arch, image(arch), firmware=firmware_of(arch, "uboot"), boot="loader",
                       displays=(Display(device),))
        checks = uboot.judge(session.runs[0], session.plan, None)
        self.assertEqual([c.name for c in checks if c.passed is not True], failing)
        self.assertIn(FAILURE_AT_ONCE if failing else SWEEP_SEEN, [c.name for c in checks])

    def test_make_check_on_the_64_bit_build(self):
        # ./grayramp check knows U-Boot by its file and has it start the image from a disk.
        arch = ARCHES["x64"]
        with tempfile.TemporaryDirectory(prefix="grayramp-uboot-check-") as out:
            command = [os.path.join(REPO, "grayramp"), "check", "--arch", "x64", "--build", BUILD, "--image", image(arch),
                       "--firmware", firmware_of(arch, "uboot").code, "--out", out]
            def run(*options, timeout=500):
                done = subprocess.run(command + list(options), capture_output=True, text=True, timeout=timeout,
                                      stdin=subprocess.DEVNULL)
                with open(os.path.join(out, "report.json")) as f:
                    return done, json.load(f)
            # A display attached and no Graphics Output for it: FAIL, on that check alone; a known
            # fault of Debian's build, unless --strict.
            done, report = run("--boot", "loader", "--strict")
            self.assertEqual((done.returncode, report["verdict"]), (1, "fail"), done.stdout + done.stderr)
            self.assertEqual([c["name"] for c in report["checks"] if c["pass"] is not True], [GOP_FOUND])
            done, report = run("--boot", "loader")
            self.assertEqual((done.returncode, report["verdict"]), (0, "known"), done.stdout + done.stderr)
            self.assertEqual([c["name"] for c in report["checks"] if c["status"] == "known"], [GOP_FOUND])
            self.assertIn("known fault: %s: U-Boot: the 64-bit x86 build runs no VGA BIOS" % GOP_FOUND, done.stdout)
            # No display: the failure path is what is judged, and it is right.
            done, report = run("--boot", "loader", "--gop", "none")
            self.assertEqual((done.returncode, report["verdict"]), (0, "pass"), done.stdout + done.stderr)
            self.assertIn(FAILURE_AT_ONCE, [c["name"] for c in report["checks"]])
            # No --boot: the build's boot script starts the image, as with --boot loader.
            done, report = run()
            self.assertEqual((done.returncode, report["verdict"], report["boot"]), (0, "known", "loader"),
                             done.stdout + done.stderr)


for _name, _case in UBoot.CASES.items():
    setattr(UBoot, _name, lambda self, c=_case: self.judged(*c))


def cases():
    """ARCH:TEST for every test here, for CMake."""
    listed = ["%s:Devices.%s" % (arch.name, name) for name, (arch, _) in device_cases().items()]
    listed += ["%s:UBoot.%s" % (arch, name) for name, (arch, *_) in UBoot.CASES.items()]
    return listed + ["x64:UBoot.test_make_check_on_the_64_bit_build"]


if __name__ == "__main__":
    if sys.argv[1:] == ["--cases"]:
        print("\n".join(cases()))
    else:
        unittest.main()
