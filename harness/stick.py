r"""The stick on a real board. Its boot file, the runner (runner/), starts
GopProbe, GrayRamp and GopExerciser from the stick with no Shell, watches
GrayRamp's fills through the Graphics Output's own Blt, and writes what it
saw to \GrayRamp\reports\NNNN.json on the stick, one report a boot.

This module reads those reports back from a stick (a disk image, a
stick's block device or its mounted path; never written to). The runner
judges every check the stick can judge on the board, by make check's
rules and ids, from what the firmware itself showed it (its readback
after every fill in place of screendumps), applies the lists of known
faults the stick carries, and keeps each in the report's "checks": those
are taken as the runner judged them before its lists ("judged", where
they changed a check), with the known faults applied here again by the
same rules. A report from before the runner judged ("checks" absent) is
judged here from its evidence. What only the emulator can see (the
device's own view of the screen, and the firmware's debug port) is not
judged on the stick, and says so; so a stick never passes a firmware on
its own, and says FAIL when any check fails.

It also boots a stick under QEMU as a board's boot manager does, for the
firmware tests: the console is followed, no screen is looked at.
"""

import json
import os
import re
import struct
import subprocess
import tempfile
import uuid
from dataclasses import dataclass

from harness import capture, expectations, session as sessions
from harness.check_table import TABLE
from harness.arches import device_named
from harness.checks import (COST_PER_FILL, DEBUG_LOG, DEVICE_VIEW, EXIT_STATUS, FAILURE_AT_ONCE, FRAME_BUFFER,
                            LAST_SCREEN, LEVELS_RISE, NAMES, NO_WHITE, PAUSES_TAKEN, SOLID_GRAY, SWEEP_SEEN, Check,
                            judge as judge_run, consequence_of, per_fill_ms, verdict)
from harness.conformance import exerciser_checks
from harness.disks import run_mtools
from harness.errors import NoVerdict
from harness.exerciser import parse_exercise
from harness.follow import Run
from harness.probe import parse_probe
from harness.screen import Frame
from harness.plan import Plan, Session, StageRun

REPORTS = ("GrayRamp", "reports")  # \GrayRamp\reports\ on the stick's ESP
REPORT_NAME = re.compile(r"^(\d{4})\.json$", re.I)
FORMAT = 1  # the report's "grayramp-stick" value that this module reads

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

# What the stick cannot see, and why (verdict/checks.toml's): these are
# never judged from a report, and say so in the runner's words.
EMULATOR_ONLY = {c.name: c.emulator_only for c in TABLE.checks if c.emulator_only}

SECTOR = 512
ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
MBR_ESP = 0xEF
MAX_ESP = 2 << 30  # copied whole to be read: a larger one is read from its mounted path


class StickError(NoVerdict):
    """A stick that could not be read: the message says what to do."""

    def __init__(self, message):
        super().__init__(message, "stick")


# -- reading a stick ---------------------------------------------------------

def read_reports(source):
    """[(name, bytes)] of every NNNN.json in \\GrayRamp\\reports\\, by number,
    from a mounted stick's directory, or a disk image or block device
    opened read-only; or of those in the reports directory itself, or of
    one report file, given directly; or of those printed in a capture of
    the board's console (harness.capture)."""
    if not os.path.exists(source):
        raise StickError("no stick at %s: give the image (make image writes build/GrayRamp.img), the stick's "
                         "block device (/dev/sdX), the path it is mounted at, or a capture of the board's console"
                         % source)
    if os.path.isdir(source):
        parent, name = os.path.split(os.path.abspath(source))
        # \GrayRamp\reports itself, by its reports or its name (FAT's, in any case).
        if any(REPORT_NAME.match(entry) for entry in os.listdir(source)) or \
                [os.path.basename(parent).lower(), name.lower()] == [n.lower() for n in REPORTS]:
            return _reports_of(source)
        return _reports_in_directory(source)
    if REPORT_NAME.match(os.path.basename(source)):
        return _reports_of(os.path.dirname(source) or ".", os.path.basename(source))
    if is_capture_file(source):
        with open(source, "rb") as f:
            found = capture.read_capture(f.read(), source)
        if not found:
            raise StickError("%s is no stick (no disk's boot sector) and no capture of a board's console with a "
                             "report in it (no \"%sbegin\" line)" % (source, capture.LAB.report_prefix))
        return found
    with tempfile.TemporaryDirectory(prefix="grayramp-stick-") as scratch:
        volume = _copy_esp(source, os.path.join(scratch, "esp.img"))
        return _reports_in_volume(volume, source)


def is_capture_file(source):
    """Whether source is a regular file holding a console capture, not a disk image."""
    if not os.path.isfile(source):
        return False
    with open(source, "rb") as f:
        return capture.is_capture(f.read(512))


def _child(directory, name):
    """directory's entry called name in any case (FAT's names), or None."""
    try:
        entries = os.listdir(directory)
    except OSError as error:
        raise StickError("cannot read %s: %s" % (directory, error.strerror))
    return next((os.path.join(directory, e) for e in entries if e.lower() == name.lower()), None)


def _reports_in_directory(root):
    directory = root
    for name in REPORTS:
        directory = _child(directory, name) if directory else None
    if not directory or not os.path.isdir(directory):
        raise StickError("no reports on %s (no \\GrayRamp\\reports\\): boot a board from the stick first" % root)
    return _reports_of(directory)


def _reports_of(directory, only=None):
    """[(name, bytes)] of the NNNN.json files in directory (or the one
    called only), by number."""
    found = []
    for entry in sorted(os.listdir(directory)) if only is None else [only]:
        if REPORT_NAME.match(entry):
            with open(os.path.join(directory, entry), "rb") as f:
                found.append((_report_name(entry), f.read()))
    return _by_number(found)


def _report_name(name):
    """NNNN.json, whatever case the FAT volume shows it in."""
    return name.upper().replace(".JSON", ".json")


def _by_number(found):
    return sorted(found, key=lambda item: int(REPORT_NAME.match(item[0]).group(1)))


def esp_extent(f, size):
    """(offset, length) in bytes of the EFI System Partition of the disk
    open in f: from its GPT, else its MBR, else the whole disk when it is
    one FAT volume."""
    head = f.read(34 * SECTOR)
    if head[SECTOR:SECTOR + 8] == b"EFI PART":
        entries_lba, count, entry_size = struct.unpack_from("<QII", head, SECTOR + 72)
        f.seek(entries_lba * SECTOR)
        entries = f.read(count * entry_size) if 0 < count <= 1024 and 128 <= entry_size <= 4096 else b""
        for i in range(len(entries) // entry_size if entries else 0):
            type_guid, _, first, last = struct.unpack_from("<16s16sQQ", entries, i * entry_size)
            if uuid.UUID(bytes_le=type_guid) == ESP_TYPE and last >= first:
                return first * SECTOR, (last - first + 1) * SECTOR
        raise StickError("its GPT has no EFI System Partition")
    if head[510:512] == b"\x55\xaa":
        for i in range(4):
            kind, first, sectors = struct.unpack_from("<4xB3xII", head, 446 + 16 * i)
            if kind == MBR_ESP and sectors:
                return first * SECTOR, sectors * SECTOR
        if head[82:87] == b"FAT32" or head[54:59] in (b"FAT16", b"FAT12"):
            return 0, size
    raise StickError("it holds neither a GPT nor an MBR with an EFI System Partition, nor a FAT volume")


def _copy_esp(source, target):
    """Copies the ESP of the disk at source (opened read-only) to target."""
    try:
        with open(source, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            f.seek(0)
            try:
                offset, length = esp_extent(f, size)
            except StickError as error:
                raise StickError("%s is no stick: %s" % (source, error))
            if length > MAX_ESP:
                raise StickError("the EFI System Partition on %s is %d MiB: mount it and give the mounted path"
                                 % (source, length >> 20))
            if offset + length > size:
                raise StickError("%s ends before its EFI System Partition does (%d of %d bytes): is the image "
                                 "whole?" % (source, size, offset + length))
            f.seek(offset)
            with open(target, "wb") as out:
                remaining = length
                while remaining:
                    chunk = f.read(min(remaining, 4 << 20))
                    if not chunk:
                        break
                    out.write(chunk)
                    remaining -= len(chunk)
    except PermissionError:
        raise StickError("cannot read %s: permission denied (a block device needs root, or a user in the "
                         "disk group)" % source)
    except IsADirectoryError:
        raise StickError("%s is a directory" % source)
    except OSError as error:
        raise StickError("cannot read %s: %s" % (source, error.strerror or error))
    return target


def _reports_in_volume(volume, source):
    folder = "::/" + "/".join(REPORTS)
    listing = run_mtools(["mdir", "-b", "-i", volume, folder])
    if listing.returncode != 0:
        said = listing.stderr.decode(errors="replace").strip()
        if "not found" in said.lower() or "no such" in said.lower():
            raise StickError("no reports on %s (no \\GrayRamp\\reports\\): boot a board from the stick first"
                             % source)
        raise StickError("cannot read the FAT volume on %s: %s" % (source, said))
    found = []
    for line in listing.stdout.decode(errors="replace").splitlines():
        name = line.strip().rsplit("/", 1)[-1]
        if REPORT_NAME.match(name):
            done = run_mtools(["mcopy", "-n", "-i", volume, "%s/%s" % (folder, name), "-"])
            if done.returncode != 0:
                raise StickError("cannot read %s from %s: %s" % (name, source, done.stderr.decode(errors="replace")))
            found.append((_report_name(name), done.stdout))
    return _by_number(found)


# -- one report --------------------------------------------------------------

class BadReport(ValueError):
    """A file in \\GrayRamp\\reports\\ that is no whole report of the runner."""


def parse_report(data):
    """The report as a dict; BadReport if it is none."""
    try:
        report = json.loads(data.decode("utf-8", errors="replace"))
    except ValueError as error:
        raise BadReport("not JSON (%s): was the stick pulled before the runner said it was written?" % error)
    if not isinstance(report, dict) or report.get("grayramp-stick") != FORMAT:
        raise BadReport("not a report of this runner (no \"grayramp-stick\": %d)" % FORMAT)
    return report


def _rgb(text):
    text = (text or "#000000").lstrip("#")
    return tuple(bytes.fromhex(text[:6].ljust(6, "0")))


def frame_of(summary, hz=None, start=0):
    """The Frame a summary of a whole-mode readback stands for, as a
    screendump's would: what it shows, and its CRC as its digest."""
    if not summary:
        return None
    kind, rgb = summary.get("kind", "other"), _rgb(summary.get("rgb"))
    gray = len(set(rgb)) == 1
    frame = Frame(summary.get("width", 0), summary.get("height", 0), kind, (rgb[0],), gray,
                  digest=summary.get("crc32", ""), elapsed=start / hz if hz else 0.0, rgb=rgb)
    if kind == "tear":
        below = _rgb(summary.get("below"))
        frame.levels, frame.rgb_below = (rgb[0], below[0]), below
        frame.gray = gray and len(set(below)) == 1
        frame.tear_row = summary.get("tear_row", 0)
    elif kind != "solid":
        frame.kind, frame.gray = "other", False
        frame.levels = tuple(c.lstrip("#").lower() for c in summary.get("colours", ()))
        frame.uniform_rows = summary.get("uniform_rows", 0)
        frame.first_other_column = summary.get("first_other_column", 0)
    return frame


def _seconds(ticks, hz):
    return ticks / hz if hz else 0.0


def grayramp_run(report):
    """GrayRamp's start as a Run, its samples the readback after each fill."""
    found, hz = report.get("grayramp"), (report.get("clock") or {}).get("hz")
    if not found:
        return None
    fills = found.get("fills") or []
    run = Run(frame_of(found.get("before")), [frame_of(f.get("screen"), hz, f.get("start", 0)) for f in fills],
              frame_of(found.get("after")),
              _seconds(found.get("ticks", 0) - found.get("observer_ticks", 0), hz), 0,
              console=found.get("console", ""),
              status=found.get("status", ""), looked=False)
    run.samples = [s for s in run.samples if s is not None]
    return run


def session_of(report):
    """What the boot showed, as a Session of one start of GrayRamp and the
    exerciser's stages (with no screen)."""
    hz = (report.get("clock") or {}).get("hz")
    run = grayramp_run(report)
    stages = []
    for number, entry in enumerate(report.get("exercise") or (), 2):
        stage_run = Run(None, [], None, _seconds(entry.get("ticks", 0), hz), 0, number=number,
                        console=entry.get("output", ""), status=entry.get("status", ""))
        stages.append(StageRun(tuple(entry.get("arguments") or ("?",)), stage_run))
    probe = report.get("probe")
    return Session([run] if run else [], "board", "the stick's own report", stages=stages,
                   probe=parse_probe(probe["output"].encode("latin-1", "replace")) if probe else None,
                   exercise=parse_exercise("".join(s.run.console for s in stages).encode("latin-1", "replace"))
                   if stages else None, debug_log=None)


def _frame_buffer_check(check, report):
    """The exerciser's frame buffer check, and after each of GrayRamp's fills
    the frame buffer itself against the Blt readback."""
    fills = ((report.get("grayramp") or {}).get("fills")) or []
    differs = next(((n, f) for n, f in enumerate(fills, 1) if f.get("frame_buffer", "n/a") not in ("same", "n/a")),
                   None)
    if differs and check.passed is not False:
        number, fill = differs
        return Check(FRAME_BUFFER, False, "after GrayRamp's fill %d (%s) the frame buffer %s" % (
            number, fill.get("color"), fill["frame_buffer"]))
    compared = sum(1 for f in fills if f.get("frame_buffer") == "same")
    if compared and check.passed:
        return Check(FRAME_BUFFER, True, "%s; the frame buffer equals the Blt readback after each of GrayRamp's "
                     "%d fills" % (check.detail, compared))
    return check


# The checks judged from the readback after each fill, as from samples.
SAMPLED = (SOLID_GRAY, LEVELS_RISE, NO_WHITE, SWEEP_SEEN)


def _unread_screens(checks, report, run, has_gop):
    """A fill whose readback failed is a sample missing: what the samples
    passed is not judged. A screen after GrayRamp (where it had a Graphics
    Output) that could not be read back leaves the last screen not judged."""
    fills = (report.get("grayramp") or {}).get("fills") or []
    unread = next(((n, f) for n, f in enumerate(fills) if not f.get("screen")), None)
    if unread:
        number, fill = unread
        why = "not judged: the readback after fill %d failed (%s)" % (number, fill.get("readback", "no status"))
        checks = [Check(c.name, None, why) if c.name in SAMPLED and c.passed else c for c in checks]
    if has_gop and run.after is None:
        checks.append(Check(LAST_SCREEN, None, "not judged: the screen after GrayRamp could not be read back"))
    return checks


def _untimed(report, checks):
    """A clock that did not run (0 Hz) times nothing: GrayRamp's time is not judged."""
    if (report.get("clock") or {}).get("hz"):
        return checks
    return [Check(c.name, None, "not judged: the clock did not run (0 Hz)") if c.name in (PAUSES_TAKEN, FAILURE_AT_ONCE)
            else c for c in checks]


def judge(report, fill_ms=None, session=None):
    """The checks of one report (whose Session, session_of(report), may be
    given): the runner's, or where it kept none, judged from its evidence;
    the emulator's own checks not judged."""
    if "checks" in report:
        return runner_checks(report, fill_ms, session)
    return judge_evidence(report, fill_ms, session)


def runner_checks(report, fill_ms=None, session=None):
    """The checks as the runner judged them on the board, in its order. The
    budget per fill is the host's (fill_ms): cost per fill, a figure on the
    board, is a check only with one, judged from the run's time; the
    emulator's own checks are never passed on the stick. Ids this harness
    does not know (a newer runner's) are left out."""
    checks = []
    for found in report["checks"] or ():
        name = NAMES.get(found.get("id"))
        status = found.get("status")
        if name is None or status not in ("pass", "fail", "n/a", "not judged", "known"):
            continue
        if name == COST_PER_FILL:
            if fill_ms is not None:
                cost = per_fill_ms((session or session_of(report)).runs[0])
                checks.append(Check(COST_PER_FILL, cost <= fill_ms, "%.2f ms per fill over the pauses; the budget "
                                    "is %g ms" % (cost, fill_ms)))
            continue
        if name in EMULATOR_ONLY:
            checks.append(Check(name, None, TABLE.left_to_emulator + EMULATOR_ONLY[name]))
            continue
        # A check the stick's lists changed is read as the runner judged it
        # before them: the host applies its own lists (judge_known), by the
        # same rules.
        judged = found.get("judged") or {}
        status, detail = judged.get("status", status), judged.get("detail", found.get("detail", ""))
        checks.append(Check(name, {"pass": True, "fail": False}.get(status), detail, applies=status != "n/a",
                            cases=tuple(found.get("cases") or ()),
                            because=consequence_of(name, [detail]) if status == "not judged" else ()))
    return checks


def judge_evidence(report, fill_ms=None, session=None):
    """The checks of one report judged from its evidence, by make check's
    rules, in make check's order: for a report the runner kept no checks
    in."""
    session = session or session_of(report)
    if not session.runs:
        # As make check: an image the firmware did not start is no result of the firmware's.
        why = report.get("grayramp_error") or "GrayRamp did not run"
        # The exerciser's findings stand on their own: the runner starts it
        # wherever it located a Graphics Output.
        return [Check(EXIT_STATUS, None, "not judged: GrayRamp did not run: " + why)] + exerciser_checks(session)
    run = session.runs[0]
    checks = _untimed(report, _unread_screens(judge_run(run, session.probe, display_attached=True, fill_ms=fill_ms,
                                       probe_ran=report.get("probe") is not None), report, run,
                             bool((session.probe or {}).get("instances"))))
    # The runner starts the exerciser only where it located a Graphics Output.
    if session.stages:
        checks += [_frame_buffer_check(c, report) if c.name == FRAME_BUFFER else c
                   for c in exerciser_checks(session)]
        checks.append(Check(DEVICE_VIEW, None, TABLE.left_to_emulator + EMULATOR_ONLY[DEVICE_VIEW]))
    checks.append(Check(DEBUG_LOG, None, TABLE.left_to_emulator + EMULATOR_ONLY[DEBUG_LOG]))
    return checks


def known_run(report):
    """What a list of known faults is matched against, for a board: the
    runner's record of the firmware, and what the probe found of the
    Graphics Output's driver and display device (the device by name only
    where its ids name one); a board is asked for no mode, and the drivers
    the runner loaded from the stick are said."""
    probe = session_of(report).probe or {}
    return expectations.Run(report.get("arch", "?"), identity=firmware_identity(report),
                            device=device_named(probe.get("display")), display=probe.get("display"), mode=None,
                            driver=probe.get("driver_image"),
                            drivers=tuple(d.get("file", "?") for d in report.get("drivers") or ()
                                          if not d.get("skipped")))


def judge_known(report, entries, fill_ms=None, session=None):
    """judge(report) with the known faults of entries applied."""
    return expectations.apply(judge(report, fill_ms, session), entries, known_run(report))


def stick_verdict(checks):
    """The verdict of the checks a stick can judge: what only the emulator
    sees is left to make check, neither passed nor holding the verdict
    back. "pass" here is "no fault seen on the stick", never a PASS."""
    return verdict([c for c in checks if not (c.name in EMULATOR_ONLY and c.passed is None)])


def firmware_identity(report):
    """What the runner recorded of the firmware build (its fingerprint: the
    files of its firmware volumes), for a list of known faults to match;
    None where the report has none."""
    # The runner's is null where the firmware has no firmware volume (U-Boot).
    return (report.get("firmware") or {}).get("fingerprint") or None


def fill_times(report):
    """(count, mean ms, longest ms) of the fills' own Blt calls, or None."""
    hz = (report.get("clock") or {}).get("hz")
    ticks = [f.get("ticks", 0) for f in ((report.get("grayramp") or {}).get("fills") or [])]
    if not hz or not ticks:
        return None
    return len(ticks), sum(ticks) / len(ticks) / hz * 1000, max(ticks) / hz * 1000


# -- booting a stick under QEMU ----------------------------------------------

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
