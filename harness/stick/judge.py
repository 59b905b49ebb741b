"""Judging a stick's report. The runner on the board (runner/) judges
every check the stick can judge, by make check's rules and ids, from what
the firmware itself showed it (its readback after every fill in place of
screendumps), applies the lists of known faults the stick carries, and
keeps each in the report's "checks": those are taken here as the runner
judged them before its lists ("judged", where they changed a check), with
the known faults applied here again by the same rules. What only the
emulator can see (the device's own view of the screen, and the firmware's
debug port) is not judged on the stick, and says so; so a stick never
passes a firmware on its own, and says FAIL when any check fails.

The same evidence judged by make check's rules (judge_evidence) is what
the runner's checks are held to: the two judges must agree.
"""

import json

from harness import expectations, status as efi_status
from harness.arches import device_named
from harness.check_table import TABLE
from harness.checks import (COST_PER_FILL, DEBUG_LOG, DEVICE_VIEW, EXIT_STATUS, FAILURE_AT_ONCE, FRAME_BUFFER,
                            LAST_SCREEN, LEVELS_RISE, NAMES, NO_WHITE, PAUSES_TAKEN, SOLID_GRAY, SWEEP_SEEN, Check,
                            judge as judge_run, consequence_of, per_fill_ms, verdict)
from harness.conformance import exerciser_checks
from harness.exerciser import parse_exercise
from harness.follow import Run
from harness.plan import Session, StageRun
from harness.probe import parse_probe
from harness.screen import Frame

# The report's "grayramp-stick" value that this module reads: the runner's
# (runner/Report.cpp), bumped where the report's shape changes.
FORMAT = 2

# What the stick cannot see, and why (verdict/checks.toml's): these are
# never judged from a report, and say so in the runner's words.
EMULATOR_ONLY = {c.name: c.emulator_only for c in TABLE.checks if c.emulator_only}


class BadReport(ValueError):
    """A file in \\GrayRamp\\reports\\ that is no whole report of the runner."""


def parse_report(data):
    """The report as a dict; BadReport if it is none, or one of an older
    runner's shape."""
    try:
        report = json.loads(data.decode("utf-8", errors="replace"))
    except ValueError as error:
        raise BadReport("not JSON (%s): was the stick pulled before the runner said it was written?" % error)
    found = report.get("grayramp-stick") if isinstance(report, dict) else None
    if type(found) is int and 0 < found < FORMAT:
        raise BadReport("a report of an older runner (format %d, this harness reads %d): make a new stick "
                        "(make image) and boot the board from it again" % (found, FORMAT))
    if found != FORMAT or not isinstance(report.get("checks"), list):
        raise BadReport("not a report of this runner (no \"grayramp-stick\": %d with its \"checks\")" % FORMAT)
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
              _seconds(max(0, found.get("ticks", 0) - found.get("observer_ticks", 0)), hz), 0,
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
        return Check(FRAME_BUFFER, False, "after GrayRamp's fill %d the frame buffer %s" % (
            number, fill["frame_buffer"]))
    compared = sum(1 for f in fills if f.get("frame_buffer") == "same")
    if compared and check.passed:
        return Check(FRAME_BUFFER, True, "%s; the frame buffer equals the Blt readback after %d of GrayRamp's "
                     "fills" % (check.detail, compared))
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
        why = "not judged: the readback after fill %d failed (%s)" % (number, status_name(fill.get("readback")))
        checks = [Check(c.name, None, why) if c.name in SAMPLED and c.passed else c for c in checks]
    if has_gop and run.after is None:
        checks.append(Check(LAST_SCREEN, None, "not judged: the screen after GrayRamp could not be read back (%s)"
                            % status_name((report.get("grayramp") or {}).get("after_readback"))))
    return checks


def status_name(text):
    """A status as the runner names it: its name where it has one, else its number."""
    named = efi_status.name(text or "")
    return named if named.startswith("EFI_") else text or "no status"


def _untimed(report, checks):
    """A clock that did not run (0 Hz) times nothing: GrayRamp's time is not judged."""
    if (report.get("clock") or {}).get("hz"):
        return checks
    return [Check(c.name, None, "not judged: the clock did not run (0 Hz)") if c.name in (PAUSES_TAKEN, FAILURE_AT_ONCE)
            else c for c in checks]


def runner_checks(report, fill_ms=None, session=None):
    """The checks as the runner judged them on the board, in its order. The
    budget per fill is the host's (fill_ms): cost per fill, a figure on the
    board, is a check only with one, judged from the run's time; the
    emulator's own checks are never passed on the stick. Ids this harness
    does not know (a newer runner's) are left out."""
    checks = []
    for found in report["checks"]:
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
    rules, in make check's order, the runner's own "checks" aside: what
    those must agree with."""
    session = session or session_of(report)
    if not session.runs:
        # As make check: an image the firmware did not start is no result of the firmware's.
        why = report.get("grayramp_error") or "GrayRamp did not run"
        # The exerciser's findings stand on their own: the runner starts it
        # wherever it located a Graphics Output.
        return [Check(EXIT_STATUS, None, "not judged: GrayRamp did not run: " + why)] + exerciser_checks(session)
    run = session.runs[0]
    checks = _untimed(report, _unread_screens(
        judge_run(run, session.probe, display_attached=True, fill_ms=fill_ms, probe_ran=report.get("probe") is not None),
        report, run, bool((session.probe or {}).get("instances"))))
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
    """The runner's checks with the known faults of entries applied."""
    return expectations.apply(runner_checks(report, fill_ms, session), entries, known_run(report))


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

