#!/usr/bin/env python3
"""Runs GrayRamp once on emulated UEFI firmware and reports what it did:
the quick look. `make check` judges the same run in full.

    run.py [--arch ia32] [--view none|window] [--gop vga|none]
           [--args "..."] [--boot shell|loader] [--out DIR]

Writes, under build/run/<arch>/ (or --out), final.png (the screen once the
image returned), ramp.svg (the gray level on screen against time),
serial.log (the console as text) and serial.raw.log (as received).
"""

import os
import shlex
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import status as efi_status  # noqa: E402
from harness.cli import run_arguments  # noqa: E402
from harness.checks import judge, verdict  # noqa: E402
from harness.errors import FirmwareError  # noqa: E402
from harness.follow import (PAUSES_SECONDS, ImageNotStarted, run_from_boot_manager,  # noqa: E402
                            shell_session)
from harness.outdir import claim  # noqa: E402
from harness.machines import (ARCHES, REPO, SECURE_BOOT, SNAKEOIL_CERT, SNAKEOIL_KEY,  # noqa: E402
                              SNAKEOIL_PASSPHRASE, accelerator)
from harness.qemu import Machine  # noqa: E402
from harness.report import ramp_svg  # noqa: E402
from harness.screen import describe  # noqa: E402


def rel(path):
    return os.path.relpath(path, REPO) if os.path.abspath(path).startswith(REPO) else path


def sign_for_secure_boot(arch, image, options):
    """The Secure Boot machine for arch and the image signed for it, with
    the given key or Debian's test key, whose certificate that firmware
    has enrolled."""
    if arch.name not in SECURE_BOOT:
        sys.exit("error: SECUREBOOT=1 needs ARCH=%s: the only firmware here with Secure Boot keys "
                 "enrolled" % " or ".join(SECURE_BOOT))
    if bool(options.key) != bool(options.cert):
        sys.exit("error: give both KEY and CERT, or neither for Debian's test key")
    key, cert = options.key, options.cert
    environment = dict(os.environ)
    if not key:
        key, cert = SNAKEOIL_KEY, SNAKEOIL_CERT
        environment.setdefault("GRAYRAMP_KEY_PASSPHRASE", SNAKEOIL_PASSPHRASE)
        print("Signing with Debian's Secure Boot test key (%s), which this firmware trusts" % SNAKEOIL_KEY)
    signed = os.path.join(os.path.dirname(image), "GrayRamp.signed.efi")
    done = subprocess.run([os.path.join(REPO, "tools", "sign"), key, cert, image, signed], env=environment)
    if done.returncode != 0:
        sys.exit("error: signing failed (see above); nothing was booted")
    return SECURE_BOOT[arch.name], signed


def main():
    parser = run_arguments(__doc__, "build/run/<arch>")
    parser.add_argument("--secure-boot", action="store_true",
                        help="sign the image and boot firmware with Secure Boot on (x64)")
    parser.add_argument("--key", help="signing key for --secure-boot (default: Debian's test key)")
    parser.add_argument("--cert", help="its certificate")
    options = parser.parse_args()

    arch = ARCHES[options.arch]
    image = options.image or os.path.join(REPO, "build", arch.name, "GrayRamp.efi")
    if options.secure_boot:
        arch, image = sign_for_secure_boot(arch, image, options)
        options.boot = "loader"
    out = options.out or os.path.join(REPO, "build", "run", arch.name)
    try:
        arguments = shlex.split(options.args)
    except ValueError as error:
        sys.exit("error: ARGS is not shell-quoted right (%s): %r" % (error, options.args))
    if options.boot == "loader" and arguments:
        sys.exit("error: the boot manager passes no arguments; drop ARGS or use BOOT=shell")
    if options.view == "window" and not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit("error: VIEW=window needs a desktop session (no DISPLAY is set)")
    out, lock = claim(out)
    for old in ("final.png", "ramp.svg", "serial.log", "serial.raw.log"):
        if os.path.exists(os.path.join(out, old)):
            os.unlink(os.path.join(out, old))
    displays = () if options.gop == "none" else None
    final = os.path.join(out, "final.png")
    accel, why = accelerator(arch)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))

    print("Booting %s firmware (%s) with %s..." % (arch.name, os.path.basename(arch.code), rel(image)),
          flush=True)
    try:
        if options.boot == "loader":
            # No final.png: the boot manager draws over the screen as soon
            # as the image returns. The samples show the run.
            files = {"EFI/BOOT/" + arch.boot_file: image}
            with Machine(arch, files=files, displays=displays, name="run-" + arch.name,
                         window=options.view == "window", log_dir=out, timeout=400) as machine:
                try:
                    run = run_from_boot_manager(machine)
                except ImageNotStarted as error:
                    print("%s" % error, file=sys.stderr)
                    sys.exit("error: GrayRamp did not run: the firmware refused it (it never started, so it "
                             "has no exit status); console log: %s" % rel(os.path.join(out, "serial.log")))
                machine.power_off()
        else:
            session = shell_session(arch, image, arguments=arguments, displays=displays,
                                    final_png=final if displays != () else None,
                                    name="run-" + arch.name, log_dir=out,
                                    window=options.view == "window")
            run = session.runs[0]
    except FirmwareError as error:
        first, _, rest = str(error).partition("\n")
        print("error: %s" % first, file=sys.stderr)
        if rest:
            print(rest, file=sys.stderr)
        sys.exit("error: no report; the full console log is %s" % rel(os.path.join(out, "serial.log")))
    except KeyboardInterrupt:
        sys.exit("\ninterrupted: QEMU stopped, temporary files removed; console log in %s" % rel(out))

    if displays != ():
        with open(os.path.join(out, "ramp.svg"), "w") as f:
            f.write(ramp_svg(run.samples, run.duration, "GrayRamp on %s firmware: gray level against time"
                             % arch.name))
    loader = options.boot == "loader"
    status = "0x0" if loader and run.status == "no failure reported" else run.status
    shown = [s for s in run.samples if s.kind in ("solid", "tear")]
    print()
    print("GrayRamp on %s (%s)" % (arch.name, "started by the boot manager" if loader
                                   else "started from the UEFI Shell"))
    print("  arguments:   %s" % (" ".join(shlex.quote(a) for a in arguments) if arguments else "(none)"))
    print("  accelerator: %s (%s)" % (accel.upper(), why))
    print("  display:     %s" % ("none" if displays == () else arch.display_name))
    print("  console:     %s" % (repr(run.console.rstrip("\r\n")) if run.console.strip() else "(nothing printed)"))
    print("  exit status: %s" % (efi_status.describe(status) if not loader or status == "0x0" else status))
    print("  run time:    %.2f s (the 255 pauses alone take %.3f s)" % (run.duration, PAUSES_SECONDS))
    if run.before is not None:
        before = describe(run.before) if run.before.kind != "other" else "%dx%d, the console's text" % (
            run.before.width, run.before.height)
        print("  screen:      before: %s" % before)
        print("               %s: %s" % ("last seen" if loader else "after", describe(run.after)))
    if shown:
        print("  sampled:     %d screendumps, levels %d to %d" % (
            len(shown), min(s.levels[0] for s in shown), max(s.levels[0] for s in shown)))
    if displays != ():
        pictures = [os.path.join(out, "ramp.svg")] + ([] if loader else [final])
        print("  pictures:    %s" % "\n               ".join(rel(p) for p in pictures))
    print("  serial log:  %s" % rel(os.path.join(out, "serial.log")))
    run.status = status
    checks = judge(run, None, display_attached=displays != (),
                   drawn_over_by="the boot manager" if loader else None)
    failed = [c.name for c in checks if not c.passed]
    print("verdict: %s%s; make check ARCH=%s%s for every check and its evidence" % (
        verdict(checks).upper(), " (%s)" % ", ".join(failed) if failed else "", options.arch,
        " BOOT=loader" if loader and not options.secure_boot else ""))


if __name__ == "__main__":
    main()
