"""grayramp check: runs GrayRamp on UEFI firmware and judges whether the
firmware drew what it asked for: a table of PASS/FAIL checks with their
evidence, and under the output directory report.json, junit.xml,
results.ktap, ramp.svg and frames.png.

Exit status: 0 nothing unexpected (every check passed, or only known
faults failed, or, NO FAULT SEEN, nothing failed of what the boot asked
for could judge), 1 something unexpected failed, 2 no verdict (a wrong
option, a missing file, a firmware that did not boot, a device QEMU
refused, a driver that did not load, an image that was not started), 130
interrupted.
"""

import argparse
import dataclasses
import os
import shlex
import sys
import time

from harness.arches import ARCHES, DEVICES, SMM_MACHINE, display_name
from harness import REPO, expectations, status as efi_status
from harness.checks import COST_PER_FILL, FAILURE_AT_ONCE, UNSIGNED_REFUSED, judge_seen, per_fill_ms, verdict
from harness.conformance import handover
from harness.exerciser import DEFAULT_MODES, DRAWING_STAGES, EXERCISER_IMAGE, parse_modes, stage_arguments
from harness.qemu import DEBUG_LOG
from harness.cli.common import (FAIL, KVM_CACHE, NO_VERDICT, PASS, UsageError, built, choice, claim_output, clear, command,
                                default_image, display, exit_statuses, known_fault_options, output_directory,
                                parse_drivers, parse_known_faults, parse_res, parse_run, parse_secure_boot,
                                print_recorded, progress_lines, rel, run_options, secure_boot_options, sign_for_secure_boot)
from harness.errors import FirmwareError, NoVerdict
from harness.outdir import hold
from harness.families import family_of, recognise
from harness.families.files import readable
from harness.pictures import FRAMES_LEGEND, contact_sheet, frame_label, pick, picture_title, ramp_svg
from harness.plan import Plan
from harness.probe import IDENTITY_KEYS, image_of
from harness.provenance import qemu_version, sha256, timestamp, tool_version
from harness.results import Results, firmware_name, suite_name
from harness import outputs
from harness.outputs.table import verdict_line

OUTPUTS = outputs.FILES + ("ramp.svg", "frames.png", "serial.log", "serial.raw.log", "qemu.cmdline", "qemu.stderr",
                           "GrayRamp.signed.efi", DEBUG_LOG) + tuple(
    "%s-%s.png" % (stage, picture) for stage in DRAWING_STAGES for picture in ("expected", "seen", "difference"))


def parser():
    p = run_options("grayramp check", __doc__.strip().split("\n\n")[0], "BUILD/check/ARCH[-NAME]",
                    exit_statuses(__doc__))
    p.add_argument("--firmware", help="firmware code flash image (default: Debian's); a U-Boot build too, "
                   "started by its boot script")
    p.add_argument("--vars", help="variable store (default: Debian's, or blank with --firmware)")
    p.add_argument("--driver", default="", help="UEFI drivers to load first, comma-separated")
    p.add_argument("--res", help="display mode WIDTHxHEIGHT")
    p.add_argument("--device", help="the emulated display device, a QEMU -device name: %s (default: the "
                   "architecture's first)" % ", ".join(DEVICES))
    p.add_argument("--smm", default="auto",
                   help="whether a --firmware build needs SMM: auto (read off the file; with SMM where it "
                   "cannot tell), yes or no")
    p.add_argument("--fill-ms", type=float, metavar="MS",
                   help="a budget per fill in milliseconds: cost per fill becomes a check (default: a figure)")
    p.add_argument("--modes", help="set and check these modes in turn: all, or numbers and sizes such as "
                   "0,2,1024x768 (default: %s, one mode of another size than the current one, and back)"
                   % DEFAULT_MODES[0])
    p.add_argument("--instances", default="located",
                   help="all: check the mode facts of every Graphics Output instance, not only the located one")
    secure_boot_options(p)
    known_fault_options(p)
    return p


def main(argv, tools=None):
    return command(_check, argv, tools)


def _check(argv, tools):
    options = parser().parse_args(argv)
    try:
        asked = validate(options, tools)
    except UsageError as error:
        write_refusal(options, error)
        raise
    out, lock = claim_output(options, "check")
    # The suite says so when another run held the directory asked for: dup-2 as ia32-dup-2/.
    name = "-".join(filter(None, (options.name, out[len(output_directory(options, "check")) + 1:])))
    clear(out, OUTPUTS)
    results = Results(record=first_record(asked, out))
    started = time.monotonic()
    try:
        run(plan(asked, tools, results.record, out), asked, tools, results, out, name)
    except FirmwareError as error:
        results.record["error"], results.record["error_kind"] = str(error), error.kind
    except KeyboardInterrupt:
        results.verdict = "interrupted"
        results.record.update(error="interrupted (Ctrl-C or SIGTERM) before a verdict", error_kind="interrupted")
        raise
    finally:
        write(results, name, time.monotonic() - started, out)
        lock.close()
    outputs.show(results)
    report = results.record
    if options.record and report.get("recorded") is not None:
        print_recorded(options.record, report["recorded"], report["recorded_unseen"])
    if report.get("record_error"):
        print("error: --record (RECORD=) %s: nothing recorded" % report["record_error"], file=sys.stderr)
        return NO_VERDICT
    return {"pass": PASS, "known": PASS, "partial": PASS, "fail": FAIL}.get(results.verdict, NO_VERDICT)


def write_refusal(options, error):
    """An error report over the last run's outputs in the directory this
    run would have written, so that a CI reading it never takes that run's
    green verdict for this one's. Only where the directory is there already
    (a refusal makes none) and no run is writing it. The options are as far
    as validate read them: --arch may still be its word, or no architecture."""
    arch = ARCHES.get(options.arch) if isinstance(options.arch, str) else options.arch
    if arch is None:
        return
    options = argparse.Namespace(**dict(vars(options), arch=arch, arguments=getattr(options, "arguments", ())))
    out = output_directory(options, "check")
    lock = os.path.isdir(out) and hold(out)
    if not lock:
        return
    try:
        clear(out, OUTPUTS)
        results = Results(record=first_record(Asked(options, [], [], None, []), out))
        results.record.update(error=str(error), error_kind="usage")
        write(results, options.name, 0, out)
    finally:
        lock.close()


@dataclasses.dataclass
class Asked:
    """What the command line asks, read and found consistent."""
    options: object  # the parsed options
    displays: list
    drivers: list
    modes: object  # the modes asked (harness.exerciser.parse_modes), or None
    known: list  # the known faults that apply (harness.expectations)


def validate(options, tools):
    """The options read and held to each other before anything is claimed
    or booted: a UsageError says what is wrong."""
    options.res = parse_res(options.res) if options.res else None
    parse_run(options, tools.environ)
    displays = display(options)
    drivers = parse_drivers(options.driver)
    choice("smm", options.smm, ("auto", "yes", "no"))
    choice("instances", options.instances, ("located", "all"))
    try:
        modes = parse_modes(options.modes) if options.modes is not None else None
    except ValueError as error:
        raise UsageError(str(error).replace("MODES=", "--modes (MODES=) "))
    # A build of one's own shows its family once it is read (plan).
    shell_words = shell_needed(family_of(options.arch.default_firmware), options.boot, modes, options.instances,
                               drivers, options.arguments) if not options.firmware else ""
    if shell_words:
        raise UsageError(shell_words)
    if options.smm != "auto" and not options.firmware:
        raise UsageError("--smm (SMM=) is for a firmware build of one's own: give --firmware (FIRMWARE=) too")
    if options.fill_ms is not None and not options.fill_ms > 0:
        raise UsageError("--fill-ms (FILL_MS=) is a budget in milliseconds above 0, not %g" % options.fill_ms)
    if options.secureboot and drivers:
        raise UsageError("--secureboot starts the image from the boot manager, which loads no --driver (DRIVER)")
    parse_secure_boot(options)
    exercised = [words for words, asked in (("--modes (MODES=)", modes is not None),
                                            ("--instances all (INSTANCES=all)", options.instances == "all")) if asked]
    if exercised and options.secureboot:
        raise UsageError("--secureboot (SECUREBOOT=1) starts GrayRamp from the boot manager, with no Shell to start "
                         "the exerciser: drop %s" % " and ".join(exercised))
    if exercised and options.gop == "none":
        raise UsageError("--gop none (GOP=none) attaches no display for the exerciser to exercise: drop %s"
                         % " and ".join(exercised))
    known = parse_known_faults(options, tools)
    if options.secureboot and options.firmware and not (options.vars and options.key):
        raise UsageError("--secureboot with --firmware needs the store that enrolls your key and that key: "
                         "--vars VARS.fd --key db.key --cert db.pem (VARS=, KEY=, CERT=)")
    if options.secureboot and not options.firmware and not options.arch.secure_boot:
        raise UsageError("--secureboot (SECUREBOOT=1) with Debian's firmware needs --arch %s; for another, give "
                         "--firmware, --vars, --key and --cert" % " or ".join(
                             a.name for a in ARCHES.values() if a.secure_boot))
    return Asked(options, displays, drivers, modes, known)


def first_record(asked, out):
    """report.json's facts before anything is booted: what was asked, and
    the verdict none yet."""
    options, displays, drivers, arch = asked.options, asked.displays, asked.drivers, asked.options.arch
    return {"verdict": "error", "arch": arch.name, "checks": [], "per_fill_ms": None,
            "run_seconds": None, "mode": None, "gop": None, "error": None, "error_kind": None,
            "firmware": options.firmware or arch.default_firmware.code, "boot": options.boot,
            "display": display_name(arch, displays[0].device) if displays else "none",
            "drivers": list(drivers), "driver_images": [driver_image(d) for d in drivers],
            "arguments": list(options.arguments),
            # What was asked, as given: what is judged is this, or it is said why not.
            "asked": {"firmware": options.firmware, "vars": options.vars, "device": displays[0].device
                      if displays else None, "mode": list(displays[0].mode) if displays and displays[0].mode
                      else None, "drivers": list(drivers), "boot": options.boot, "gop": options.gop,
                      "secureboot": bool(options.secureboot), "fill_ms": options.fill_ms, "smm": options.smm,
                      "modes": options.modes, "instances": options.instances,
                      "expect": list(options.expect), "strict": options.strict},
            "log": os.path.join(out, "serial.log"), "out": out,
            "timestamp": timestamp(), "tool_version": tool_version(REPO), "qemu_version": None,
            "firmware_sha256": None, "vars_sha256": None}


def plan(asked, tools, report, out):
    """(the Plan of the boot, the firmware's family): the firmware and how
    it starts the image, the packages installed and the images built (and
    signed) that it needs; what it is kept in report as it is found."""
    options, displays, drivers, arch = asked.options, asked.displays, asked.drivers, asked.options.arch
    firmware = firmware_for(arch, options.firmware, options.smm) \
        if options.firmware or not options.secureboot else arch.secure_boot
    report["firmware"] = firmware.code
    if displays:
        report["display"] = display_name(arch, displays[0].device, firmware)
    report["firmware_sha256"] = sha256(firmware.code)
    report["vars_sha256"] = sha256(options.vars or firmware.vars)
    family = family_of(firmware)
    if not options.boot_given and options.boot not in family.BOOTS:
        # A build of one's own with no Shell (U-Boot): started as that family starts an image.
        options.boot = report["boot"] = family.BOOTS[0]
    shell_words = shell_needed(family, options.boot, asked.modes, options.instances, drivers, options.arguments)
    if shell_words:
        raise NoVerdict(shell_words, "usage")
    if family.SETS_ITS_OWN_MODE and displays and displays[0].mode:
        raise NoVerdict("%s sets its own mode, so --res (RES=) cannot be asked of it: drop --res"
                        % firmware.label, "usage")
    tools.ensure(("mtools",) + arch.packages + firmware.packages
                 + (("qemu-system-gui",) if options.view == "window" else ())
                 + (("openssl", "sbsigntool") if options.secureboot else ()))
    shell = options.boot == "shell"  # the probe and the exerciser are started from the Shell
    image = default_image(options, tools, ("GrayRamp.efi",), ("GopProbe.efi", EXERCISER_IMAGE) if shell else ())
    # Under Secure Boot the unsigned image is offered first, as the witness the firmware must refuse.
    witness = image if options.secureboot else None
    if options.secureboot:
        image = sign_for_secure_boot(image, options, tools, out)
    exerciser = built(options, EXERCISER_IMAGE) if shell and displays else None
    boot = Plan(arch, image, firmware=firmware, vars=options.vars, boot=options.boot, kvm_cache=KVM_CACHE,
                arguments=options.arguments, displays=displays, drivers=drivers, witness=witness,
                probe=built(options, "GopProbe.efi") if shell else None,
                # The exerciser needs the Shell to start it, and a display to exercise.
                exerciser=exerciser, stages=tuple(stage_arguments(asked.modes, options.instances == "all")),
                thumbnails=True, name="check-" + arch.name, log_dir=out, window=options.view == "window",
                progress=progress_lines())
    report["qemu_version"] = qemu_version(arch.qemu)
    return boot, family


def run(planned, asked, tools, results, out, name):
    """The boot planned, judged into results: its checks with the known
    faults applied, the verdict, the facts report.json keeps of what the
    firmware showed, the pictures and, asked for, the failures recorded."""
    boot, family = planned
    report, displays, known = results.record, asked.displays, asked.known
    try:
        session = tools.session(boot)
    except KeyboardInterrupt as interrupt:
        seen = getattr(interrupt, "runs", ())
        if seen:  # what the screen showed of the image's start, which had returned
            ramp = seen[0]
            results.checks = judge_seen(ramp, drawn_over_by=family.drawn_over_by(boot),
                                        asked_mode=displays[0].mode if displays else None)
            report.update(run_seconds=round(ramp.duration, 3), samples=len(ramp.samples))
        raise
    ramp = session.runs[0]
    checks = family.judge(ramp, boot, session.probe, asked.options.fill_ms)
    checks += family.judge_beyond_start(session, boot, out)
    facts = run_facts(report, displays, session.probe)
    checks = results.checks = expectations.apply(checks, known, facts)
    report["lists"] = expectations.lists_said(checks, known, facts)
    said = verdict(checks)
    if said == "not judged":
        unjudged = [c for c in checks if c.status == "not judged" and c.applies and not c.by_setup]
        report.update(error="not every check could be judged: " + "; ".join(
            "%s (%s)" % (c.name, c.detail) for c in unjudged), error_kind="not-judged")
    results.verdict = "error" if said == "not judged" else said
    report.update(
        # A cost per fill only where there were fills: not on the failure path.
        per_fill_ms=round(per_fill_ms(ramp), 3) if ramp.after and not any(
            c.name == FAILURE_AT_ONCE for c in checks) else None,
        run_seconds=round(ramp.duration, 3), mode=[ramp.after.width, ramp.after.height] if ramp.after else None,
        gop=gop_facts(session.probe), handover=handover(session.probe), samples=len(ramp.samples),
        stages=stage_times(session), instances=instance_list(session.exercise),
        accel=[session.accel, session.accel_why], secure_boot=secure_boot(checks),
        driver_loads=driver_loads(report, session))
    write_pictures(ramp, report, results.verdict, out)
    if asked.options.record:
        try:
            report["recorded"], unseen = expectations.write_record(
                asked.options.record, [(checks, facts, suite_name(report, name))], known)
            report["recorded_unseen"] = [e.source for e in unseen]
        except expectations.ExpectationError as error:
            report["record_error"] = str(error)


def write(results, name, seconds, out):
    """The results completed and written out by every writer
    (harness.outputs), whatever became of the run: the suite they are of,
    the facts a CI system shows beside it and the terminal's lines."""
    report = results.record
    if not os.path.exists(report["log"]):
        report["log"] = None  # nothing booted: no console to point at
    results.suite = suite_name(report, name)
    results.seconds = seconds
    results.logs = {"console log": report["log"]}
    results.properties = [("firmware", report["firmware"]), ("firmware_sha256", report["firmware_sha256"]),
                          ("vars", report["asked"]["vars"]), ("vars_sha256", report["vars_sha256"]),
                          ("qemu_version", report["qemu_version"]), ("tool_version", report["tool_version"]),
                          ("mode", "x".join(map(str, report["mode"])) if report["mode"] else None),
                          ("ms_per_fill", report["per_fill_ms"]), ("timestamp", report["timestamp"])]
    results.notes = report.get("lists") or []
    said_on_terminal(results, out)
    outputs.write(results, out)


def secure_boot(checks):
    """Whether Secure Boot was active, as the firmware's refusal of the
    unsigned copy showed (None: not judged), where it was asked for."""
    check = next((c for c in checks if c.name == UNSIGNED_REFUSED), None)
    return None if check is None else {"active": check.passed, "evidence": check.detail}


def driver_image(path):
    """A driver's image as known faults name it (harness.probe.image_of);
    None where it cannot be read (the boot then says why)."""
    try:
        with open(path, "rb") as f:
            return image_of(f.read())
    except OSError:
        return None


def run_facts(report, displays, probe=None):
    """What a list of known faults is matched against, from the report and
    the probe's facts: the device asked of QEMU is the device the run has;
    the Graphics Output's driver is the image the probe found holding it,
    beside the images of the drivers loaded over the firmware's."""
    return expectations.Run(report["arch"], firmware_sha256=report["firmware_sha256"],
                            device=displays[0].device if displays else "none",
                            mode="x".join(map(str, report["asked"]["mode"])) if report["asked"]["mode"] else "default",
                            drivers=tuple(report["drivers"]), driver=(probe or {}).get("driver_image"),
                            loaded=tuple(filter(None, report.get("driver_images") or ())))


def shell_needed(family, boot, modes, instances, drivers, arguments):
    """Why what is asked cannot be run on a firmware of family started as
    boot, with what to do instead; "" if it can."""
    if "shell" not in family.BOOTS:
        needs = [words for words, asked in (("--modes (MODES=)", modes is not None),
                                            ("--instances all (INSTANCES=all)", instances == "all"),
                                            ("--driver (DRIVER=)", bool(drivers)),
                                            ("--args (ARGS=)", bool(arguments))) if asked]
        todo = (["drop %s" % ("them" if len(needs) > 1 else "it")] if needs else []) + (
            ["use --boot loader (BOOT=loader), which has its boot script start the image"] if boot == "shell" else [])
        return "%s has no UEFI Shell%s: %s" % (family.LABEL, ", so %s cannot be run there" % " and ".join(needs)
                                               if needs else "", ", and ".join(todo)) if todo else ""
    if boot == "loader" and (modes is not None or instances == "all"):
        return ("--boot loader (BOOT=loader) starts GrayRamp alone: --modes (MODES=) and --instances "
                "(INSTANCES=) need the Shell, which starts the exerciser (use BOOT=shell)")
    if boot == "loader" and drivers:
        return ("--boot loader (BOOT=loader) loads no --driver: the boot manager loads no drivers "
                "(drop DRIVER or use BOOT=shell)")
    return ""


def firmware_for(arch, path, smm="auto"):
    """The build to boot: Debian's for arch, one of the table's given by its
    path, or the user's own, of the family its bytes show. smm ("auto",
    "yes" or "no"): whether the user's build needs SMM; auto reads it off
    the file, and runs the build with SMM (which boots one that needs none
    too) where the file cannot tell."""
    if smm not in ("auto", "yes", "no"):
        raise UsageError("--smm %s is unknown (valid: auto yes no)" % smm)
    if not path:
        if smm != "auto":
            raise UsageError("--smm (SMM=) is for a firmware build of one's own: give --firmware (FIRMWARE=) too")
        return arch.default_firmware
    known = arch.firmware + ((arch.secure_boot,) if arch.secure_boot else ())
    for firmware in known:
        if smm == "auto" and os.path.realpath(path) == os.path.realpath(firmware.code):
            return dataclasses.replace(firmware, code=path)
    family = recognise(readable(path, "FIRMWARE")) or family_of(arch.default_firmware)
    family.check_file(path, arch)
    like = next((f for f in arch.firmware if f.family == family.NAME), arch.default_firmware)
    name = os.path.basename(path)
    # The machines the table boots this family on, as (Firmware.machine, what it amounts to).
    machines = [(like.machine, like.machine or arch.machine)]
    if arch.secure_boot and family.NAME == arch.secure_boot.family:
        machines.append((arch.secure_boot.machine, arch.secure_boot.machine))
    with_smm = [m for m, effective in machines if effective == SMM_MACHINE]
    without_smm = [m for m, effective in machines if effective != SMM_MACHINE]
    if smm == "yes" and not with_smm:
        raise NoVerdict("--smm yes (SMM=yes): no %s machine here has SMM for %s" % (arch.name, family.LABEL),
                        "usage")
    if smm == "no" and not without_smm:
        raise NoVerdict("--smm no (SMM=no): every %s machine here has SMM" % arch.name, "usage")
    reads_smm = getattr(family, "needs_smm", None)
    needs = {"yes": True, "no": False}.get(smm, reads_smm(path) if reads_smm and with_smm else None)
    no_kvm = "which KVM does not offer here"
    if not with_smm:  # SMM is no question here
        machine, tcg_only = like.machine, like.tcg_only
    elif needs is False and without_smm:
        machine, tcg_only = without_smm[0], like.tcg_only
    elif needs is False:
        machine, tcg_only = with_smm[0], "%s holds no SMM modules, but every %s machine here has SMM, %s" % (
            name, arch.name, no_kvm)
    elif needs:
        machine, tcg_only = with_smm[0], "%s, so it runs with SMM, %s" % (
            "--smm yes" if smm == "yes" else "%s holds SMM modules" % name, no_kvm)
    else:
        machine, tcg_only = with_smm[0], ("whether %s needs SMM cannot be read off it, so it runs with SMM, %s "
                                          "(--smm no if it needs none)" % (name, no_kvm))
    # A first stage (-bios) belongs to the table's build of that family only.
    return dataclasses.replace(like, family=family.NAME, label=name, code=path, vars="",
                               machine=machine, tcg_only=tcg_only, own=True,
                               bios=like.bios if like.family == family.NAME else "")


def instance_list(exercise):
    """Each Graphics Output instance the exerciser found, by its device
    path, and whether it is the one LocateProtocol returns."""
    facts = (exercise or {}).get("facts")
    if facts is None:
        return None
    located = facts.values.get("located")
    return [{"number": int(key.split(".")[1]), "device_path": path, "located": key.split(".")[1] == located}
            for key, path in facts.values.items() if key.startswith("instance.") and key.split(".")[1].isdigit()]


def stage_times(session):
    """Each of the exerciser's starts and its run time; the modes stage's
    with how many modes it set and the cost of each."""
    times = []
    for stage in session.stages:
        entry = {"arguments": list(stage.arguments), "seconds": round(stage.run.duration, 3)}
        found = (session.exercise or {}).get(stage.name)
        if stage.name == "modes" and found:
            # Those set: not a mode asked that the firmware does not offer.
            count = sum(1 for key, finding in found.findings.items()
                        if key.startswith("mode.") and finding.result in ("pass", "fail"))
            entry.update(modes=count, seconds_per_mode=round(stage.run.duration / count, 3) if count else None)
        times.append(entry)
    return times


def gop_facts(probe):
    if not probe:
        return None
    keys = ("pixel_format", "pixels_per_scan_line", "modes", "instances", "frame_buffer_base",
            "frame_buffer_size", "current_mode", "max_mode", "resolution",
            # What known faults are matched by: the display device and the driver behind the Graphics Output.
            *IDENTITY_KEYS)
    return {key: probe.get(key) for key in keys}


def write_pictures(run, report, said, out):
    if run.after is None:
        return
    title = picture_title(report["arch"], report["firmware"], report["asked"]["device"], report["asked"]["mode"],
                          report["drivers"], said)
    with open(os.path.join(out, "ramp.svg"), "w") as f:
        f.write(ramp_svg(run.samples, run.duration, title, "the gray level on the screen against time"))
    frames = [(frame_label(s), s.thumbnail) for s in pick(run.samples, 11) if s.thumbnail]
    if run.after.thumbnail:
        frames.append((frame_label(run.after, after=True), run.after.thumbnail))
    if frames:
        with open(os.path.join(out, "frames.png"), "wb") as f:
            f.write(contact_sheet(frames, title, FRAMES_LEGEND))


def driver_loads(report, session):
    """Each driver given, the Shell's status of its load (which starts it),
    and whether the located Graphics Output is its: the driver engineer's
    first question."""
    driving = (session.probe or {}).get("driver_image")
    return [{"file": path, "load": efi_status.shell_name(status), "status": status,
             "drives_the_graphics_output": image == driving if driving else None}
            for path, image, status in zip(report["drivers"], report["driver_images"], session.driver_loads)]


def driver_line(load):
    """A driver's load in the terminal's words."""
    drives = {True: "; it drives the located Graphics Output",
              False: "; the located Graphics Output is another driver's",
              None: ""}[load["drives_the_graphics_output"]]
    return "  driver:      %s: loaded and started (the Shell's load: %s, %s)%s" % (
        load["file"], load["load"], load["status"], drives)


def said_on_terminal(results, out):
    """What the terminal shows of the results besides the table of checks:
    the run's heading, the figures, the verdict line and the files."""
    report = results.record
    # "ramfb (AAVMF drives no VGA)" (display_name) is said "ramfb display (AAVMF drives no VGA)".
    device, note = report["display"].partition(" (")[::2]
    results.heading = ["GrayRamp check on %s (%s; %s)" % (
        report["arch"], firmware_name(report),
        "no display" if device == "none" else "%s display%s" % (device, note and " (" + note))]
    if report.get("accel"):
        results.heading.append("  accelerator: %s (%s)" % (report["accel"][0].upper(), report["accel"][1]))
    results.heading += [driver_line(load) for load in report.get("driver_loads") or ()]
    if report.get("arguments"):
        results.heading.append("  arguments:   %s" % " ".join(shlex.quote(a) for a in report["arguments"]))
    results.figures = []
    if report.get("per_fill_ms") is not None and not any(c.name == COST_PER_FILL for c in results.checks):
        results.figures.append("  figure  cost per fill: %.2f ms per fill over the pauses (not judged: --fill-ms, "
                               "FILL_MS=, sets a budget)" % report["per_fill_ms"])
    for stage in report.get("stages") or ():
        if stage.get("modes"):
            results.figures.append("  figure  modes: %d set and checked in %.1f s, %.2f s per mode" % (
                stage["modes"], stage["seconds"], stage["seconds_per_mode"]))
    if results.verdict in ("error", "interrupted"):
        results.verdict_line = "verdict: ERROR, no verdict on the firmware (exit 2); %s" % (
            "console log: %s" % rel(report["log"]) if report["log"] else "nothing was booted")
    else:
        results.verdict_line = verdict_line(results.verdict, [c.as_dict() for c in results.checks])
    results.closing = ["  report:  %s" % outputs.beside(rel(os.path.join(out, "report.json")))]
    stage_pictures = tuple(name for name in OUTPUTS if name.endswith(("-expected.png", "-seen.png",
                                                                        "-difference.png")))
    for picture in ("frames.png", "ramp.svg") + stage_pictures:
        if os.path.exists(os.path.join(out, picture)):
            results.closing.append("  picture: %s" % rel(os.path.join(out, picture)))
    if os.path.exists(os.path.join(out, "qemu.cmdline")):
        results.closing.append("  QEMU:    %s" % rel(os.path.join(out, "qemu.cmdline")))
