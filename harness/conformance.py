"""The verdict on the rest of the Graphics Output: what GopExerciser found
in each of its stages (harness.exerciser), what the device showed after
each (a screendump against the picture harness.pattern computes), the
firmware's debug output, and what an operating system will find at hand-
over.

Each exerciser check reads the finding lines of its keys: one that failed
fails the check, one that could not be judged leaves it not judged, and a
check whose every key does not apply (the frame buffer of a Blt-only
mode) is not applicable, never passed.
"""

import os
import re

from harness import contract
from harness.check_table import TABLE
from harness.checks import DEBUG_LOG, DEVICE_VIEW, ENTRIES, Check, consequence_of
from harness.exerciser import DRAWING_STAGES
from harness.pattern import BLT_CASES, difference_picture, first_difference, stage_picture
from harness.qemu import DEBUG_LOG as DEBUG_LOG_FILE
from harness.pictures import caption_rows, png

# Each check of a stage's findings (verdict/checks.toml): its name, its
# stage and the keys it reads (a key ending in "." takes every key with
# that prefix).
EXERCISER_CHECKS = tuple((c.name, c.stage, c.keys) for c in TABLE.checks if c.stage)


def check_keys(checks):
    """Raises ImportError for a check whose stage or key gop/Contract.h does
    not have: it would never be judged, only ever "not judged"."""
    for name, stage, keys in checks:
        if stage not in contract.BY_NAME:
            raise ImportError("EXERCISER_CHECKS: %s reads the %s stage, which %s does not have" % (
                name, stage, contract.SOURCE))
        unknown = [key for key in keys if key not in contract.BY_NAME[stage].keys]
        if unknown:
            raise ImportError("EXERCISER_CHECKS: %s reads %s, which the %s stage of %s does not report" % (
                name, ", ".join(unknown), stage, contract.SOURCE))


check_keys(EXERCISER_CHECKS)

# Each of these keys, when it fails, has a line of its own for each failing case.
BLT_KEYS = tuple(key for c in TABLE.checks if c.cases == "blt" for key in c.keys)
NOT_SEEN = re.compile(r"not seen \([^)]*\)")
MAX_MODE = re.compile(r"MaxMode \d+")

# What a pass says of a prefix key's findings: how many (the word for more than one), and the first word of each.
COUNTED = {key: word for c in TABLE.checks for key, word in c.counted}
SIZE = re.compile(r"^\d+x\d+$")

# What a firmware's debug output says when it has gone wrong: EDK II style
# assertions, and the CPU exception dumps of x86 and Arm firmware.
TROUBLE = re.compile(r"ASSERT \[|ASSERT_EFI_ERROR|ASSERT\(|!!!! .*Exception|Synchronous Exception at|"
                     r"SError Exception at|Unhandled [Ee]xception")

# 32-bit kernels and boot loaders reach only the first 4 GiB.
FOUR_GIB = 1 << 32


def _findings(stage, keys):
    found = []
    for key in keys:
        if key.endswith("."):
            found += [(k, f) for k, f in stage.findings.items() if k.startswith(key)]
        elif key in stage.findings:
            found.append((key, stage.findings[key]))
        else:
            return None, key
    return found, None


def finding_cases(stage, key):
    """The cases of a failed finding, for a list of known faults to name,
    each as fine as the fault: a Blt key's each failing case, from its own
    line (KEY.N=fail STATUS[ in the buffer][ SHAPE]...), as "case N[
    STATUS] REST", the status said where it is not EFI_SUCCESS;
    any other finding as "KEY: DETAIL", what it says went wrong (a status
    and what changed, the rule broken, the difference seen). Why a row
    past the mode could not be seen is no part of a fault, nor is the
    number of modes past which SetMode was asked for one."""
    if key in BLT_KEYS:
        cases = []
        for name, finding in stage.findings.items():
            number = name[len(key) + 1:]
            if name.startswith(key + ".") and number.isdigit() and finding.result == "fail":
                status, _, rest = _seen(finding.detail).partition(" ")
                cases.append(" ".join(["case %s" % number] + ([status] if status != "EFI_SUCCESS" else [])
                                      + ([rest] if rest else [])))
        return cases or [key]
    return ["%s: %s" % (name, _seen(finding.detail)) for name, finding in stage.findings.items()
            if (name == key or (key.endswith(".") and name.startswith(key))) and finding.result == "fail"]


def _seen(detail):
    # How many modes there are is no part of how a mode past them is refused.
    return MAX_MODE.sub("MaxMode", NOT_SEEN.sub("not seen", detail))


BLT_CASE = re.compile(r"^case (\d+)( |$)")


def case_problem(name, case):
    """What is wrong with case as a case of the check called name, as a
    list of known faults names it (None where nothing is), by how the
    table says the check names its cases: a Blt case that exists, a
    finding of the check's own keys, one of its words."""
    if case == "":
        return None
    entry = ENTRIES[name]
    if entry.cases == "blt":
        number = BLT_CASE.match(case)
        if case in entry.keys or (number and int(number.group(1)) < len(BLT_CASES)):
            return None
        return "a Blt case is \"case N [SHAPE]\" for N from 0 to %d, as report.json's cases give it" % (
            len(BLT_CASES) - 1)
    if entry.cases == "finding":
        key = case.split(": ", 1)[0]
        if ": " in case and any(key == k or (k.endswith(".") and key.startswith(k)) for k in entry.keys):
            return None
        return "a case of this check is \"KEY: what the finding said\", KEY one of %s" % ", ".join(entry.keys)
    if entry.cases == "words":
        return None if case in entry.case_words else "this check's cases are %s" % ", ".join(
            repr(w) for w in entry.case_words)
    if entry.cases == "stage":
        return None if case in DRAWING_STAGES else "this check's cases are the stages %s" % ", ".join(DRAWING_STAGES)
    if entry.cases == "mode set":
        return None if re.match(r"^set \d+x\d+$", case) else "this check's case is \"set WxH\", the mode set"
    if entry.cases in ("screen", "line"):
        return None  # the screen left, or the firmware's own line, as report.json's cases give it
    return "this check fails as a whole: give case = \"\""


def _status_of(stage_runs, name):
    return next((s.run.status for s in stage_runs if s.name == name), None)


def exerciser_check(name, stage_name, keys, exercise, stage_runs, counts=None):
    """The check of one stage's findings of keys. counts: {prefix key: how
    many lines it must have, or None for at least one}, where the stage
    was asked for a number of them (modes, instances): fewer is no pass."""
    stage = exercise.get(stage_name)
    if stage is None:
        return Check(name, None, "not judged: the exerciser's %s stage printed nothing (its status: %s)" % (
            stage_name, _status_of(stage_runs, stage_name) or "none recorded"))
    if not stage.complete:
        return Check(name, None, "not judged: the exerciser's %s stage stopped before its end line "
                     "(its status: %s)" % (stage_name, _status_of(stage_runs, stage_name) or "none recorded"))
    found, missing = _findings(stage, keys)
    if found is None or not found:
        return Check(name, None, "not judged: the %s stage has no %s line" % (stage_name, missing or keys[0]))
    said = lambda pairs: "; ".join("%s: %s" % (k, f.detail) if len(found) > 1 else f.detail for k, f in pairs)
    failed = [(k, f) for k, f in found if f.result == "fail"]
    if failed:
        return Check(name, False, said(failed), cases=tuple(dict.fromkeys(
            c for k, _ in failed for c in finding_cases(stage, k))))
    skipped = [(k, f) for k, f in found if f.result == "skip"]
    if skipped:
        asks = ENTRIES[name].when_skipped
        return Check(name, None, "not judged: " + said(skipped) + (": " + asks if asks else ""),
                     because=consequence_of(name, [f.detail for _, f in skipped]))
    for prefix, expected in (counts or {}).items():
        got = sum(1 for key in stage.findings if key.startswith(prefix))
        if got != expected and not (expected is None and got):
            return Check(name, None, "not judged: %s %s asked, the %s stage reported %d" % (
                expected if expected is not None else "some", COUNTED[prefix], stage_name, got))
    if all(f.result == "n/a" for _, f in found):
        return Check(name, None, "not applicable: " + said(found), applies=False)
    return Check(name, True, "; ".join(_passed(stage, key) for key in keys if key in stage.findings or key in COUNTED)
                 if len(found) > 1 else found[0][1].detail)


def _passed(stage, key):
    if key not in COUNTED:
        return "%s: %s" % (key, stage.findings[key].detail)
    group = [(k, f) for k, f in stage.findings.items() if k.startswith(key)]
    # A mode's detail starts with its size: shown beside its number.
    return "%d %s passed (%s)" % (len(group), COUNTED[key] if len(group) != 1 else COUNTED[key][:-1], ", ".join(
        "%s %s" % (k[len(key):], f.detail.split(" ")[0]) if SIZE.match(f.detail.split(" ")[0]) else k[len(key):]
        for k, f in group))


def device_check(exercise, stage_runs, picture_dir=None):
    """The screendump after each drawing stage against the picture that
    stage must leave. A stage whose own readback already differs from the
    picture is caught by its own check, so it is not compared here."""
    # A stage whose own readback already differs is failed by its own
    # check; the device's view is judged on the others.
    compared, not_compared, own_fault = [], [], []
    for stage_run in stage_runs:
        if stage_run.name not in DRAWING_STAGES:
            continue
        stage = exercise.get(stage_run.name)
        screen = stage.screen if stage and stage.complete else None
        if screen is not None and screen.result == "n/a":
            continue  # it drew nothing
        if stage_run.screen is None:
            not_compared.append("%s (no screendump)" % stage_run.name)
        elif screen is None or stage.mode is None:
            not_compared.append("%s (it left no complete report)" % stage_run.name)
        elif screen.result != "pass":
            # Not compared, but shown: the picture the stage must leave beside the device's screen.
            saved = save_pictures(picture_dir, stage_run.name, stage_picture(stage_run.name, *stage.mode),
                                  stage_run.screen)
            own_fault.append("%s (the Graphics Output's own readback already differs: %s%s)" % (
                stage_run.name, screen.detail, "; pictures: " + ", ".join(saved) if saved else ""))
        else:
            expected = stage_picture(stage_run.name, *stage.mode)
            difference = first_difference(expected, stage_run.screen)
            if difference is None:
                compared.append(stage_run.name)
                continue
            x, y, want, got = difference
            if x is None:
                where = "the device shows %dx%d where the Graphics Output drew %dx%d" % (got + want)
            else:
                where = "first difference at (%d,%d): expected #%02x%02x%02x, seen #%02x%02x%02x" % (
                    (x, y) + want + got)
            saved = save_pictures(picture_dir, stage_run.name, expected, stage_run.screen)
            return Check(DEVICE_VIEW, False, "after the %s stage the Graphics Output reads back its picture, "
                         "but %s%s" % (stage_run.name, where, "; pictures: " + ", ".join(saved) if saved else ""),
                         cases=(stage_run.name,))
    if not_compared or (own_fault and not compared):
        # Where only the stages' own faults kept it from being compared, it is their consequence.
        because = () if not_compared else tuple(name for name, stage, _ in EXERCISER_CHECKS
                                                if stage in {s.split(" ")[0] for s in own_fault})
        return Check(DEVICE_VIEW, None, "not judged for %s%s" % (
            "; ".join(not_compared + own_fault), "; %s matched" % ", ".join(compared) if compared else ""),
            because=because)
    if not compared:
        return Check(DEVICE_VIEW, None, "not judged: no stage drew a picture to compare")
    return Check(DEVICE_VIEW, True, "the screendump after %s equals its picture, pixel for pixel%s" % (
        ", ".join(compared), "; not compared: %s" % "; ".join(own_fault) if own_fault else ""))


def save_pictures(picture_dir, stage, expected, seen):
    """STAGE-expected.png, STAGE-seen.png and (same sizes) STAGE-difference.png
    in picture_dir; returns their names."""
    if not picture_dir:
        return []
    pictures = [("expected", expected, None), ("seen", seen, None)]
    if expected[:2] == seen[:2]:
        width, height, pixels, differing = difference_picture(expected, seen)
        pictures.append(("difference", (width, height, pixels),
                         "magenta: the %d of %d pixels that differ from the expected picture; elsewhere the "
                         "expected picture, dimmed" % (differing, width * height)))
    names = []
    for label, (width, height, pixels), caption in pictures:
        name = "%s-%s.png" % (stage, label)
        rows = [pixels[y * width * 3:(y + 1) * width * 3] for y in range(height)]
        if caption:
            rows += caption_rows(caption, width)
        with open(os.path.join(picture_dir, name), "wb") as f:
            f.write(png(width, len(rows), rows))
        names.append(name)
    return names


def debug_check(debug_log, console, has_debug_port):
    """No assertion and no CPU exception in what the firmware wrote to its
    debug port or its serial console during the boot."""
    if has_debug_port and debug_log is None:
        return Check(DEBUG_LOG, None, "not judged: QEMU kept no log of the firmware's debug port (%s)" % DEBUG_LOG_FILE)
    for where, text in (("its debug output (%s)" % DEBUG_LOG_FILE, debug_log), ("its serial console", console)):
        line = next((line.strip() for line in text.splitlines() if TROUBLE.search(line)), None)
        if line:
            return Check(DEBUG_LOG, False, "the firmware said %r in %s" % (line[:200], where), cases=(line[:200],))
    lines = len(debug_log.splitlines())
    return Check(DEBUG_LOG, True, "none in the firmware's debug output (%d lines, %s) or on its serial console"
                 % (lines, DEBUG_LOG_FILE) if has_debug_port else "none on the firmware's serial console, where "
                 "this firmware writes its debug output")


def exerciser_checks(session):
    """The check of each stage that the session's exerciser was asked to run."""
    exercise = session.exercise or {}
    asked = {s.name for s in session.stages}
    return [exerciser_check(name, stage, keys, exercise, session.stages, _counts(stage, session))
            for name, stage, keys in EXERCISER_CHECKS if stage in asked]


def not_exercised(why, stages):
    """The exerciser's checks for stages (its arguments for each start) and
    the device's view, each not judged because the run asked for could not
    start the exerciser: why says so, and what would judge them."""
    asked = {arguments[0] for arguments in stages}
    names = [name for name, stage, _ in EXERCISER_CHECKS if stage in asked] + [DEVICE_VIEW]
    return [Check(name, None, "not judged: " + why, by_setup=True) for name in names]


def judge_exercise(session, picture_dir=None):
    """The exerciser's checks and the device's view, for a session that ran
    the exerciser."""
    return exerciser_checks(session) + [device_check(session.exercise or {}, session.stages, picture_dir)]


def _counts(stage_name, session):
    """How many lines of each counted key the stage owes: one per mode asked
    (all of them: MaxMode, as the probe saw it; the default word, one: the
    mode it set, or why there was none), one per instance with
    INSTANCES=all."""
    arguments = next(s.arguments for s in session.stages if s.name == stage_name)[1:]
    if stage_name == "modes":
        return {"mode.": (session.probe or {}).get("max_mode") if arguments == ("all",) else len(arguments)}
    if stage_name == "facts" and arguments == ("all",):
        instances = (session.exercise or {}).get("facts")
        instances = instances.values.get("instances", "") if instances else ""
        return {"facts.": int(instances) if instances.isdigit() else None}
    return {}


def handover(probe):
    """What an operating system finds in the located Graphics Output at
    hand-over: findings, none of them a failure, each with why it matters.
    [] without the probe's facts."""
    if not probe or not probe.get("instances") or not probe.get("resolution") or "pixel_format" not in probe:
        return []
    width, height = probe["resolution"]
    linear = probe["pixel_format"] != "PixelBltOnly"
    base = int(probe["frame_buffer_base"], 16) if probe.get("frame_buffer_base") else 0
    sizes = [tuple(m["resolution"]) for m in probe["modes"] if m.get("resolution")]
    largest = max(sizes, key=lambda s: s[0] * s[1]) if sizes else (width, height)
    findings = [
        ("linear frame buffer", linear, "%s" % probe["pixel_format"],
         "Linux's EFI stub hands only a linear frame buffer to efifb and simpledrm; a Blt-only one it skips"),
    ]
    if linear:
        findings += [
            ("frame buffer below 4 GiB", base + int(probe["frame_buffer_size"], 16) <= FOUR_GIB,
             "at %s" % probe["frame_buffer_base"], "a 32-bit kernel or boot loader cannot reach one above"),
            ("PixelsPerScanLine equals the width", probe["pixels_per_scan_line"] == width,
             "%d for %d pixels" % (probe["pixels_per_scan_line"], width),
             "a driver that assumes packed lines draws skewed where they differ"),
        ]
    findings += [
        ("8-bit BGR pixels", probe["pixel_format"] == "PixelBlueGreenRedReserved8BitPerColor",
         probe["pixel_format"], "what Windows hardware certification asks of the boot display"),
        ("1024x768 offered", (1024, 768) in sizes, "%d modes" % len(sizes),
         "the mode Windows and many installers fall back to"),
        ("current mode the largest offered", (width, height) == largest,
         "%dx%d of up to %dx%d" % ((width, height) + largest),
         "the largest mode is the nearest the firmware tells of the panel's native one"),
    ]
    return [{"name": name, "ready": ready, "finding": finding, "why": why} for name, ready, finding, why in findings]
