"""Following an image that a UEFI boot manager starts, by the lines EDK II
style boot managers (OVMF's, AAVMF's BdsDxe) print on the serial console:
"BdsDxe: loading|starting|failed to load|failed to start BootNNNN
"DESCRIPTION" from DEVICE-PATH[: RESULT]". A family whose firmware has
such a boot manager follows its starts with follow_boot_manager(); under
Secure Boot, the unsigned copy offered first (Plan.witness) shows whether
the firmware enforces it.
"""

import re

from harness.checks import UNSIGNED_REFUSED, Check
from harness.errors import NoVerdict
from harness.follow import BOOT_SECONDS, RUN_SECONDS, follow_start
from harness.plan import Session
from harness.qemu import strip_escapes

WITNESS_SLOT = 0x10  # the PCI slot of the Secure Boot witness's drive: Pci(0x10,0x0) in its device path


class ImageNotStarted(NoVerdict):
    """The firmware would not start the image; its own words say why."""


# The device path may hold colons of its own; the result follows the last ": ".
BOOT_LINE = re.compile(r'BdsDxe: (loading|starting|failed to load|failed to start) (Boot[0-9A-F]{4}) '
                       r'"([^"]*)" from (\S+?)(?:: (.*))?$')
BDS = "BdsDxe: "
# How the boot manager names an image that Secure Boot would not let it
# load: EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION from LoadImage().
SECURITY_REFUSALS = ("Access Denied", "Security Violation")


def next_line(machine, start, timeout):
    """The next complete BdsDxe line from start: (match, line, offset past it)."""
    found = machine.wait_for(BDS, start, timeout=timeout, kind="boot-manager",
                             what="the boot manager's next word (a BdsDxe line)")
    end = machine.wait_for("\n", found)
    line = strip_escapes(machine.text(found - len(BDS), end)).strip()
    return BOOT_LINE.match(line), line, end


def follow_boot_manager(machine, plan):
    """Follows the image started by the boot manager, with no Shell.
    Options in the firmware volume (the Shell, the setup screen) are not
    ours; the first option from a disk that it starts is, from its
    "starting" line to the next line it prints, which it does once the
    image has returned (naming the failure, if any). The boot manager then
    moves on to its next option at once and draws over the screen."""
    offset = 0
    witness = None
    while True:
        match, line, offset = next_line(machine, offset, BOOT_SECONDS)
        if not match:
            continue
        action, option, description, path, result = match.groups()
        ours = not path.startswith("Fv(")
        if plan.witness and "/Pci(0x%X,0x0)" % WITNESS_SLOT in path and action != "loading":
            witness = (action, result, line)
            plan.say("the unsigned copy: " + line)
            if action == "failed to load":
                continue
            # Started: Secure Boot is not enforced, and the unsigned copy is the run to follow.
        if action == "failed to load" and ours and result != "Not Found":
            raise ImageNotStarted("the firmware refused to start the image: %s" % line, "not-started")
        if action == "starting":
            if not ours:
                machine.fail("the boot manager found no boot file of ours and started %s instead" %
                             description, "boot-manager")
            break
    run, end = follow_start(machine, offset, BDS, what="the boot option", devices=plan.screens,
                            thumbnails=plan.thumbnails, drawn_over=True, say=plan.say, followed=plan.followed)
    _, report, line_end = next_line(machine, end, RUN_SECONDS)
    failed = "failed" in report and option in report
    run.console = strip_escapes(machine.text(offset, end), keep_carriage_returns=True)
    # The boot manager names a failed start; a start it does not name returned success.
    run.status = report if failed else "0x0"
    run.serial_offset = line_end
    machine.power_off()
    return Session([run], machine.accel, machine.accel_why, witness=witness)


def unsigned_refused(witness):
    """Secure Boot is active where the boot manager refuses an image that
    no key signed. Its line about the unsigned copy offered first says."""
    if witness is None:
        return Check(UNSIGNED_REFUSED, None, "not judged: the boot manager said nothing of the unsigned copy "
                     "offered before the signed image (its BdsDxe lines are in serial.log)")
    action, result, line = witness
    if action == "failed to load" and result in SECURITY_REFUSALS:
        return Check(UNSIGNED_REFUSED, True, "Secure Boot is active: %s" % line)
    if action == "failed to load":
        return Check(UNSIGNED_REFUSED, None, "not judged: the boot manager could not load the unsigned copy, "
                     "but not for want of a signature: %s" % line)
    return Check(UNSIGNED_REFUSED, False, "Secure Boot is not active: the boot manager started an unsigned copy "
                 "of the image (%s), and the run above is that copy's. A store that enrolls PK, KEK and a db "
                 "trusting the signing key (--vars, VARS=) makes it active" % line)
