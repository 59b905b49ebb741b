"""GrayRamp under Secure Boot: X64 OVMF with Debian's snakeoil test keys
enrolled. The boot manager must start the image once tools/sign has signed
it with the snakeoil key, and refuse it unsigned. tools/sign itself is
checked in tests/tools/test_sign.py.

GRAYRAMP_IMAGE picks the X64 image (build/x64/GrayRamp.efi by default).
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, HERE)

from harness.arches import ARCHES, TEST_CERT as CERT, TEST_KEY as KEY, TEST_KEY_PASSPHRASE as PASSPHRASE  # noqa: E402,E501
from harness.grayramp import PAUSES_SECONDS  # noqa: E402
from harness.follow import LOOK_EVERY  # noqa: E402
from harness.session import Session  # noqa: E402
from test_firmware import BUILD, REPO, FirmwareTest, boot  # noqa: E402

ARCH = ARCHES["x64"]
FIRMWARE = ARCH.secure_boot
IMAGE = os.environ.get("GRAYRAMP_IMAGE", os.path.join(BUILD, "x64", "GrayRamp.efi"))
SIGN = os.path.join(REPO, "tools", "sign")


def sign(directory, out, *, key=KEY, cert=CERT, image=IMAGE, passphrase=PASSPHRASE):
    """Runs tools/sign with its temporary files in directory/tmp and no
    terminal, so a missing passphrase cannot be prompted for."""
    env = dict(os.environ, TMPDIR=os.path.join(directory, "tmp"))
    env.pop("GRAYRAMP_KEY_PASSPHRASE", None)
    if passphrase is not None:
        env["GRAYRAMP_KEY_PASSPHRASE"] = passphrase
    os.makedirs(env["TMPDIR"], exist_ok=True)
    return subprocess.run([SIGN, key, cert, image, out], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


class SecureBoot(FirmwareTest):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="grayramp-secure-boot-")
        cls.addClassCleanup(subprocess.run, ["rm", "-rf", cls.dir])  # also when signing fails
        cls.signed = os.path.join(cls.dir, "GrayRamp.signed.efi")
        done = sign(cls.dir, cls.signed)
        if done.returncode != 0:
            raise RuntimeError("tools/sign failed:\n" + done.stderr)

    def test_signed_image_sweeps_from_the_boot_manager(self):
        # The boot manager names a start it refused; the session says so.
        run = boot(self, ARCH, self.signed, firmware=FIRMWARE, boot="loader").runs[0]
        self.assertEqual(run.status, "0x0", "the boot manager reported a failed start")
        self.assertEqual(run.console.strip(), "")
        self.assert_ramp(run.samples)
        # As from the USB stick: the boot manager draws its next screen at
        # once, so the last sample may come a few levels before the end.
        self.assertGreaterEqual(run.after.levels[0], 200)

    def test_unsigned_image_is_refused(self):
        seen = {}

        def watch(machine):
            """Follows the boot manager's refusal in place of a start."""
            # The first option the boot manager tries is the drive with our file.
            loading = machine.wait_for("BdsDxe: loading ")
            verdict_start = machine.wait_for("BdsDxe: ", loading)
            seen["option"] = option = machine.text(loading, loading + 8)  # "Boot0001"
            verdict_end = machine.wait_for("\n", verdict_start)
            seen["verdict"] = machine.text(verdict_start, verdict_end).strip()
            # Were the image started anyway, the sweep would show within this.
            watched_from = machine.clock()
            seen["frames"] = frames = []
            while machine.clock() - watched_from < PAUSES_SECONDS * 3:
                frames.append(machine.frame())
                machine.run_for(LOOK_EVERY, lambda: False)  # as the sweep is looked at
            seen["started"] = machine.has("BdsDxe: starting " + option)
            machine.power_off()
            return Session([], machine.accel, machine.accel_why)

        boot(self, ARCH, IMAGE, firmware=FIRMWARE, boot="loader", follow=watch)
        option, verdict, frames, started = seen["option"], seen["verdict"], seen["frames"], seen["started"]
        self.assertRegex(option, r"^Boot[0-9A-F]{4}$")
        self.assertRegex(verdict, r"^failed to load %s .*: (Access Denied|Security Violation)$" % option)
        self.assertFalse(started, "the boot manager started the unsigned image")
        filled = [f for f in frames if f.kind == "tear" or (f.kind == "solid" and f.level > 0)]
        self.assertEqual(filled, [], "the screen was filled after the refusal")
        self.assertGreater(len(frames), 10)


if __name__ == "__main__":
    unittest.main()
