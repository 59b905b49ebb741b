"""The board's judge and the emulator's, held to one table: each run of
verdict/cases.toml is described once, judged by the real runner's judge (VerdictEvidence,
tests/host/, which writes the runner's own report of it) and, from that
report's evidence, by the harness's rules (harness.stick.judge_evidence);
both must give exactly the checks the case says do not pass. Each rule of
GrayRamp's run is pinned on both sides of its bound, and each of the
exerciser's ways of not passing is there.

Then a few thousand runs drawn from seeded generators over the same
space, weighted to the bounds, through the tool in one process: for every
one the two judges agree on every check's id, status and cases, and on
the verdict, and say each in the same words wherever both read the
evidence alike. The bounds come from the verdict's own constants and
GrayRamp's (harness.checks, harness.grayramp), never from copies."""

import os
import random
import re
import subprocess
import tomllib
import unittest

from builders import exercise_text  # first: puts the repository on the path
from harness import REPO
from harness.stick import judge as stick
from harness.checks import (COST_PER_FILL, DARK_START, FAILURE_AT_ONCE_FRACTION, GOP_FOUND, IDS, LEVELS_RISE,
                            MIN_LEVELS_SEEN, NO_WHITE, SOLID_GRAY, SWEEP_SEEN)
from harness.conformance import EXERCISER_CHECKS
from harness.grayramp import FAILURE_LINE, LAST_LEVEL, PAUSE_MICROSECONDS, STEPS

TOOL = os.environ.get("GRAYRAMP_VERDICT_EVIDENCE")
CASES_SOURCE = os.path.join(REPO, "verdict", "cases.toml")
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


# Where both judges read the same evidence the same way they say it in the
# same words; these they read otherwise: the runner each fill by its
# number, the harness's rules each sample by its time; the runner the
# instance it located, the harness the probe's count of them.
OWN_WORDS = {IDS[name] for name in (GOP_FOUND, SOLID_GRAY, LEVELS_RISE, NO_WHITE, SWEEP_SEEN)}


def both(report):
    """{id: (status, cases, detail)} as the runner judged and as the
    harness's rules judge its evidence (the detail None where each words
    it its own way), each with its verdict."""
    def judged(ident, status, cases, detail):
        return status, tuple(cases or ()), None if ident in OWN_WORDS else detail

    runner = {e["id"]: judged(e["id"], e["status"], e.get("cases"), e["detail"]) for e in report["checks"]
              if e["id"] not in LEFT_OUT}
    checks = stick.judge_evidence(report)
    rules = {c.id: judged(c.id, c.status, c.cases, c.detail) for c in checks if c.id not in LEFT_OUT}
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
    return {ident: status for ident, (status, _, _) in judged.items() if status != "pass"}


# -- the table (verdict/cases.toml) -----------------------------------------

PAUSE = pause_ticks(HZ)
AT_ONCE = at_once_ticks(HZ)
# The names a number of the table may take.
BOUNDS = {"pauses": PAUSE, "at_once": AT_ONCE, "last_level": LAST_LEVEL, "min_levels_seen": MIN_LEVELS_SEEN,
          "dark_start": DARK_START}
STATUSES = {"warning": WARNING, "error": ERROR}
CONSOLE_PARTS = {"<failure line>": FAILURE_LINE, "<CR LF>": "\r\n"}
SIZE = re.compile(r"^(\d+)x(\d+)$")


def number(value):
    """A number of the table: a number, or bounds and numbers added and taken away."""
    if isinstance(value, int):
        return value
    total, sign = 0, 1
    for token in value.replace("+", " + ").replace("-", " - ").split():
        if token in "+-":
            sign = 1 if token == "+" else -1
        else:
            total += sign * (BOUNDS[token] if token in BOUNDS else int(token))
    return total


def colour(word):
    return word[1:].lower() if word.startswith("#") else rgb(number(word))


def screen(described):
    """A screen of the table: "solid L", "tear L L [ROW]", "other [L]" or
    "unread", each L a level (or a bound) or #RRGGBB, and a size after it."""
    words = described.split()
    size = MODE
    if SIZE.match(words[-1]):
        size = tuple(map(int, SIZE.match(words.pop()).groups()))
    kind, rest = words[0], words[1:]
    if kind == "solid":
        return solid(colour(" ".join(rest)), size)
    if kind == "tear":
        return tear(colour(rest[0]), colour(rest[1]), int(rest[2]) if len(rest) > 2 else MODE[1] // 2, size)
    if kind == "other":
        return other(colour(rest[0]) if rest else "000000", size=size)
    if kind == "unread":
        return unread()
    raise ValueError("%s: no screen of the table" % described)


def fills_of(case):
    levels = case.get("levels")
    if levels is None:
        levels = range(STEPS)
    elif len(levels) == 3 and levels[1] == "x":
        levels = [number(levels[0])] * number(levels[2])
    else:
        levels = range(number(levels[0]), number(levels[1]) + 1)
    fills = [fill(level, frame_buffer=case.get("frame_buffer", "same")) for level in levels]
    for at, described in case.get("fill", {}).items():
        index = number(at)
        if described.startswith("fill "):
            fills[index] = fill(number(described[len("fill "):]))
        elif described == "frame buffer differs":
            fills[index] = fill(index, frame_buffer="differs")
        else:
            fills[index] = fill(index, screen(described))
    return fills


def stages_of(case):
    if case.get("stages") == "none":
        return []
    changed = case.get("stage", {})
    found = []
    for name, start in zip(STAGES, passing_stages()):
        if name not in changed:
            found.append(start)
            continue
        asked = changed[name]
        output = asked.get("output")
        found.append(stage(name, tuple(asked.get("words", ("0",) if name == "modes" else ())),
                           {k: v if v is not False else None for k, v in asked.get("changes", {}).items()} or None,
                           incomplete=asked.get("incomplete", False),
                           output=output.encode("latin-1") if output is not None else None))
    return found


def run_of(case):
    """The run a case of the table describes, as board() (or no_gop()) takes it."""
    base = no_gop if case.get("base") == "no_gop" else board
    changes = {}
    if base is board or "levels" in case or "fill" in case:
        changes["fills"] = fills_of(case)
    if base is board or "stage" in case or "stages" in case:
        changes["stages"] = stages_of(case)
    for name, value in case.items():
        if name == "status":
            changes[name] = STATUSES.get(value, value)
        elif name == "console":
            changes[name] = "".join(CONSOLE_PARTS.get(part, part) for part in value)
        elif name in ("ticks", "observer", "hz", "max_mode", "ran"):
            changes[name] = number(value)
        elif name in ("before", "after"):
            changes[name] = screen(value)
        elif name in ("mode", "mode_after", "error"):
            changes[name] = value
    return base(**changes)


def table():
    """{name: (the run described, {check id: status} of every check that does not pass)}."""
    with open(CASES_SOURCE, "rb") as f:
        cases = tomllib.load(f)["case"]
    return {case["name"]: (run_of(case), case["not_passing"]) for case in cases}


CASES = table()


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
