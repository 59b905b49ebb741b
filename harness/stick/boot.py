"""Booting a stick under QEMU as a board's boot manager boots it, for the
firmware tests and make bench: the runner is followed by its console
lines alone, no screen is looked at, and the report it wrote is read back
off the stick's image."""

import os
import re
import subprocess
import tempfile
from dataclasses import dataclass

from harness import session as sessions
from harness.errors import NoVerdict
from harness.plan import Plan, Session
from harness.stick.disk import read_reports
from harness.stick.judge import parse_report

# The runner's console lines that the boot follows.
PREFIX = "GrayRamp: "
VERDICT_LINE = PREFIX + "verdict: "
PRESS_A_KEY = PREFIX + "press a key to return to the boot manager"
RETURNING = PREFIX + "returning to the boot manager"
WRITTEN = re.compile(r"GrayRamp: report \\GrayRamp\\reports\\(\d{4})\.json written")
NOT_WRITTEN = PREFIX + "the report could not be written: "
# Power-on to the runner's last step: the firmware's boot, the probe,
# GrayRamp's 255 fills each read back whole, and the exerciser's stages,
# all under TCG on a busy machine.
RUNNER_SECONDS = 600
KEY_SECONDS = 60  # the key to the runner's last line


@dataclass
class StickBoot:
    """What the runner said on the console in one boot of a stick."""
    console: str
    verdict: str  # its verdict line, without the prefix
    written: str  # the report's name, or None
    not_written: str  # why not, or None


def follow_runner(machine):
    """Follows the runner from power-on to its return, by its console lines
    alone, answering its wait for a key as a person at the board would;
    then powers off, which QEMU does only once the stick's writes are on
    the image."""
    asked = machine.wait_for(PRESS_A_KEY, 0, timeout=RUNNER_SECONDS, kind="runner",
                             what="the runner's last step (%r)" % PRESS_A_KEY)
    machine.send(b"\r")
    machine.wait_for(RETURNING, asked, timeout=KEY_SECONDS, kind="runner",
                     what="the runner to return once a key was pressed (%r)" % RETURNING)
    machine.power_off()
    return Session([], machine.accel, machine.accel_why)


def boot_stick(plan):
    """Boots plan.stick from the boot manager and follows the runner."""
    console = sessions.run(plan, follow=follow_runner).console  # escapes stripped
    verdict = next((line[len(VERDICT_LINE):].strip() for line in console.splitlines()
                    if line.startswith(VERDICT_LINE)), None)
    written = WRITTEN.search(console)
    not_written = next((line[len(NOT_WRITTEN):].strip() for line in console.splitlines()
                        if line.startswith(NOT_WRITTEN)), None)
    return StickBoot(console, verdict, written.group(1) + ".json" if written else None, not_written)


def make_stick(repo, build, arch, path, *options, keep=()):
    """`make image ARCH= IMG=path` in the repository at repo, with options
    (DRIVER=, MODES=, SIGNED=1), the images in keep taken as they are
    (make -o)."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    done = subprocess.run(["make", "-s", "--no-print-directory", "-C", repo, "BUILD=" + build, "ARCH=" + arch.name,
                           "IMG=" + path, *["-o" + image for image in keep], "image", *options],
                          env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise NoVerdict("make image for %s failed: %s" % (arch.name, (done.stderr or done.stdout).strip()), "missing")
    return path


def stick_report(repo, build, arch, log_dir, kvm_cache=None):
    """The report of one boot of a fresh stick for arch on its default
    firmware, made by the repository at repo, as a board would give it (for
    make bench); kvm_cache as harness.accel's."""
    with tempfile.TemporaryDirectory(prefix="grayramp-stick-") as scratch:
        stick = make_stick(repo, build, arch, os.path.join(scratch, "GrayRamp.img"))
        booted = boot_stick(Plan(arch, stick, boot="loader", stick=stick, stick_writable=True,
                                 name="stick-" + arch.name, log_dir=log_dir, kvm_cache=kvm_cache))
        if not booted.written:
            raise NoVerdict("the runner on %s wrote no report: %s" % (arch.name, booted.not_written or "it did not say why"),
                            "runner")
        return parse_report(dict(read_reports(stick))[booted.written])
