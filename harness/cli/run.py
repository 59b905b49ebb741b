"""grayramp run: runs GrayRamp once on emulated UEFI firmware and reports
what it did: the quick look. `grayramp check` judges the same run in full.

Writes, under BUILD/run/ARCH[-NAME]/ (or --out), final.png (the screen
once the image returned), ramp.svg (the gray level on screen against
time), serial.log (the console as text), serial.raw.log (as received) and
qemu.cmdline. Exit status: the verdict line's, as for grayramp check.
"""

import os
import shlex

from harness import status as efi_status
from harness.arches import ARCHES, display_name
from harness.checks import verdict
from harness.cli.common import (FAIL, KVM_CACHE, NO_VERDICT, PASS, UsageError, clear, command, default_image,
                                claim_output, display, parse_run, parse_secure_boot, print_error, progress_lines,
                                rel, run_options, secure_boot_options, sign_for_secure_boot)
from harness.errors import FirmwareError
from harness.families import family_of
from harness.families.boot_manager import unsigned_refused
from harness.grayramp import PAUSES_SECONDS, STEPS
from harness.pictures import labelled_screen, picture_title, ramp_svg
from harness.screen import describe, parse_ppm
from harness.plan import Plan

FINAL_SCREEN = "final.ppm"  # the screendump final.png is made of
OUTPUTS = ("final.png", FINAL_SCREEN, "ramp.svg", "serial.log", "serial.raw.log", "qemu.cmdline", "qemu.stderr",
           "GrayRamp.signed.efi")


def parser():
    p = run_options("grayramp run", __doc__.strip().split("\n\n")[0], "BUILD/run/ARCH[-NAME]")
    secure_boot_options(p)
    return p


def main(argv, tools=None):
    return command(_run, argv, tools)


def _run(argv, tools):
    options = parser().parse_args(argv)
    parse_run(options, tools.environ)
    arch = options.arch
    parse_secure_boot(options)
    if options.secureboot and not arch.secure_boot:
        raise UsageError("--secureboot (SECUREBOOT=1) needs --arch %s: the only firmware here with Secure "
                         "Boot keys enrolled" % " or ".join(a.name for a in ARCHES.values() if a.secure_boot))
    displays = display(options)
    out, lock = claim_output(options, "run")
    try:  # held until every result is written
        return _boot_and_report(options, displays, out, tools)
    finally:
        lock.close()


def _boot_and_report(options, displays, out, tools):
    arch = options.arch
    clear(out, OUTPUTS)
    loader = options.boot == "loader"
    try:
        firmware = arch.secure_boot if options.secureboot else arch.default_firmware
        tools.ensure(("mtools",) + arch.packages + firmware.packages
                     + (("qemu-system-gui",) if options.view == "window" else ())
                     + (("openssl", "sbsigntool") if options.secureboot else ()))
        image = default_image(options, tools, ("GrayRamp.efi",))
        witness = image if options.secureboot else None  # offered unsigned first, for the firmware to refuse
        if options.secureboot:
            image = sign_for_secure_boot(image, options, tools, out)
        print("Booting %s firmware (%s) with %s..." % (arch.name, os.path.basename(firmware.code), rel(image)),
              flush=True)
        # No final.png from the boot manager: it draws over the screen as
        # soon as the image returns. The samples show the run.
        final = os.path.join(out, "final.png") if displays and not loader else None
        plan = Plan(arch, image, firmware=firmware, boot=options.boot, arguments=options.arguments,
                    displays=displays, final_screen=os.path.join(out, FINAL_SCREEN) if final else None,
                    name="run-" + arch.name, log_dir=out, witness=witness, progress=progress_lines(),
                    window=options.view == "window", kvm_cache=KVM_CACHE)
        session = tools.session(plan)
    except FirmwareError as error:
        print_error(error)
        log = os.path.join(out, "serial.log")
        print("error: no report; %s" % ("the full console log is %s" % rel(log) if os.path.exists(log)
                                        else "nothing was booted"))
        return NO_VERDICT
    run = session.runs[0]
    checks = family_of(firmware).judge(run, plan, None)
    if witness:  # Debian's Secure Boot build: a UEFI one
        checks.append(unsigned_refused(session.witness))
    said = verdict(checks)
    if displays:
        title = picture_title(arch.name, firmware.code, displays[0].device, displays[0].mode, (), said)
        with open(os.path.join(out, "ramp.svg"), "w") as f:
            f.write(ramp_svg(run.samples, run.duration, title, "the gray level on the screen against time"))
        final = write_final(out, run, title) if final else None
    print_summary(run, plan, options, displays, session, out, final)
    failed = [c.name for c in checks if c.passed is not True]
    print("verdict: %s%s; ./grayramp check --arch %s%s for every check and its evidence" % (
        said.upper(), " (%s)" % ", ".join(failed) if failed else "", arch.name,
        " --secureboot" if options.secureboot else " --boot loader" if loader else ""))
    return {"pass": PASS, "fail": FAIL}.get(said, NO_VERDICT)


def write_final(out, run, title):
    """final.png: the whole last screen, captioned with what it shows and
    beside swatches of 254 and white. None if there was no screen to take."""
    path = os.path.join(out, FINAL_SCREEN)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        width, height, pixels = parse_ppm(f.read())
    os.unlink(path)
    caption = "%s. the screen once the image returned: %s. on the right: 254, GrayRamp's last level, and " \
        "255, white" % (title, describe(run.after))
    final = os.path.join(out, "final.png")
    with open(final, "wb") as f:
        f.write(labelled_screen(width, height, pixels, caption))
    return final


def print_summary(run, plan, options, displays, session, out, final):
    loader = options.boot == "loader"
    shown = [s for s in run.samples if s.kind in ("solid", "tear")]
    print()
    print("GrayRamp on %s (%s)" % (options.arch.name, "started by the boot manager" if loader
                                   else "started from the UEFI Shell"))
    print("  arguments:   %s" % (" ".join(shlex.quote(a) for a in options.arguments)
                                 if options.arguments else "(none)"))
    print("  accelerator: %s (%s)" % (session.accel.upper(), session.accel_why))
    print("  display:     %s" % (display_name(options.arch, displays[0].device, plan.firmware) if displays else "none"))
    print("  console:     %s" % (repr(run.console.rstrip("\r\n")) if run.console.strip() else "(nothing printed)"))
    print("  exit status: %s" % (efi_status.describe(run.status) if run.status.startswith("0x") else run.status))
    print("  run time:    %.2f s (the %d pauses alone take %.3f s)" % (run.duration, STEPS, PAUSES_SECONDS))
    if run.before is not None:
        before = describe(run.before) if run.before.kind != "other" else "%dx%d, the console's text" % (
            run.before.width, run.before.height)
        print("  screen:      before: %s" % before)
        print("               %s: %s" % ("last seen" if loader else "after", describe(run.after)))
    if shown:
        print("  sampled:     %d screendumps, levels %d to %d" % (
            len(shown), min(s.levels[0] for s in shown), max(s.levels[0] for s in shown)))
    if displays:
        pictures = [os.path.join(out, "ramp.svg")] + ([final] if final else [])
        print("  pictures:    %s" % "\n               ".join(rel(p) for p in pictures))
    print("  serial log:  %s" % rel(os.path.join(out, "serial.log")))
    print("  QEMU:        %s" % rel(os.path.join(out, "qemu.cmdline")))
