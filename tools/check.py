#!/usr/bin/env python3
"""Runs GrayRamp on UEFI firmware and judges whether the firmware drew what
it asked for: a table of PASS/FAIL checks with their evidence, and under
the output directory report.json, junit.xml, ramp.svg and frames.png.

    check.py [--arch ia32] [--gop vga|none] [--boot shell|loader] [--args "..."]
             [--firmware CODE.fd [--vars VARS.fd]] [--driver a.efi,b.efi]
             [--res WxH] [--device NAME] [--out DIR]

--firmware may also be a U-Boot build (Debian's u-boot-qemu), with --boot
loader: it has no Shell, and its boot script starts the image from a disk.

Exit status: 0 every check passed, 1 a check failed, 2 no verdict (the
firmware did not boot, QEMU refused a device, a driver did not load, the
image was not started).
"""

import argparse
import dataclasses
import os
import shlex
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import status as efi_status  # noqa: E402
from harness import uboot  # noqa: E402
from harness.cli import run_arguments  # noqa: E402
from harness.checks import judge, per_fill_ms, verdict  # noqa: E402
from harness.devices import ALLOW_RESET, display_args  # noqa: E402
from harness.errors import FirmwareError  # noqa: E402
from harness.firmware_files import blank_vars, check_firmware, check_vars  # noqa: E402
from harness.follow import ImageNotStarted, run_from_boot_manager, shell_session  # noqa: E402
from harness.outdir import claim  # noqa: E402
from harness.machines import ARCHES, BUILD, REPO, SECURE_BOOT  # noqa: E402
from harness.probe import PROBE_FILE, parse_probe, probe_lines  # noqa: E402
from harness.qemu import Machine  # noqa: E402
from harness.report import contact_sheet, frame_label, junit_xml, pick, ramp_svg, write_json  # noqa: E402
from harness.shell import connect_lines, to_report  # noqa: E402

LOADS_FILE = "LOADS.TXT"


class NoVerdict(Exception):
    """The run could not be judged; the message says why and what to do."""


def display(arch, options):
    if options.gop == "none":
        return ()
    return display_args(options.device or arch.display[1].split(",")[0], options.res)


def driver_lines(arch, drivers):
    """Loads each driver (recording the Shell's status), then connects
    every controller so that a new driver binds to its device."""
    lines = []
    for number, _ in enumerate(drivers, 1):
        path = "%%grfiles%%\\drivers\\driver%d.efi" % number
        lines += ["load %s %s" % (path, to_report("LOAD%d.TXT" % number, append=False)),
                  "set -v grld %lasterror%",
                  "echo [load %d %%grld%%] >>a %%grreport%%\\%s" % (number, LOADS_FILE)]
    return lines + (connect_lines(arch) if drivers else [])


def check_drivers(drivers, loads, load_texts):
    statuses = {}
    for line in (loads or b"").decode("latin-1").splitlines():
        fields = line.strip().strip("[]").split()
        if len(fields) == 3 and fields[0] == "load":
            statuses[int(fields[1])] = fields[2]
    for number, driver in enumerate(drivers, 1):
        status = statuses.get(number)
        said = (load_texts.get(number) or b"").decode("utf-16-le", "replace").replace("\ufeff", "").strip()
        if status is None:
            raise NoVerdict("the Shell did not load driver %s (no status recorded)" % driver)
        if efi_status.shell_name(status) != "SHELL_SUCCESS":
            raise NoVerdict("driver %s failed to load (the Shell's load: %s, %s); the Shell said: %s" % (
                driver, efi_status.shell_name(status), status, said or "(nothing)"))


def image_fate(run):
    """A start that the firmware refused is no result of GrayRamp's."""
    name = efi_status.name(run.status)
    if name in efi_status.NOT_STARTED and run.console.strip() == "" and (
            run.before is None or run.after.digest == run.before.digest):
        raise NoVerdict("the firmware did not start the image: %s (an image for another "
                        "architecture, or a corrupt file?)" % efi_status.describe(run.status))


def secure_boot_hint(log_dir):
    try:
        with open(os.path.join(log_dir, "serial.log"), errors="replace") as f:
            text = f.read()
    except OSError:
        return ""
    for line in text.splitlines():
        if "EFI Internal Shell" in line and ("Access Denied" in line or "Security Violation" in line):
            return ("Secure Boot is active in this firmware, so it will not start the UEFI Shell "
                    "(%s). Boot a signed image from the boot manager instead: make check BOOT=loader "
                    "with the image signed for this firmware's db (make sign)." % line.strip())
    return ""


def parse_res(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
        if width <= 0 or height <= 0:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError("RES must be WIDTHxHEIGHT, e.g. 1024x768 (not %r)" % text)
    return width, height


def main():
    parser = run_arguments(__doc__, "build/check/<arch>")
    parser.add_argument("--firmware", help="firmware code flash image (default: Debian's)")
    parser.add_argument("--vars", help="variable store (default: Debian's, or blank with --firmware)")
    parser.add_argument("--driver", default="", help="UEFI drivers to load first, comma-separated")
    parser.add_argument("--res", type=parse_res, help="display mode WIDTHxHEIGHT")
    parser.add_argument("--device", help="the emulated display device (a QEMU -device name)")
    options = parser.parse_args()
    options.uboot = bool(options.firmware) and uboot.is_uboot(options.firmware)

    arch = ARCHES[options.arch]
    image = options.image or os.path.join(BUILD, arch.name, "GrayRamp.efi")
    try:
        shlex.split(options.args)
    except ValueError as error:
        print("error: ARGS is not shell-quoted right (%s): %r" % (error, options.args), file=sys.stderr)
        sys.exit(2)  # no verdict
    out = options.out or os.path.join(BUILD, "check", arch.name)
    out, lock = claim(out)
    for old in ("report.json", "junit.xml", "ramp.svg", "frames.png", "serial.log", "serial.raw.log"):
        if os.path.exists(os.path.join(out, old)):
            os.unlink(os.path.join(out, old))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))

    report = {"verdict": "error", "arch": arch.name, "checks": [], "per_fill_ms": None,
              "run_seconds": None, "mode": None, "gop": None, "error": None,
              "firmware": options.firmware or arch.code, "boot": options.boot,
              "display": options.device or ("none" if options.gop == "none" else arch.display_name),
              "drivers": [d for d in options.driver.split(",") if d], "log": os.path.join(out, "serial.log")}
    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="grayramp-check-")
    try:
        run, probe, accel = boot_and_run(arch, image, options, report["drivers"], out, scratch)
        report["accel"] = accel
        if options.uboot:
            expected = uboot.offers_gop(arch.name, options.firmware, report["display"])
            checks = uboot.judge(run, expected if options.gop != "none" else None, report["display"])
        else:
            checks = judge(run, probe, display_attached=options.gop != "none",
                       drawn_over_by="the boot manager" if options.boot == "loader" else None)
        report.update(verdict=verdict(checks), checks=[c.as_dict() for c in checks],
                      per_fill_ms=round(per_fill_ms(run), 3) if run.after else None,
                      run_seconds=round(run.duration, 3),
                      mode=[run.after.width, run.after.height] if run.after else None,
                      gop=gop_facts(probe), samples=len(run.samples),
                      arguments=shlex.split(options.args))
        write_pictures(run, arch, out)
    except (NoVerdict, FirmwareError) as error:
        message = str(error)
        hint = secure_boot_hint(out)
        report["error"] = hint or message
    except KeyboardInterrupt:
        print("\ninterrupted: QEMU stopped, temporary files removed", file=sys.stderr)
        sys.exit(130)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        seconds = time.monotonic() - started
        write_json(os.path.join(out, "report.json"), report)
        with open(os.path.join(out, "junit.xml"), "w") as f:
            f.write(junit_xml("grayramp.check.%s" % arch.name, report["checks"], seconds, report["error"]))
    print_report(report, out)
    sys.exit({"pass": 0, "fail": 1}.get(report["verdict"], 2))


def gop_facts(probe):
    if not probe:
        return None
    keys = ("pixel_format", "pixels_per_scan_line", "modes", "instances", "frame_buffer_base",
            "frame_buffer_size", "current_mode", "max_mode", "resolution")
    return {key: probe.get(key) for key in keys}


def boot_and_run(arch, image, options, drivers, out, scratch):
    if not os.path.isfile(image):
        raise NoVerdict("no image %s: run make ARCH=%s first" % (image, arch.name))
    code = vars_path = None
    if options.uboot:
        return uboot_boot_and_run(arch, image, options, drivers, out, scratch)
    if options.firmware:
        size = check_firmware(options.firmware, arch.name)
        code = options.firmware
        if arch.name in SECURE_BOOT:
            # A build of one's own may need SMM (as Secure Boot builds do);
            # the SMM machine boots the others too.
            arch = dataclasses.replace(SECURE_BOOT[arch.name], name=arch.name)
        if options.vars:
            check_vars(options.vars)
            vars_path = options.vars
        else:
            vars_path = blank_vars(os.path.join(scratch, "blank-vars.fd"), size, arch.name)
    elif options.vars:
        check_vars(options.vars)
        vars_path = options.vars
    files = {}
    for number, driver in enumerate(drivers, 1):
        if not os.path.isfile(driver):
            raise NoVerdict("no driver %s" % driver)
        files["drivers/driver%d.efi" % number] = driver
    displays = display(arch, options)
    probe_image = os.path.join(os.path.dirname(image), "GopProbe.efi")
    window = options.view == "window"
    if options.boot == "loader":
        if shlex.split(options.args) or drivers:
            raise NoVerdict("the boot manager passes no arguments and loads no drivers: "
                            "use BOOT=shell for ARGS and DRIVER")
        files["EFI/BOOT/" + arch.boot_file] = image
        with Machine(arch, files=files, displays=displays, name="check-" + arch.name, log_dir=out,
                     timeout=400, code=code, vars=vars_path, window=window, extra_args=ALLOW_RESET) as machine:
            try:
                run = run_from_boot_manager(machine, thumbnails=True)
            except ImageNotStarted as error:
                raise NoVerdict(str(error))
            machine.power_off()
            accel = [machine.accel, machine.accel_why]
        run.status = "0x0" if run.status == "no failure reported" else run.status
        return run, None, accel
    if not os.path.isfile(probe_image):
        raise NoVerdict("no %s: run make ARCH=%s first" % (probe_image, arch.name))
    files["GopProbe.efi"] = probe_image
    before = driver_lines(arch, drivers) + probe_lines(arch)
    reports = [PROBE_FILE, "LOADS.TXT"] + ["LOAD%d.TXT" % n for n in range(1, len(drivers) + 1)]
    session = shell_session(arch, image, arguments=shlex.split(options.args), displays=displays,
                            name="check-" + arch.name, log_dir=out, files=files, before=before,
                            reports=reports, thumbnails=True, code=code, vars=vars_path, window=window,
                            extra_args=ALLOW_RESET)
    check_drivers(drivers, session.reports.get("LOADS.TXT"),
                  {n: session.reports.get("LOAD%d.TXT" % n) for n in range(1, len(drivers) + 1)})
    run = session.runs[0]
    image_fate(run)
    return run, parse_probe(session.reports.get(PROBE_FILE)), [session.accel, session.accel_why]


def uboot_boot_and_run(arch, image, options, drivers, out, scratch):
    """U-Boot has no Shell: its boot script starts \\EFI\\BOOT\\BOOT<arch>.EFI."""
    if options.boot != "loader" or options.vars or drivers or shlex.split(options.args):
        raise NoVerdict("U-Boot has no UEFI Shell and no variable store here: use --boot loader "
                        "(BOOT=loader) with no --vars, --driver or --args")
    machine_arch = uboot.machine_arch(arch.name, options.firmware, scratch)
    with Machine(machine_arch, files={"EFI/BOOT/" + arch.boot_file: image}, displays=display(arch, options),
                 name="check-" + machine_arch.name, log_dir=out, timeout=400, window=options.view == "window",
                 extra_args=ALLOW_RESET) as machine:
        run = uboot.run_from_uboot(machine, 32 if arch.name == "ia32" else 64, thumbnails=True)
        machine.power_off()
        return run, None, [machine.accel, machine.accel_why]


def write_pictures(run, arch, out):
    if run.after is None:
        return
    with open(os.path.join(out, "ramp.svg"), "w") as f:
        f.write(ramp_svg(run.samples, run.duration, "GrayRamp on %s firmware: gray level against time"
                         % arch.name))
    frames = [(frame_label(s), s.thumbnail) for s in pick(run.samples, 11) if s.thumbnail]
    if run.after.thumbnail:
        frames.append((frame_label(run.after, after=True), run.after.thumbnail))
    if frames:
        with open(os.path.join(out, "frames.png"), "wb") as f:
            f.write(contact_sheet(frames))


def print_report(report, out):
    rel = lambda p: os.path.relpath(p, REPO) if p.startswith(REPO) else p
    print()
    print("GrayRamp check on %s (%s; %s display)" % (report["arch"], os.path.basename(report["firmware"]),
                                                   report["display"]))
    if report.get("accel"):
        print("  accelerator: %s (%s)" % (report["accel"][0].upper(), report["accel"][1]))
    if report.get("arguments"):
        print("  arguments:   %s" % " ".join(shlex.quote(a) for a in report["arguments"]))
    width = max([len(c["name"]) for c in report["checks"]] + [10])
    for check in report["checks"]:
        print("  %s  %-*s  %s" % ("PASS" if check["pass"] else "FAIL", width, check["name"], check["detail"]))
    if report["verdict"] == "error":
        print("  ERROR %s" % report["error"].split("\n")[0])
        rest = report["error"].split("\n")[1:]
        if rest:
            print("\n".join("        " + line for line in rest[:30]))
        print("verdict: ERROR, no verdict on the firmware (exit 2); console log: %s" % rel(report["log"]))
    else:
        failed = [c for c in report["checks"] if not c["pass"]]
        print("verdict: %s (%s)" % (report["verdict"].upper(), "%d of %d checks failed" % (
            len(failed), len(report["checks"])) if failed else "all %d checks passed" % len(report["checks"])))
    print("  report:  %s (and junit.xml)" % rel(os.path.join(out, "report.json")))
    for picture in ("frames.png", "ramp.svg"):
        if os.path.exists(os.path.join(out, picture)):
            print("  picture: %s" % rel(os.path.join(out, picture)))


if __name__ == "__main__":
    main()
