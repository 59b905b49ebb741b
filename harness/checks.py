"""The verdict on a firmware's graphics output: every property that
GrayRamp's run must show, judged from what the harness saw.

Each check has a stable id (reports, junit.xml, the matrix and the lists of
known faults key on it) and a name in words, passes or fails, and says why
(the evidence). One whose evidence is missing is not judged (passed is
None), never passed. A failure names its cases, fine enough that a list of
known faults (harness.expectations) can accept one and still fail another.
judge() returns them in the order a person reads them.
"""

from dataclasses import dataclass, field

from harness import status as efi_status
from harness.check_table import TABLE
from harness.grayramp import FAILURE_LINE, LAST_LEVEL, PAUSES_SECONDS, PAUSE_MICROSECONDS, STEPS
from harness.screen import describe, in_brief, over_previous_screen

# Every check of the table (verdict/checks.toml): (its name, its stable
# id, its group). The id never changes when the name is reworded.
CHECKS = tuple((c.name, c.id, c.group) for c in TABLE.checks)
IDS = {name: ident for name, ident, _ in CHECKS}
NAMES = {ident: name for name, ident, _ in CHECKS}
GROUPS = {name: group for name, _, group in CHECKS}
ENTRIES = {c.name: c for c in TABLE.checks}
# The section of the UEFI rule each check holds the firmware to, as a failure ends.
SECTIONS = {c.id: c.section for c in TABLE.checks}
GROUP_TITLES = TABLE.groups
# One status word a check: how a report shows it (the table says what each means).
STATUSES = TABLE.statuses

# The checks' names, as the rules below and reports use them.
EXIT_STATUS = NAMES["grayramp.exit_status"]
GOP_FOUND = NAMES["grayramp.gop_found"]
CONSOLE_TEXT = NAMES["grayramp.console_text"]
SOLID_GRAY = NAMES["grayramp.solid_gray"]
LEVELS_RISE = NAMES["grayramp.levels_rise"]
NO_WHITE = NAMES["grayramp.no_white"]
SWEEP_SEEN = NAMES["grayramp.sweep_seen"]
LAST_SCREEN = NAMES["grayramp.last_screen"]
LAST_SAMPLE = NAMES["grayramp.last_sample"]
MODE_KEPT = NAMES["grayramp.mode_kept"]
MODE_AS_ASKED = NAMES["grayramp.mode_as_asked"]
PAUSES_TAKEN = NAMES["grayramp.pauses_taken"]
COST_PER_FILL = NAMES["grayramp.cost_per_fill"]
FAILURE_AT_ONCE = NAMES["grayramp.failure_at_once"]
# Judged from GopExerciser's stages and the screen after each (harness.conformance).
MODE_FACTS = NAMES["gop.mode_facts"]
FRAME_BUFFER = NAMES["gop.frame_buffer"]
BLT_VIDEO_FILL = NAMES["gop.blt_video_fill"]
BLT_BUFFER_TO_VIDEO = NAMES["gop.blt_buffer_to_video"]
BLT_VIDEO_TO_BUFFER = NAMES["gop.blt_video_to_buffer"]
BLT_VIDEO_TO_VIDEO = NAMES["gop.blt_video_to_video"]
BAD_PARAMETERS = NAMES["gop.bad_parameters"]
EVERY_MODE = NAMES["gop.every_mode"]
DEVICE_VIEW = NAMES["gop.device_view"]
DEBUG_LOG = NAMES["gop.debug_log"]
UNSIGNED_REFUSED = NAMES["secureboot.unsigned_refused"]

NEAR_THE_END = TABLE.sweep.near_the_end  # the last sample's level, at least, where the firmware draws over
MIN_LEVELS_SEEN = TABLE.sweep.min_levels_seen  # distinct levels the sampling must catch to have seen a sweep
DARK_START = TABLE.sweep.dark_start  # the first fill seen must be darker than this
# Without a Graphics Output GrayRamp returns within this fraction of its pauses' time.
FAILURE_AT_ONCE_FRACTION = TABLE.sweep.failure_at_once
# The sweep's pauses in whole milliseconds, as both judges say them.
PAUSES_MS = STEPS * PAUSE_MICROSECONDS // 1000

# The cases of GrayRamp's own checks, where a failure has more than one
# way: none that depends on when the screen was looked at (which sample
# showed no fill, or white, first). The last screen is said in brief
# (harness.screen.in_brief); every other check of GrayRamp's fails as a
# whole (case "").
CASE_WORDS = {c.name: c.case_words for c in TABLE.checks if c.case_words}
TOO_FEW = CASE_WORDS[SWEEP_SEEN]

# Checks left not judged by another check's fault, how their detail says
# so, and that check: where its fault is a known one, so is this
# consequence of it (harness.expectations; the runner's by the same table).
CONSEQUENCES = {c.name: (c.when, NAMES[c.left_not_judged_by]) for c in TABLE.checks if c.left_not_judged_by}


def consequence_of(name, said):
    """The checks whose faults left the check called name not judged, as
    what it said (said, each of its reasons) shows: () where it shows none."""
    words, cause = CONSEQUENCES.get(name, (None, None))
    return (cause,) if words and said and all(words in reason for reason in said) else ()


@dataclass
class Check:
    name: str
    passed: bool  # None: not judged, for want of evidence (the detail says what is missing)
    detail: str
    applies: bool = True  # False: the property does not exist here (the detail says why)
    # What failed, each case a key a list of known faults can name (a Blt
    # case and its shape, a finding's key, the mode set); () for the check
    # as a whole.
    cases: tuple = ()
    # The known faults (harness.expectations.Expectation) that cover every
    # case of this failure: it is then "known", not "fail".
    known: tuple = field(default=())
    # Not judged because the run asked for cannot judge it (a boot with no
    # Shell to start the exerciser), not for evidence that went missing:
    # the verdict is then "partial", never an error and never a pass.
    by_setup: bool = False
    # Not judged because these checks' failures broke its evidence (the
    # frame buffer cannot be reached through facts that break a rule): where
    # each of them is a known fault, so is this consequence of it.
    because: tuple = ()

    @property
    def id(self):
        return IDS[self.name]

    @property
    def group(self):
        return GROUPS[self.name]

    @property
    def status(self):
        if not self.applies:
            return "n/a"
        if self.known:
            return "known"  # failed, or not judged for a known fault's sake, as listed
        if self.passed is None:
            return "not judged"
        return "pass" if self.passed else "fail"

    def as_dict(self):
        found = {"id": self.id, "name": self.name, "group": self.group, "status": self.status,
                 # "pass" as before: true passed, false failed (known or not), null neither.
                 "pass": self.passed if self.applies else None, "detail": self.detail}
        if self.cases:
            found["cases"] = list(self.cases)
        if self.known:
            found["known"] = [k.as_dict() for k in self.known]
        if not self.applies:
            found["applies"] = False
        if self.by_setup and self.passed is None:
            found["by_setup"] = True
        if self.because and self.passed is None:
            found["because"] = [IDS[name] for name in self.because]
        return found

    @classmethod
    def judged(cls, found):
        """The check as judged, before any list of known faults, from its
        as_dict() form: a known fault is the failure (or the consequence
        not judged) it was."""
        return cls(NAMES[found["id"]], found["pass"] if found.get("applies", True) else None, found["detail"],
                   applies=found.get("applies", True), cases=tuple(found.get("cases") or ()),
                   by_setup=found.get("by_setup", False),
                   because=tuple(NAMES[i] for i in found.get("because") or ()))


def status_of(check):
    """A check's status word from its as_dict() form."""
    return check.get("status") or ("n/a" if check.get("applies") is False else
                                   {True: "pass", False: "fail", None: "not judged"}[check["pass"]])


def mark(check):
    """A check's mark in a report, from its as_dict() form."""
    return STATUSES[status_of(check)]


def _is_fill(sample):
    """One gray, or a fill caught mid-way between neighbouring levels."""
    return sample.gray and (sample.kind == "solid" or (
        sample.kind == "tear" and sample.levels[0] == sample.levels[1] + 1))


NO_FILL = "not judged: no sample shows a fill"


def drawn_by_the_image(samples):
    """The samples that show the image's drawing, where the firmware draws
    over the screen once the image returns. Its console draws a line on the
    screen before it writes that line to the serial port, where it says
    that the image returned, so the last sample or two may show it drawing
    over the last fill: the samples after the last fill are its, once that
    fill is near the sweep's end. A sample that is no fill before then is
    the image's."""
    last = max((i for i, s in enumerate(samples) if _is_fill(s)), default=None)
    if last is None or samples[last].levels[0] < NEAR_THE_END:
        return samples
    return samples[:last + 1]


def _drawn(samples, before, looked=True):
    """The samples from the image's first drawing on, and the screen it drew
    over: from the first sample that differs from the screen as it was
    before the image started. Where the samples are looks at the screen
    from outside (looked), that sample is the image's drawing if it shows a
    fill (one colour, one colour over another, or one colour from the top
    over that screen); one that shows none is the firmware still drawing
    that screen, and becomes it: a boot manager may write its "starting"
    line to the serial port, where the looks start from, before it draws it
    on the screen. Where no fill follows, nothing is the firmware's: the
    samples are judged from the first that differs, as they are. (A runner
    reads the screen itself just before the image starts: what differs
    from that is the image's.)"""
    first = next((i for i, s in enumerate(samples) if before is None or s.digest != before.digest), None)
    if first is None:
        return [], before
    screen = before
    for index in range(first, len(samples) if looked and before is not None else first):
        sample = samples[index]
        if sample.digest == screen.digest:
            continue
        if sample.kind in ("solid", "tear") or over_previous_screen(sample, screen):
            return samples[index:], screen
        screen = sample
    return samples[first:], before


def _fill_checks(run):
    samples, screen = _drawn(run.samples, run.before, run.looked)
    checks = []
    # The first fill may be caught mid-way over the screen as it was before.
    first = 0
    while first < len(samples) and over_previous_screen(samples[first], screen) and (
            samples[first].rgb == samples[0].rgb) and (
            first == 0 or samples[first].boundary_row >= samples[first - 1].boundary_row):
        first += 1
    bad = next((s for s in samples[first:] if not _is_fill(s)), None)
    if not samples:
        checks.append(Check(SOLID_GRAY, None, NO_FILL, because=consequence_of(SOLID_GRAY, [NO_FILL])))
    elif bad is None:
        tears = sum(1 for s in samples if s.kind == "tear") + first
        detail = "%d samples after the first fill: all one gray" % len(samples)
        if tears:
            detail += " (%d caught mid-way between neighbouring levels)" % tears
        checks.append(Check(SOLID_GRAY, True, detail))
    else:
        checks.append(Check(SOLID_GRAY, False,
                            "at %.3f s: %s" % (bad.elapsed, describe(bad))))

    # A fill paints from the top, so the top-left pixel shows the latest level.
    levels = [(s.elapsed, s.rgb[0]) for s in samples]
    fall = next(((a, b) for a, b in zip(levels, levels[1:]) if b[1] < a[1]), None)
    if not levels:
        checks.append(Check(LEVELS_RISE, None, NO_FILL, because=consequence_of(LEVELS_RISE, [NO_FILL])))
    elif fall:
        (t1, l1), (t2, l2) = fall
        checks.append(Check(LEVELS_RISE, False,
                            "level %d at %.3f s, then level %d at %.3f s" % (l1, t1, l2, t2)))
    else:
        checks.append(Check(LEVELS_RISE, True, "%d samples in rising order" % len(levels)))

    frames = samples + [run.after]
    white = next((f for f in frames if f.rgb == (255, 255, 255) or (
        f.kind in ("solid", "tear") and f.gray and 255 in f.levels)), None)
    if white:
        when = "after the run" if white is run.after else "at %.3f s" % white.elapsed
        checks.append(Check(NO_WHITE, False, "full white (255) on the screen %s: %s" % (
            when, describe(white))))
    else:
        checks.append(Check(NO_WHITE, True, "no sample and no final screen shows level 255"))

    seen = sorted({level for _, level in levels})
    if len(seen) >= MIN_LEVELS_SEEN and seen[0] < DARK_START:
        checks.append(Check(SWEEP_SEEN, True, "%d levels seen, from %d to %d" % (len(seen), seen[0], seen[-1])))
    elif not samples:
        checks.append(Check(SWEEP_SEEN, False, "the screen never changed while the image ran (%d samples)"
                            % len(run.samples), cases=(TOO_FEW[0],)))
    elif run.looked and len(run.samples) < MIN_LEVELS_SEEN:
        # Too few looks to hold the screen to a count of levels: a busy
        # host looks seldom, and that is no fault of the firmware's.
        checks.append(Check(SWEEP_SEEN, None, "not judged: %d looks at the screen while the image ran (%s), "
                            "fewer than the %d levels a sweep must show: the host was too busy to look more often"
                            % (len(run.samples), ", ".join(map(str, seen[:12])), MIN_LEVELS_SEEN)))
    else:
        checks.append(Check(SWEEP_SEEN, False, "%d levels seen (%s); a sweep shows at least %d, starting "
                            "below %d" % (len(seen), ", ".join(map(str, seen[:12])) or "none",
                                          MIN_LEVELS_SEEN, DARK_START), cases=(TOO_FEW[1],)))
    return checks


def _last_sample_check(last, drawn_over_by):
    """The last look is the last sample: near the end of the sweep. Slow
    fills are mostly caught mid-way; one between neighbouring levels will do."""
    filled = last.kind == "solid" or (last.kind == "tear" and last.levels[0] == last.levels[1] + 1)
    near = filled and last.gray and NEAR_THE_END <= last.levels[0] <= LAST_LEVEL
    return Check(LAST_SAMPLE, near,
                 "last sample before %s drew again: %s" % (drawn_over_by, describe(last)))


def _screen_checks(run, probe, drawn_over_by, asked_mode):
    checks = []
    after, before = run.after, run.before
    reported = bool(probe and probe.get("resolution"))
    # A board's screen before may not have been read back: the mode stands
    # for it (0x0 where nothing says the mode either).
    seen_before = (before.width, before.height) if before else None
    mode = tuple(probe["resolution"]) if reported else seen_before or (0, 0)
    whole = (after.width, after.height) == mode
    if drawn_over_by:
        checks.append(_last_sample_check(after, drawn_over_by))
    elif after.kind == "solid" and after.gray and after.levels == (LAST_LEVEL,) and whole:
        checks.append(Check(LAST_SCREEN, True, in_brief(after)))
    else:
        checks.append(Check(LAST_SCREEN, False, in_brief(after) + ("" if after.gray else ", not gray") + (
            "" if whole else "; the mode is %dx%d" % mode), cases=(in_brief(after),)))
    sizes = [seen_before or mode, (after.width, after.height)]
    checks.append(Check(MODE_KEPT, sizes[0] == sizes[1] == mode, "the screen %dx%d before, %dx%d after; the mode "
                        "%dx%d%s" % (sizes[0] + sizes[1] + mode + ("" if reported else " (the screen's before: "
                                                                   "no report of the firmware's mode)",))))
    if asked_mode:
        checks.append(_mode_as_asked(tuple(asked_mode), sizes[1], probe))
    return checks


def _mode_as_asked(asked, drawn, probe):
    """The mode asked of the device against the one the image drew in. A
    mode the firmware does not offer at all is the asker's to change, not
    the firmware's fault: not judged, with what it offers."""
    if drawn == asked:
        return Check(MODE_AS_ASKED, True, "%dx%d, as asked" % drawn)
    modes = [m for m in (probe or {}).get("modes") or () if m.get("resolution")]
    offered = [m["number"] for m in modes if tuple(m["resolution"]) == asked]
    if modes and not offered:
        largest = max((tuple(m["resolution"]) for m in modes), key=lambda size: size[0] * size[1])
        return Check(MODE_AS_ASKED, None, "not judged: the firmware offers no %dx%d mode (its %d modes go up to "
                     "%dx%d): ask for one it offers (--res, RES=)" % (asked + (len(modes),) + largest))
    return Check(MODE_AS_ASKED, False, "the firmware offers %dx%d (mode %d) but started in %dx%d" % (
        asked + (offered[0],) + drawn) if offered else "mode not offered: asked %dx%d, the firmware set %dx%d" % (
        asked + drawn), cases=("set %dx%d" % drawn,))


def _timing_checks(run, fill_ms):
    checks = [Check(PAUSES_TAKEN, run.duration >= PAUSES_SECONDS, ran(run))]
    # A figure, not a check, unless the user sets a budget: emulated
    # firmware has no speed of its own to meet.
    if fill_ms is not None:
        cost = per_fill_ms(run)
        checks.append(Check(COST_PER_FILL, cost <= fill_ms, "%.2f ms per fill over the pauses; the budget is "
                            "%g ms" % (cost, fill_ms)))
    return checks


CONSOLE_SHOWN = TABLE.console_shown  # the console's first characters, in a detail


def printed(console):
    """What the image printed, in the runner's words."""
    return "printed %r" % console[:CONSOLE_SHOWN] if console else "nothing printed"


def ran(run):
    """How long the image ran against its pauses, in the runner's words."""
    # Whole milliseconds, as the runner counts them: a float's last bit is no millisecond less.
    return "ran %d ms; the %d pauses alone take %d ms" % (run.duration * 1000 + 1e-9, STEPS, PAUSES_MS)


def per_fill_ms(run):
    return (run.duration - PAUSES_SECONDS) / STEPS * 1000


def _drew(run):
    """Whether the screen changed while the image ran."""
    return run.before is not None and bool(_drawn(run.samples + [run.after], run.before, run.looked)[0])


def drew_silently(run):
    """Whether a start of GrayRamp showed a Graphics Output, where no probe
    ran: it drew, and printed nothing."""
    return run.after is not None and run.console == "" and _drew(run)


def judge(run, probe, *, display_attached, drawn_over_by=None, asked_mode=None, fill_ms=None, probe_ran=False,
          undriven=""):
    """The checks for one start of GrayRamp. probe: GopProbe's facts, or
    None where no probe ran (the image's own drawing is then the evidence),
    or where one ran and left no complete report (probe_ran: "graphics
    output found" is then not judged);
    display_attached: whether the machine had a display device;
    drawn_over_by: what draws over the screen once the image returns, if
    anything (run.after is then the last sample); asked_mode: the (width,
    height) asked of the display, if any; fill_ms: a budget per fill;
    undriven: why the firmware is known to drive no such display, said
    where no Graphics Output was found."""
    checks = [Check(EXIT_STATUS, efi_status.name(run.status) == "EFI_SUCCESS",
                    efi_status.describe(run.status))]
    if probe is not None:
        has_gop = bool(probe.get("instances"))
        found = "%d Graphics Output instance(s), mode %s" % (
            probe.get("instances", 0), "x".join(map(str, probe.get("resolution", []))) or "none")
    else:
        has_gop = drew_silently(run)
        found = "no probe ran; the image %s" % (
            "drew and printed nothing" if has_gop else
            "printed %r" % run.console if run.console else "drew nothing")
    if display_attached and probe is None and probe_ran:
        checks.append(Check(GOP_FOUND, None, "not judged: the probe ran but left no complete report"))
    elif display_attached:
        checks.append(Check(GOP_FOUND, has_gop, found if has_gop or not undriven else "%s; %s" % (found, undriven)))
    if has_gop:
        checks.append(Check(CONSOLE_TEXT, run.console == "", printed(run.console)))
        if run.after is not None:
            checks += _fill_checks(run) + _screen_checks(run, probe, drawn_over_by, asked_mode)
        checks += _timing_checks(run, fill_ms)
    else:
        expected = FAILURE_LINE + "\r\n"
        checks.append(Check(CONSOLE_TEXT, run.console == expected, printed(run.console) if run.console != expected else
                            "exactly the failure line, %r" % FAILURE_LINE))
        numerator, denominator = FAILURE_AT_ONCE_FRACTION
        checks.append(Check(FAILURE_AT_ONCE, run.duration * denominator < PAUSES_SECONDS * numerator, ran(run)))
    return checks


def judge_seen(run, *, drawn_over_by=None, asked_mode=None):
    """The checks that the screen alone decides, for a start followed to its
    return in a boot interrupted before what the image printed and returned
    was read; those left are not judged, saying so."""
    why = "not judged: interrupted before what the image printed and returned was read"
    checks = [Check(EXIT_STATUS, None, why), Check(GOP_FOUND, None, why), Check(CONSOLE_TEXT, None, why)]
    if run.after is not None:
        checks += _fill_checks(run) + _screen_checks(run, None, drawn_over_by, asked_mode)
    return checks + _timing_checks(run, None)


def verdict(checks):
    """"fail" when a check failed unexpectedly; else "not judged" when a
    check that applies was not judged for want of its evidence (or none
    applies); else "partial" when checks were left unjudged by the run
    asked for (by_setup); else "known" when a check failed as a list of
    known faults says; else "pass"."""
    statuses = [c.status for c in checks if c.applies]
    if "fail" in statuses:
        return "fail"
    if not statuses or any(c.status == "not judged" and not c.by_setup for c in checks):
        return "not judged"
    if "not judged" in statuses:
        return "partial"
    return "known" if "known" in statuses else "pass"
