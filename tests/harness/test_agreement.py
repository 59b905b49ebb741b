"""The board's judge and the emulator's, held to one table: each run below
is described once, judged by the real runner's judge (VerdictEvidence,
tests/host/, which writes the runner's own report of it) and, from that
report's evidence, by the harness's rules (harness.stick.judge_evidence);
both must give exactly the checks the case says do not pass. Each rule of
GrayRamp's run is pinned on both sides of its bound, and each of the
exerciser's ways of not passing is there.

Then a few thousand runs drawn from seeded generators over the same
space, weighted to the bounds, through the tool in one process: for every
one the two judges agree on every check's id, status and cases, and on
the verdict. The bounds come from the verdict's own constants and
GrayRamp's (harness.checks, harness.grayramp), never from copies."""

import os
import random
import subprocess
import unittest

from builders import exercise_text  # first: puts the repository on the path
from harness.stick import judge as stick
from harness.checks import (BAD_PARAMETERS, BLT_BUFFER_TO_VIDEO, BLT_VIDEO_FILL, CONSOLE_TEXT, COST_PER_FILL,
                            DARK_START, EVERY_MODE, EXIT_STATUS, FAILURE_AT_ONCE, FAILURE_AT_ONCE_FRACTION,
                            FRAME_BUFFER, GOP_FOUND, IDS,
                            LAST_SCREEN, LEVELS_RISE, MIN_LEVELS_SEEN, MODE_FACTS, MODE_KEPT, NO_WHITE,
                            PAUSES_TAKEN, SOLID_GRAY, SWEEP_SEEN)
from harness.conformance import EXERCISER_CHECKS
from harness.grayramp import FAILURE_LINE, LAST_LEVEL, PAUSE_MICROSECONDS, STEPS

TOOL = os.environ.get("GRAYRAMP_VERDICT_EVIDENCE")
# A figure on the board, a check only with the host's budget; and what only
# the emulator sees, never judged on the stick: neither is the board's rule.
LEFT_OUT = {IDS[COST_PER_FILL]} | {IDS[name] for name in stick.EMULATOR_ONLY}
VERDICTS = {"fail": "FAIL", "known": "KNOWN FAULTS ONLY"}  # else "no fault seen"

MODE = (8, 6)
HZ = 1000000
WARNING = 0x1  # EFI_WARN_UNKNOWN_GLYPH
ERROR = (1 << 63) | 7  # EFI_DEVICE_ERROR
FAILURE = FAILURE_LINE + "\r\n"  # as Print writes it


def pause_ticks(hz):
    """The fewest ticks of hz that hold the sweep's pauses."""
    return -(-STEPS * PAUSE_MICROSECONDS * hz // 10 ** 6)


def at_once_ticks(hz):
    """The fewest ticks of hz that are no longer "at once": the table's fraction of the pauses."""
    numerator, denominator = FAILURE_AT_ONCE_FRACTION
    return -(-STEPS * PAUSE_MICROSECONDS * hz * numerator // (denominator * 10 ** 6))


# -- descriptions, in VerdictEvidence's format ------------------------------

def escaped(data):
    data = data.encode("latin-1") if isinstance(data, str) else data
    return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x25 else "%%%02X" % b for b in data)


def rgb(level):
    return "%02x" % level * 3


def solid(colour, size=MODE):
    return "solid:%dx%d:%s" % (size + (colour,))


def tear(top, below, row=MODE[1] // 2, size=MODE):
    return "tear:%dx%d:%s:%s:%d" % (size + (top, below, row))


def other(top="000000", rows=2, column=3, size=MODE):
    return "other:%dx%d:%s:%d:%d" % (size + (top, rows, column))


def unread(status=ERROR):
    return "unread:%x" % status


def fill(level, screen=None, frame_buffer="same"):
    return (rgb(level), screen or solid(rgb(level)), frame_buffer)


def sweep(levels=range(STEPS)):
    return [fill(level) for level in levels]


STAGES = tuple(stage for stage in dict.fromkeys(s for _, s, _ in EXERCISER_CHECKS))


def stage(name, words=(), changes=None, incomplete=False, output=None):
    text = output if output is not None else exercise_text([name], changes, incomplete=[name] if incomplete else ())
    return ((name,) + tuple(words), text)


def passing_stages():
    return [stage(name, ("0",) if name == "modes" else ()) for name in STAGES]


def board(**changes):
    """A board that passes every check: its fields, as a dict to change."""
    run = {"status": 0, "gop": 1, "mode": "%dx%d" % MODE, "console": "", "ticks": pause_ticks(HZ), "observer": 0,
           "hz": HZ, "before": other(), "after": solid(rgb(LAST_LEVEL)), "fills": sweep(), "stages": passing_stages(),
           "max_mode": 1}
    run.update(changes)
    return run


def no_gop(**changes):
    return board(**dict({"gop": 0, "mode": "unknown", "console": FAILURE, "ticks": 0, "before": None, "after": None,
                         "fills": [], "stages": []}, **changes))


def line(run):
    fields = []
    for name, value in run.items():
        if value is None:
            continue
        if name == "fills":
            fields += ["fill=%s/%s/%s" % f for f in value]
        elif name == "stages":
            fields += ["stage=%s/%s" % (",".join(words), escaped(text)) for words, text in value]
        elif name in ("console", "error"):
            fields.append("%s=%s" % (name, escaped(value)))
        elif name == "status":
            fields.append("status=%x" % value)
        else:
            fields.append("%s=%s" % (name, value))
    return " ".join(fields)


def reports(lines):
    """The runner's report of each described run: VerdictEvidence run once."""
    done = subprocess.run([TOOL], input="".join(l + "\n" for l in lines).encode("latin-1"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    if done.returncode != 0:
        raise AssertionError("VerdictEvidence: %s" % done.stderr.decode(errors="replace"))
    found = [stick.parse_report(data) for data in done.stdout.splitlines()]
    assert len(found) == len(lines), "%d reports for %d runs" % (len(found), len(lines))
    return found


def both(report):
    """{id: (status, cases)} as the runner judged and as the harness's rules
    judge its evidence, each with its verdict."""
    runner = {e["id"]: (e["status"], tuple(e.get("cases") or ())) for e in report["checks"]
              if e["id"] not in LEFT_OUT}
    checks = stick.judge_evidence(report)
    rules = {c.id: (c.status, c.cases) for c in checks if c.id not in LEFT_OUT}
    return (runner, report["verdict"]), (rules, VERDICTS.get(stick.stick_verdict(checks), "no fault seen"))


def disagreements(report):
    """Each check (and the verdict) the two judges judge otherwise."""
    (runner, runner_verdict), (rules, rules_verdict) = both(report)
    found = ["%s: the runner %s, the harness %s" % (ident, runner.get(ident, "leaves it out"),
                                                  rules.get(ident, "leaves it out"))
             for ident in dict.fromkeys(list(runner) + list(rules)) if runner.get(ident) != rules.get(ident)]
    if runner_verdict != rules_verdict:
        found.append("verdict: the runner %r, the harness %r" % (runner_verdict, rules_verdict))
    return found


def not_passing(judged):
    return {ident: status for ident, (status, _) in judged.items() if status != "pass"}


# -- the table --------------------------------------------------------------

def levels(*changes, run=None):
    """The whole sweep, the fills at some levels changed: (level, fill)."""
    fills = sweep()
    for level, changed in changes:
        fills[level] = changed
    return board(fills=fills, **(run or {}))


NOT_JUDGED = "not judged"
SAMPLED = {IDS[n]: NOT_JUDGED for n in (SOLID_GRAY, LEVELS_RISE, NO_WHITE, SWEEP_SEEN)}
PAUSE = pause_ticks(HZ)
AT_ONCE = at_once_ticks(HZ)
ONE_MODE = {"console": "", "fills": sweep()}

CASES = {
    # name: (the run described, {check id: status} of every check that does not pass)
    "a whole passing run": (board(), {}),
    # exit status
    "exit status a warning": (board(status=WARNING), {IDS[EXIT_STATUS]: "fail"}),
    "exit status an error": (board(status=ERROR), {IDS[EXIT_STATUS]: "fail"}),
    "GrayRamp did not run": (board(ran=0, error="GrayRamp.efi: EFI_NOT_FOUND", stages=[]),
                             {IDS[EXIT_STATUS]: NOT_JUDGED}),
    # console text, with a Graphics Output
    "one space printed": (board(console=" "), {IDS[CONSOLE_TEXT]: "fail"}),
    "the failure line printed": (board(console=FAILURE), {IDS[CONSOLE_TEXT]: "fail"}),
    # without one: the failure line byte for byte, at once
    "no Graphics Output, the failure line at once": (no_gop(), {IDS[GOP_FOUND]: "fail"}),
    "no Graphics Output, nothing printed": (no_gop(console=""), {IDS[GOP_FOUND]: "fail", IDS[CONSOLE_TEXT]: "fail"}),
    "no Graphics Output, one space": (no_gop(console=" "), {IDS[GOP_FOUND]: "fail", IDS[CONSOLE_TEXT]: "fail"}),
    "no Graphics Output, the line ending LF only": (no_gop(console=FAILURE_LINE + "\n"),
                                                    {IDS[GOP_FOUND]: "fail", IDS[CONSOLE_TEXT]: "fail"}),
    "no Graphics Output, a byte more": (no_gop(console=FAILURE + " "), {IDS[GOP_FOUND]: "fail",
                                                                        IDS[CONSOLE_TEXT]: "fail"}),
    "the failure line just under three quarters of the pauses": (no_gop(ticks=AT_ONCE - 1), {IDS[GOP_FOUND]: "fail"}),
    "the failure line at three quarters of the pauses": (no_gop(ticks=AT_ONCE), {IDS[GOP_FOUND]: "fail",
                                                                                 IDS[FAILURE_AT_ONCE]: "fail"}),
    # the pauses
    "the pauses taken to the tick": (board(ticks=PAUSE), {}),
    "a tick short of the pauses": (board(ticks=PAUSE - 1), {IDS[PAUSES_TAKEN]: "fail"}),
    "short of them once the observing is taken off": (board(ticks=PAUSE + 10, observer=11),
                                                      {IDS[PAUSES_TAKEN]: "fail"}),
    # every sample one solid gray
    "a fill not gray": (levels((100, fill(100, solid("646465")))), {IDS[SOLID_GRAY]: "fail"}),
    "a fill caught between neighbouring levels": (levels((100, fill(100, tear(rgb(100), rgb(99))))), {}),
    "a fill caught between levels two apart": (levels((100, fill(100, tear(rgb(100), rgb(98))))),
                                               {IDS[SOLID_GRAY]: "fail"}),
    "a fill caught over a colour": (levels((100, fill(100, tear(rgb(100), "636364")))), {IDS[SOLID_GRAY]: "fail"}),
    "a readback of many colours": (levels((100, fill(100, other(rgb(100))))), {IDS[SOLID_GRAY]: "fail"}),
    # levels never fall
    "a level lower than the one before": (levels((100, fill(98))), {IDS[LEVELS_RISE]: "fail"}),
    "a level repeated": (levels((100, fill(99))), {}),
    # white never shown
    "white in a fill": (levels((LAST_LEVEL, fill(255))), {IDS[NO_WHITE]: "fail"}),
    "white after": (board(after=solid("ffffff")), {IDS[NO_WHITE]: "fail", IDS[LAST_SCREEN]: "fail"}),
    "white below a tear": (levels((LAST_LEVEL, fill(LAST_LEVEL, tear(rgb(LAST_LEVEL), "ffffff")))),
                           {IDS[NO_WHITE]: "fail", IDS[SOLID_GRAY]: "fail"}),
    # sweep seen
    "one level fewer than a sweep shows": (board(fills=sweep(range(MIN_LEVELS_SEEN - 1))),
                                           {IDS[SWEEP_SEEN]: "fail"}),
    "as many levels as a sweep shows": (board(fills=sweep(range(MIN_LEVELS_SEEN))), {}),
    "the first level just below the dark start": (
        board(fills=sweep(range(DARK_START - 1, DARK_START - 1 + MIN_LEVELS_SEEN))), {}),
    "the first level at the dark start": (board(fills=sweep(range(DARK_START, DARK_START + MIN_LEVELS_SEEN))),
                                          {IDS[SWEEP_SEEN]: "fail"}),
    # last screen 254 over the whole mode; the mode kept
    "the last screen 253": (board(after=solid(rgb(LAST_LEVEL - 1))), {IDS[LAST_SCREEN]: "fail"}),
    "the last screen smaller": (board(after=solid(rgb(LAST_LEVEL), (MODE[0] - 1, MODE[1]))),
                                {IDS[LAST_SCREEN]: "fail", IDS[MODE_KEPT]: "fail"}),
    "the mode after another, the screen whole": (board(mode_after="%dx%d" % (MODE[0] + 1, MODE[1])), {}),
    "the screen before of another size": (board(before=other(size=(MODE[0], MODE[1] + 1))),
                                          {IDS[MODE_KEPT]: "fail"}),
    # a fill not read back, no sample a fill
    "a readback failed": (levels((100, fill(100, unread()))), SAMPLED),
    "a readback failed, a fill not gray": (levels((100, fill(100, unread())), (101, fill(101, solid("656566")))),
                                           dict(SAMPLED, **{IDS[SOLID_GRAY]: "fail"})),
    "no sample shows a fill": (board(before=solid(rgb(0)), fills=sweep([0] * MIN_LEVELS_SEEN)),
                               {IDS[SOLID_GRAY]: NOT_JUDGED, IDS[LEVELS_RISE]: NOT_JUDGED, IDS[SWEEP_SEEN]: "fail"}),
    # the frame buffer after a fill
    "the frame buffer differing after a fill": (levels((100, fill(100, frame_buffer="differs"))),
                                                {IDS[FRAME_BUFFER]: "fail"}),
    "no frame buffer to compare": (board(fills=[fill(level, frame_buffer="n/a") for level in range(STEPS)]), {}),
    # the exerciser's checks
    "a stage printed nothing": (board(stages=passing_stages()[:2] + [stage("blt", output=b"")] +
                                      passing_stages()[3:]),
                                {IDS[n]: NOT_JUDGED for n, s, _ in EXERCISER_CHECKS if s == "blt"}),
    "a stage without its end line": (board(stages=[stage("facts", incomplete=True)] + passing_stages()[1:]),
                                     {IDS[MODE_FACTS]: NOT_JUDGED}),
    "a finding missing": (board(stages=passing_stages()[:2] + [stage("blt", changes={"blt.fill": None})] +
                                passing_stages()[3:]), {IDS[BLT_VIDEO_FILL]: NOT_JUDGED}),
    "a finding failed": (board(stages=passing_stages()[:3] + [stage("invalid", changes={
        "invalid.set_mode": "fail EFI_SUCCESS for mode MaxMode 3"})] + passing_stages()[4:]),
        {IDS[BAD_PARAMETERS]: "fail"}),
    "a Blt case failed": (board(stages=passing_stages()[:2] + [stage("blt", changes={
        "blt.to_video": "fail 1 of 6 cases", "screen": "pass as drawn\r\n"
        "blt.to_video.3=fail EFI_SUCCESS at (1,2) not seen (past the mode)"})] + passing_stages()[3:]),
        {IDS[BLT_BUFFER_TO_VIDEO]: "fail"}),
    "a finding skipped": (board(stages=passing_stages()[:4] + [stage("modes", ("7",), changes={
        "mode.0": None, "restore": "skip no mode 7"})]), {IDS[EVERY_MODE]: NOT_JUDGED}),
    "every finding n/a": (board(stages=[passing_stages()[0], stage("framebuffer", changes={
        "framebuffer.read": "n/a PixelBltOnly", "framebuffer.write": "n/a PixelBltOnly"})] + passing_stages()[2:]),
        {IDS[FRAME_BUFFER]: "n/a"}),
    "fewer modes than asked": (board(stages=passing_stages()[:4] + [stage("modes", ("0", "1"))]),
                               {IDS[EVERY_MODE]: NOT_JUDGED}),
    "every mode, fewer than the probe counts": (board(stages=passing_stages()[:4] + [stage("modes", ("all",))],
                                                      max_mode=2), {IDS[EVERY_MODE]: NOT_JUDGED}),
    "every mode, as many as the probe counts": (board(stages=passing_stages()[:4] + [stage("modes", ("all",))]), {}),
}


@unittest.skipUnless(TOOL, "GRAYRAMP_VERDICT_EVIDENCE names no VerdictEvidence program (CTest sets it)")
class OneTable(unittest.TestCase):
    """Each case judged by both judges, as the table says."""

    @classmethod
    def setUpClass(cls):
        cls.reports = dict(zip(CASES, reports([line(run) for run, _ in CASES.values()])))

    def test_both_judges_give_each_cases_checks(self):
        for case, (_, expected) in CASES.items():
            with self.subTest(case):
                (runner, _), (rules, _) = both(self.reports[case])
                self.assertEqual(not_passing(runner), expected, "the runner")
                self.assertEqual(not_passing(rules), expected, "the harness's rules")

    def test_both_judges_give_the_same_cases_and_verdict(self):
        for case in CASES:
            with self.subTest(case):
                self.assertEqual(disagreements(self.reports[case]), [])


# -- generated runs ---------------------------------------------------------

SEEDS = (1, 2, 3)
RUNS_PER_SEED = 1000


def near(bound, rng, spread=2):
    """bound, or a little either side of it, mostly."""
    return max(0, bound + rng.randint(-spread, spread)) if rng.random() < 0.8 else rng.randint(0, 2 * bound + 1)


def generated_fills(rng, size):
    kind = rng.random()
    if kind < 0.15:
        levels = list(range(STEPS))
    else:
        count = near(MIN_LEVELS_SEEN, rng) if rng.random() < 0.7 else rng.randint(0, 40)
        start = rng.choice((0, near(DARK_START, rng), rng.randint(0, 240)))
        levels = [min(255, start + i) for i in range(count)]
    fills = []
    for level in levels:
        screen, frame_buffer = solid(rgb(level), size), "same"
        chance = rng.random()
        if chance < 0.02:
            screen = tear(rgb(level), rgb(max(0, level - rng.choice((1, 2)))), rng.randint(1, size[1] - 1), size) \
                if size[1] > 1 else screen
        elif chance < 0.03:
            screen = solid(rgb(max(0, level - rng.choice((1, 2)))), size)  # a fall
        elif chance < 0.035:
            screen = solid("%02x%02x%02x" % (level, level, level ^ 1), size)
        elif chance < 0.04:
            screen = unread(rng.choice((ERROR, WARNING | (1 << 63))))
        elif chance < 0.045:
            screen = other(rgb(level), rng.randint(0, size[1] - 1), rng.randint(0, size[0] - 1), size)
        elif chance < 0.05:
            screen = solid("ffffff", size)
        elif chance < 0.055:
            screen = tear(rgb(level), "ffffff", rng.randint(1, max(1, size[1] - 1)), size) if size[1] > 1 else screen
        elif chance < 0.06:
            screen = solid(rgb(level), (size[0] + 1, size[1]))
        extra = rng.random()
        if extra < 0.01:
            frame_buffer = "differs"
        elif extra < 0.05:
            frame_buffer = "n/a"
        fills.append((rgb(level), screen, frame_buffer))
    return fills


def generated_screen(rng, size, usual):
    chance = rng.random()
    if chance < 0.75:
        return usual
    return rng.choice((solid(rgb(LAST_LEVEL - 1), size), solid("ffffff", size), solid(rgb(0), size),
                       solid(rgb(LAST_LEVEL), (size[0], size[1] + 1)), tear(rgb(LAST_LEVEL), rgb(LAST_LEVEL - 1),
                                                                           max(1, size[1] // 2), size),
                       other(rgb(LAST_LEVEL), 0, 1, size), unread(), other("000000", 0, 0, size)))


BLT_LINES = ("blt.to_video.3=fail EFI_SUCCESS at (1,2) not seen (past the mode)",
             "blt.fill.0=fail EFI_DEVICE_ERROR MaxMode 4 rows",
             "blt.to_buffer.12=fail EFI_SUCCESS",
             "blt.video_to_video.2=pass")


def generated_stage(rng, name, max_mode):
    words = ()
    if name == "modes":
        words = rng.choice((("0",), ("0", "1"), ("all",), ("another",), ("0", "0")))
    lines = exercise_text([name]).decode("ascii").split("\r\n")[:-1]
    keys = [l for l in lines if "=" in l and l.split("=")[0] not in ("grayramp-exercise", "stage", "mode", "end")]
    if name == "modes":
        owed = max_mode if words == ("all",) else len(words)
        count = near(owed, rng, 1) if rng.random() < 0.3 else owed
        mode_lines = ["mode.%d=pass %dx%d BGR: set" % (n, 320 + n, 200) for n in range(count)]
        lines = [l for l in lines if not l.startswith("mode.")]
        at = lines.index("restore=pass mode 0 back")
        lines[at:at] = mode_lines
        keys = mode_lines + ["restore=pass mode 0 back"]
    for key in keys:
        chance = rng.random()
        if chance < 0.9:
            continue
        at = lines.index(key)
        name_, _, rest = key.partition("=")
        detail = rest.partition(" ")[2]
        lines[at] = rng.choice((None, "%s=fail %s" % (name_, detail), "%s=skip %s" % (name_, detail),
                                "%s=n/a %s" % (name_, detail), "%s=fail not seen (why) MaxMode 3" % name_,
                                "%s=odd %s" % (name_, detail)))
    if name == "blt" and rng.random() < 0.3:
        lines[-1:-1] = rng.sample(BLT_LINES, rng.randint(1, len(BLT_LINES)))
    if rng.random() < 0.03:
        lines = lines[:-1]  # no end line
    if rng.random() < 0.02:
        lines = []
    text = "".join(l + rng.choice(("\r\n", "\n")) for l in lines if l is not None)
    return ((name,) + words, text.encode("ascii"))


def generated_run(rng):
    """One run, drawn over the space the table covers, near its bounds."""
    if rng.random() < 0.02:
        # With a Graphics Output the runner starts the exerciser all the same.
        gop = rng.randint(0, 1)
        return {"ran": 0, "error": "GrayRamp.efi: EFI_NOT_FOUND", "gop": gop,
                "stages": [generated_stage(rng, name, 1) for name in STAGES] if gop else []}
    hz = rng.choice((HZ, 3 * HZ, 2400 * HZ, 19200000, 1000, 333, 0))
    status = rng.choice((0, 0, 0, 0, WARNING, ERROR, 1 << 63, (1 << 64) - 1))
    if rng.random() < 0.1:
        console = rng.choice((FAILURE, "", " ", FAILURE_LINE + "\n", FAILURE + " ", FAILURE_LINE,
                              FAILURE_LINE + "\xff\r\n"))
        return no_gop(status=status, hz=hz, console=console, ticks=near(at_once_ticks(hz), rng))
    size = rng.choice((MODE, MODE, MODE, (1, 1), (4, 3), (16, 2)))
    mode = "%dx%d" % size if rng.random() < 0.95 else "unknown"
    max_mode = rng.choice((1, 1, 2, 3))
    run = board(status=status, hz=hz, mode=mode, max_mode=max_mode,
                console=rng.choice(("",) * 12 + (" ", FAILURE)),
                ticks=near(pause_ticks(hz), rng), observer=rng.choice((0,) * 6 + (1, 2, rng.randint(0, 1000))),
                before=generated_screen(rng, size, rng.choice((other(size=size), solid(rgb(0), size),
                                                               solid(rgb(7), size), unread()))),
                after=generated_screen(rng, size, solid(rgb(LAST_LEVEL), size)),
                fills=generated_fills(rng, size))
    if rng.random() < 0.05:
        run["mode_after"] = rng.choice(("unknown", "%dx%d" % (size[0] + 1, size[1])))
    run["stages"] = [generated_stage(rng, name, max_mode) for name in STAGES if rng.random() < 0.97]
    return run


@unittest.skipUnless(TOOL, "GRAYRAMP_VERDICT_EVIDENCE names no VerdictEvidence program (CTest sets it)")
class GeneratedRuns(unittest.TestCase):
    """Runs drawn from fixed seeds: both judges agree on every one."""

    def test_both_judges_agree_on_every_generated_run(self):
        runs = [(seed, generated_run(rng)) for seed in SEEDS for rng in [random.Random(seed)]
                for _ in range(RUNS_PER_SEED)]
        lines = [line(run) for _, run in runs]
        found = []
        for (seed, _), description, report in zip(runs, lines, reports(lines)):
            found += ["seed %d: %s\n  in: %s" % (seed, said, description) for said in disagreements(report)]
        self.assertEqual(found[:5], [], "%d disagreements" % len(found))


if __name__ == "__main__":
    unittest.main()
