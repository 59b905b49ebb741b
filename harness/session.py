"""The one way to boot a firmware, start images on it, follow them and
power off. A Plan says what to boot and start; run(plan) hands it to the
plan's firmware family (harness.families), which knows how that firmware
starts an image and how to follow it, and returns what was seen.

run, check, bench, matrix and the firmware tests all come through here.
"""

import os
import tempfile

from harness.arches import with_firmware
from harness.errors import Interrupted
from harness.families import family_of
from harness.plan import Display, Plan, Session, StageRun  # noqa: F401: the types of a run, for its callers
from harness.qemu import Machine, strip_escapes
from harness.timings import BootClock

# Debian's SMM builds of OVMF (IA32 and X64 .secboot) warm-reset once on a
# boot whose reserved memory outgrows what the variable store recorded: a
# fresh store and ramfb's frame buffer. -no-reboot would turn that reset
# into a power-off before the Shell, so let the machine reset as a real one
# does. A firmware that keeps resetting fails at the boot deadline instead.
ALLOW_RESET = ("-action", "reboot=reset")


def run(plan, follow=None):
    """Boots plan's firmware, starts and follows the image as its family
    does, and powers off. Raises harness.errors.FirmwareError (with a kind)
    when it could not. follow(machine) -> Session, if given, follows the
    boot instead of the family (a test that watches what a firmware does
    in place of a start)."""
    family = family_of(plan.firmware)
    family.check_plan(plan)
    clock, told = BootClock(plan.name), plan.progress
    plan.progress = lambda text: (clock.heard(text), told and told(text))
    try:
        return _run(plan, family, follow, clock)
    finally:
        plan.progress = told
        clock.save()


def _run(plan, family, follow, clock):
    with tempfile.TemporaryDirectory(prefix="grayramp-session-") as scratch:
        code, store = family.flash(plan, scratch)
        drives, family_follow = family.prepare(plan, scratch)
        follow = follow or family_follow
        plan.say("booting %s on %s (%s), for up to %d s" % (
            plan.firmware.label, plan.arch.name, os.path.basename(plan.firmware.code), family.timeout(plan)))
        with Machine(with_firmware(plan.arch, plan.firmware), code=code, vars=store, bios=plan.firmware.bios or None,
                     drives=drives,
                     displays=plan.display_args, timeout=family.timeout(plan), name=plan.name,
                     window=plan.window, log_dir=plan.log_dir, kvm_cache=plan.kvm_cache,
                     extra_args=ALLOW_RESET if plan.allow_reset else ()) as machine:
            clock.end("setup")
            del plan.followed[:]
            try:
                session = follow(machine)
            except KeyboardInterrupt:
                raise Interrupted(plan.followed) from None
            session.debug_log = machine.debug_text()
            session.console = strip_escapes(machine.text())
        clock.end("run")
        plan.say("powered off")
        session.accel, session.accel_why, session.log_dir = machine.accel, machine.accel_why, plan.log_dir
        session.plan = plan
        return session
