"""One contract between the images and the harness (gop/Contract.h): the
real exerciser, built for the host and run on its fake Graphics Output
(ExerciserScreens, tests/host/), prints every stage and every key the
contract names, as the harness's own reader (harness.exerciser) reads
them, and no key it does not name; the harness refuses a check of a key
the contract does not have, and a contract it cannot read.

And the stick's report: the real runner, built for the host and run whole
on the fake firmware (RunnerReport, tests/host/), writes a report whose
checks the harness's reader (harness.stick.judge) takes as the runner judged
them, id for id; which the harness's own rules, judging the report's
evidence, judge the same; and whose verdict is the harness's."""

import contextlib
import copy
import io
import json
import os
import re
import struct
import subprocess
import tempfile
import unittest
import zlib

from builders import exercise_text, lava_log

from harness import contract, expectations, stick_list
from harness.arches import device_named
from harness.capture import MONITOR, CaptureError, monitor_cases, read_capture
from harness.cli import main
from harness.checks import COST_PER_FILL, EVERY_MODE, IDS, NAMES, PAUSES_TAKEN
from harness.conformance import EXERCISER_CHECKS, check_keys
from harness.exerciser import parse_exercise, parse_modes
from harness.probe import IDENTITY_KEYS, parse_probe
from harness.outputs.table import known_lines
from harness.stick.judge import (EMULATOR_ONLY, judge_evidence, judge_known, parse_report, runner_checks,
                                 stick_verdict)

SCREENS = os.environ.get("GRAYRAMP_EXERCISER_SCREENS")
RUNNER_REPORT = os.environ.get("GRAYRAMP_RUNNER_REPORT")
# The words a report's check has for its status.
CHECK_STATUSES = ("pass", "fail", "n/a", "not judged", "known")
# The report's verdict words, by the harness's stick verdict.
VERDICTS = {"fail": "FAIL", "known": "KNOWN FAULTS ONLY"}
# A figure on the board: the host judges it only against a budget (--fill-ms).
FIGURE = IDS[COST_PER_FILL]


def disagreements(exercise):
    """What the parsed lines of every stage's start and the contract
    disagree on: a stage or key it names that is missing or unfinished, or
    a finding key it does not name."""
    found = []
    for stage in contract.STAGES:
        seen = exercise.get(stage.name)
        if seen is None or not seen.complete:
            found.append("stage %s %s" % (stage.name, "missing" if seen is None else "without its end line"))
            continue
        for key in stage.keys:
            if not any(k == key or (key.endswith(".") and k.startswith(key)) for k in seen.findings):
                found.append("%s: no %s line" % (stage.name, key))
        for key in seen.findings:
            if not any(k == key or (k.endswith(".") and key.startswith(k)) for k in stage.keys):
                found.append("%s: %s, a key the contract does not name" % (stage.name, key))
    return found


@unittest.skipUnless(SCREENS, "GRAYRAMP_EXERCISER_SCREENS names no ExerciserScreens program (CTest sets it)")
class RealLines(unittest.TestCase):
    def test_every_stage_and_key_of_the_contract_comes_back(self):
        with tempfile.TemporaryDirectory() as out:
            printed = subprocess.run([SCREENS, out], check=True, timeout=60, stdout=subprocess.PIPE).stdout
        self.assertEqual(disagreements(parse_exercise(printed)), [])


# MODES= as a user writes it, on both sides of the words' grammar.
MODES_TEXTS = ("all", "ALL", "0", "007", "0,2, 1024X768", "99999999999", "0x10", "1\t2",
               "", " , ", "every", "1024x", "x768", "1024x768x2", "-1", "+1", "1.5", "all,2", "0 all", "all all",
               "another", "Another", "another,1", "1 another", "another another", "other")


@unittest.skipUnless(SCREENS, "GRAYRAMP_EXERCISER_SCREENS names no ExerciserScreens program (CTest sets it)")
class ModeWords(unittest.TestCase):
    """The harness's reading of MODES= refuses the words the real exerciser
    refuses and passes on those it takes, each mode asked one finding."""

    def test_the_harness_reads_mode_words_as_the_exerciser_does(self):
        with tempfile.TemporaryDirectory() as out:
            for text in MODES_TEXTS:
                with self.subTest(text):
                    try:
                        words, taken = parse_modes(text), True
                    except ValueError:
                        words, taken = [w for w in re.split(r"[,\s]+", text.lower()) if w], False
                    printed = subprocess.run([SCREENS, out, *(words or ["--"])], timeout=60,
                                             stdout=subprocess.PIPE).stdout
                    self.assertEqual(b"usage: GopExerciser.efi" not in printed, taken, printed)
                    if taken and words != ("all",):
                        stage = parse_exercise(printed)["modes"]
                        self.assertEqual(sum(key.startswith("mode.") for key in stage.findings), len(words))


class Disagreements(unittest.TestCase):
    """The comparison above catches each way the lines can leave the contract."""

    @staticmethod
    def every_stage(changes=None, stages=None, incomplete=()):
        """Every stage's lines, as a boot that starts each with all prints them."""
        return exercise_text(stages or [stage.name for stage in contract.STAGES], changes,
                             incomplete=incomplete).replace(b"facts=pass", b"facts.0=pass instance 0\r\nfacts=pass")

    def test_the_lines_of_every_stage_agree(self):
        self.assertEqual(disagreements(parse_exercise(self.every_stage())), [])

    def test_each_fault_is_named(self):
        cases = {
            "a key left out": (self.every_stage({"blt.to_buffer": None}), ["blt: no blt.to_buffer line"]),
            "a family with no member": (self.every_stage({"mode.0": None}), ["modes: no mode. line"]),
            "a stage unfinished": (self.every_stage(incomplete=("invalid",)), ["stage invalid without its end line"]),
            "a stage missing": (self.every_stage(stages=[stage.name for stage in contract.STAGES[:-1]]),
                                ["stage modes missing"]),
            "a key not named": (self.every_stage().replace(b"blt.fill=", b"blt.blend=pass 1 case\r\nblt.fill="),
                                ["blt: blt.blend, a key the contract does not name"]),
            "a result word not named": (self.every_stage({"restore": "passed mode 0 back"}),
                                        ["modes: no restore line"]),
        }
        for name, (text, expected) in cases.items():
            with self.subTest(name):
                self.assertEqual(disagreements(parse_exercise(text)), expected)


class Checks(unittest.TestCase):
    def test_the_checks_read_only_what_the_contract_names(self):
        check_keys(EXERCISER_CHECKS)
        for name, checks, said in (
                ("a key no stage has", [("x", "blt", ("blt.fill", "blt.blend"))], "reads blt.blend, which the blt"),
                ("a key of another stage", [("x", "invalid", ("blt.fill",))], "reads blt.fill, which the invalid"),
                ("a stage the contract lacks", [("x", "blits", ("blt.fill",))], "reads the blits stage")):
            with self.subTest(name), self.assertRaisesRegex(ImportError, said):
                check_keys(checks)


class Reading(unittest.TestCase):
    HEADER = '''inline constexpr const char *kResultWords[] = {"pass", "fail"};
inline constexpr const char *kScreenKey = "screen";
inline constexpr const char *kDefaultModeWord = "another";
inline constexpr ExerciserStage kExerciserStages[] = {
    {"facts", kOptionalAll, false, {"facts", "facts."}},
    {"blt", kNoWords, true, {"blt.fill"}},
};
'''

    def test_the_header_as_the_harness_reads_it(self):
        stages, results, screen, default_modes = contract.read(self.HEADER)
        self.assertEqual((results, default_modes), (("pass", "fail"), "another"))
        self.assertEqual([(s.name, s.words, s.draws, s.keys) for s in stages],
                         [("facts", "optional all", False, ("facts", "facts.")),
                          ("blt", "none", True, ("blt.fill", "screen"))])

    def test_the_runners_lines_for_a_lab_as_the_harness_reads_them(self):
        lab = contract.load_lab(contract.LAB_SOURCE)
        # A lab knows four results; the pattern takes each and names the groups a lab's monitor reads.
        self.assertEqual(sorted(set(lab.results)), ["fail", "pass", "skip", "unknown"])
        self.assertEqual(len(lab.results), len(CHECK_STATUSES))
        pattern = re.compile(lab.case_pattern)
        self.assertEqual(set(pattern.groupindex), {"test_case_id", "result", "measurement", "units"})
        for result in lab.results:
            self.assertTrue(pattern.search("\n%sgop.mode_facts %s\r" % (lab.case_prefix, result)), result)
        with open(contract.LAB_SOURCE, encoding="utf-8") as f:
            header = f.read()
        with self.assertRaisesRegex(ImportError, "no kCasePattern"):
            contract.read_lab(header.replace("kCasePattern[] =", "kPattern[] ="))

    def test_a_header_it_cannot_read_is_refused(self):
        for name, header, said in (
                ("a stage on two lines", self.HEADER.replace('true, {"blt.fill"}', 'true,\n      {"blt.fill"}'),
                 "a stage the harness cannot read"),
                ("words it does not know", self.HEADER.replace("kNoWords", "kSomeWords"),
                 "a stage the harness cannot read"),
                ("no result words", self.HEADER.replace("kResultWords", "kWords"), "no kResultWords"),
                ("no default mode word", self.HEADER.replace("kDefaultModeWord", "kModeWord"), "no kDefaultModeWord")):
            with self.subTest(name), self.assertRaisesRegex(ImportError, said):
                contract.read(header)


def report_disagreements(report):
    """What the runner's report and the harness disagree on: a check the
    harness's reader does not know, leaves out or takes otherwise than the
    runner judged it; a check the harness's rules judge otherwise from the
    report's evidence; and the verdict."""
    written = report.get("checks")
    if not isinstance(written, list):
        return ["the report has no checks list"]
    found = []
    read = {check.id: check for check in runner_checks(report)}
    for entry in written:
        ident, status = entry.get("id"), entry.get("status")
        if ident not in NAMES:
            found.append("%s: an id the harness does not know" % ident)
        elif status not in CHECK_STATUSES:
            found.append("%s: %r, a status the harness does not know" % (ident, status))
        elif ident != FIGURE and ident not in read:
            found.append("%s: left out by the harness's reader" % ident)
        elif ident != FIGURE and ident not in (IDS[name] for name in EMULATOR_ONLY) and \
                (read[ident].status, read[ident].cases) != (status, tuple(entry.get("cases") or ())):
            found.append("%s: read as %s %s" % (ident, read[ident].status, list(read[ident].cases)))
    runner = [(e.get("id"), e.get("status"), tuple(e.get("cases") or ())) for e in written if e.get("id") != FIGURE]
    rules = [(c.id, c.status, c.cases) for c in judge_evidence(report) if c.id != FIGURE]
    if not found and runner != rules:  # compared only once each check is read as written
        found.append("the harness's rules judge its evidence otherwise: %s, where the runner judged %s" % (
            [r for r in rules if r not in runner], [r for r in runner if r not in rules]))
    if report.get("verdict") != VERDICTS.get(stick_verdict(list(read.values())), "no fault seen"):
        found.append("verdict %r, the harness's %s" % (report.get("verdict"), stick_verdict(list(read.values()))))
    return found


@unittest.skipUnless(RUNNER_REPORT, "GRAYRAMP_RUNNER_REPORT names no RunnerReport program (CTest sets it)")
class RunnerReports(unittest.TestCase):
    """The real runner's reports, one of a firmware that passes, one of a
    firmware whose every Blt call fails (both on a stick whose modes.txt
    names two modes), one of a firmware with a terminal on a serial port
    beside the screen's console, and one of a firmware with no frame
    buffer (both on a stick with no modes.txt), as the harness reads them."""

    @classmethod
    def setUpClass(cls):
        cls.reports, cls.consoles, cls.files = {}, {}, {}
        with tempfile.TemporaryDirectory() as out:
            screen = os.path.join(out, "screen.txt")
            # Every mode (as many as the probe counts), modes asked by number and size, and none.
            for name, options, modes in (("passing", [], ["all"]), ("failing", ["--blt-fails"], ["0 320x200"]),
                                         ("serial", ["--serial", screen], []), ("blt-only", ["--blt-only"], [])):
                path = os.path.join(out, name + ".json")
                said = subprocess.run([RUNNER_REPORT, *options, path, *modes], check=True, timeout=120,
                                      stdout=subprocess.PIPE)
                # The console as a lab's pty brings it: CR CR LF.
                cls.consoles[name] = said.stdout.replace(b"\r", b"").replace(b"\n", b"\r\r\n")
                with open(path, "rb") as f:
                    cls.files[name] = f.read()
                cls.reports[name] = parse_report(cls.files[name])
            with open(screen, "rb") as f:
                cls.screen = f.read()

    def test_the_harness_takes_every_check_as_the_runner_judged_it(self):
        for name, report in self.reports.items():
            with self.subTest(name):
                self.assertEqual(report_disagreements(report), [])
                self.assertEqual([e["id"] for e in report["checks"] if e["id"] != FIGURE],
                                 [c.id for c in runner_checks(report)])
        statuses = {e["status"] for report in self.reports.values() for e in report["checks"]}
        # "known" needs a list on the stick: KnownFaultsOnTheBoard shows it.
        self.assertEqual(statuses, set(CHECK_STATUSES) - {"known"}, "the runs show every status")
        self.assertTrue(any(e.get("cases") for e in self.reports["failing"]["checks"]))

    def test_the_probes_display_and_driver_come_back(self):
        """The real probe, started by the real runner on the fake firmware,
        says what is behind its Graphics Output, and the harness reads it
        from the report: a VGA controller's ids, which name VGA in the
        harness's table, and the driver's image in the fake's volume, whose
        bytes are CRC-32's check string."""
        image = b"123456789"
        for name, report in self.reports.items():
            with self.subTest(name):
                facts = parse_probe(report["probe"]["output"].encode("latin-1"))
                self.assertEqual({key: facts[key] for key in IDENTITY_KEYS}, {
                    "display_path": "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100)",
                    "display": "pci 1234:1111:030000",
                    "driver": "fv 1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9",
                    "driver_image": "pe-%d-%08x" % (len(image), zlib.crc32(image))})
                self.assertEqual(device_named(facts["display"]), "VGA")

    def test_the_modes_stage_runs_on_every_stick(self):
        """With modes.txt, its modes; without, the default word: one mode
        other than the current one (the fake's second) set, and back."""
        for name, arguments, passed in (("passing", ["modes", "all"], "2 modes passed (0 333x211, 1 320x200)"),
                                        ("serial", ["modes", contract.DEFAULT_MODE_WORD], "1 mode passed (1 320x200)")):
            with self.subTest(name):
                report = self.reports[name]
                self.assertEqual(report["exercise"][-1]["arguments"], arguments)
                every = next(e for e in report["checks"] if e["id"] == IDS[EVERY_MODE])
                self.assertEqual(every["status"], "pass", every)
                self.assertIn(passed, next(c for c in judge_evidence(report) if c.name == EVERY_MODE).detail)

    def test_grayramp_ran_its_pauses(self):
        """RunnerReport's counter moves only with Stall, so the runner's
        clock, calibrated on it, times GrayRamp's run as its pauses, to the
        tick, in both runs (GrayRamp pauses whatever Blt returns): a runner
        whose calibration or run time is wrong fails it."""
        for name, report in self.reports.items():
            with self.subTest(name):
                taken = next(e for e in report["checks"] if e["id"] == IDS[PAUSES_TAKEN])
                self.assertEqual(taken["status"], "pass", taken)

    def test_a_solid_frames_crc_is_zlibs_over_its_pixels(self):
        """The runner works a solid readback's CRC out from its colour and
        size: it must be the CRC of the pixels themselves, the colour's
        four bytes (reserved zero) repeated, as zlib takes it."""
        run = self.reports["passing"]["grayramp"]
        frames = [run["before"], run["after"]] + [fill["screen"] for fill in run["fills"]]
        solid = [frame for frame in frames if frame["kind"] == "solid"]
        self.assertGreater(len(solid), 255, "every fill's screen and the one after")
        for frame in solid:
            pixel = struct.pack("<I", int(frame["rgb"][1:], 16))
            self.assertEqual(int(frame["crc32"], 16), zlib.crc32(pixel * frame["width"] * frame["height"]), frame)

    def test_each_disagreement_is_named(self):
        def changed(name, change):
            report = copy.deepcopy(self.reports[name])
            change(report)
            return report

        def check(report, ident):
            return next(e for e in report["checks"] if e["id"] == ident)

        def renamed(entry, old, new):
            entry[new] = entry.pop(old)

        cases = {
            "an id renamed": (changed("passing", lambda r: check(r, "gop.blt_video_fill").update(
                id="gop.blt_fill")), "gop.blt_fill: an id the harness does not know"),
            "a status word renamed": (changed("passing", lambda r: check(r, "grayramp.exit_status").update(
                status="passed")), "grayramp.exit_status: 'passed', a status the harness does not know"),
            "the checks renamed": (changed("passing", lambda r: renamed(r, "checks", "judged")),
                                   "the report has no checks list"),
            "a status key renamed": (changed("passing", lambda r: renamed(check(r, "gop.every_mode"), "status", "result")),
                                     "gop.every_mode: None, a status the harness does not know"),
            "a check judged otherwise": (changed("passing", lambda r: check(r, "gop.bad_parameters").update(
                status="not judged")), "the harness's rules judge its evidence otherwise"),
            "the cases renamed": (changed("failing", lambda r: renamed(check(r, "gop.blt_video_fill"), "cases", "case")),
                                  "the harness's rules judge its evidence otherwise"),
            "a verdict word renamed": (changed("failing", lambda r: r.update(verdict="FAILED")),
                                       "verdict 'FAILED', the harness's fail"),
        }
        for name, (report, said) in cases.items():
            with self.subTest(name):
                found = report_disagreements(json.loads(json.dumps(report)))
                self.assertEqual(len(found), 1, found)
                self.assertIn(said, found[0])

    # -- the console, as a lab reads it (runner/LabLines.h) ------------------

    def lab_cases(self, name):
        """The cases a lab must see: each of the report's checks, its status
        as a lab's result, then the verdict."""
        report = self.reports[name]
        return [(e["id"], contract.LAB.results[CHECK_STATUSES.index(e["status"])]) for e in report["checks"]] + \
            [(contract.LAB.verdict_case, {"FAIL": "fail", "KNOWN FAULTS ONLY": "skip"}.get(report["verdict"], "pass"))]

    def test_a_labs_monitor_reads_every_check_as_the_runner_judged_it(self):
        for name, console in self.consoles.items():
            for ending in ("\r\r\n", "\r\n", "\n"):
                with self.subTest(name, ending=ending):
                    found = monitor_cases(console.decode().replace("\r\r\n", ending))
                    self.assertEqual([(c["test_case_id"], c["result"]) for c in found], self.lab_cases(name))
            # The figures, as the checks' details give them.
            details = {e["id"]: e["detail"] for e in self.reports[name]["checks"]}
            figures = {c["test_case_id"]: "%s %s" % (c["measurement"], c["units"]) for c in found if c["measurement"]}
            self.assertEqual(set(figures), {IDS[PAUSES_TAKEN], FIGURE})
            for ident, figure in figures.items():
                self.assertRegex(details[ident], r"(^|\D)%s\b" % figure)

    def test_a_line_half_arrived_or_cut_is_never_a_wrong_case(self):
        console = self.consoles["failing"].decode()
        block = console[console.index(contract.LAB.cases_start):]
        block = block[:block.index(contract.LAB.cases_end)]
        whole = monitor_cases(block)
        self.assertEqual(len(whole), len(self.lab_cases("failing")))
        # As the console arrives, a case is found only once its line is whole.
        for end in range(len(block)):
            found = monitor_cases(block[:end])
            self.assertEqual(found, whole[:len(found)], repr(block[:end][-80:]))
        # A line cut anywhere is lost, or (cut before its figure) found
        # without it; the lines around it stand.
        lines = block.split("\r\r\n")
        for index in range(1, len(lines) - 1):
            for cut in range(1, len(lines[index])):
                text = "\r\r\n".join(lines[:index] + [lines[index][:cut]] + lines[index + 1:])
                found = monitor_cases(text)
                lost = whole[:index - 1] + whole[index:]
                figureless = whole[:index - 1] + [dict(whole[index - 1], measurement=None, units=None)] + whole[index:]
                self.assertIn(found, (lost, figureless), repr(lines[index][:cut]))

    def test_the_console_brings_the_report_whole(self):
        for name, console in self.consoles.items():
            with self.subTest(name):
                self.assertEqual(read_capture(console), [("0001.json", self.files[name])])
                # LAVA ends the job once the monitor ends: by its end line the report is whole.
                text = console.decode()
                stop = re.search(MONITOR["end"], text[re.search(MONITOR["start"], text).end():])
                upto = text[:text.index("\n", text.index(stop.group(0)) + len(stop.group(0))) + 1]
                self.assertEqual(read_capture(upto.encode()), [("0001.json", self.files[name])])
                # A board farm's log, as lava-run writes it and as the server keeps it; the
                # lines after the report's end, which ends the monitor, read as feedback.
                lines = console.decode().split("\r\r\n")
                after = next(i for i, line in enumerate(lines) if line.startswith(contract.LAB.report_prefix + "end "))
                for server in (False, True):
                    log = lava_log(lines, feedback_from=after, server=server)
                    self.assertEqual(read_capture(log.encode()), [("0001.json", self.files[name])])

    def test_the_report_is_on_the_serial_console_only_where_there_is_one(self):
        # Each of its lines once on the console a lab reads; on the screen,
        # which takes seconds to draw them, one line saying where they are.
        for name, console in self.consoles.items():
            with self.subTest(name):
                lines = console.decode().split("\r\r\n")
                said = [line for line in lines if line.startswith(contract.LAB.report_prefix)]
                self.assertEqual(len(said), len(set(said)), "a report line twice")
                self.assertEqual(len(said), -(-len(self.files[name].rstrip(b"\n")) // contract.LAB.report_chunk) + 2)
        serial = [line for line in self.consoles["serial"].decode().split("\r\r\n")
                  if line.startswith(contract.LAB.report_prefix)]
        screen = self.screen.decode().split("\r\n")
        self.assertEqual([line for line in screen if contract.LAB.report_prefix in line], [])
        self.assertIn("GrayRamp: the report's %d lines for a lab: on the serial console" % len(serial), screen)
        self.assertIn(contract.LAB.cases_start, screen)  # the rest of the run is on the screen as before

    def report_command(self, path):
        out, err = io.StringIO(), io.StringIO()
        with tempfile.TemporaryDirectory() as results:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = main(["report", "--out", results, path])
            written = None
            if os.path.exists(os.path.join(results, "0001", "report.json")):
                with open(os.path.join(results, "0001", "report.json")) as f:
                    written = {k: v for k, v in json.load(f).items() if k not in ("stick", "timestamp")}
        return status, written, err.getvalue()

    def test_a_capture_is_judged_as_the_stick_and_a_broken_one_refused(self):
        console = self.consoles["failing"]
        lines = console.split(b"\r\r\n")
        first = next(i for i, line in enumerate(lines) if line.startswith(b"GrayRamp-report: 1 "))
        broken = {
            # Cut half-way through a report line: where a byte count lands depends on the report.
            "cut short": (b"\r\r\n".join(lines[:first + 5] + [lines[first + 5][:len(lines[first + 5]) // 2]]),
                          "has a line cut or garbled"),
            "cut at a line's end": (b"\r\r\n".join(lines[:first + 5]), "no end line (5 of its lines seen)"),
            "a line doubled": (b"\r\r\n".join(lines[:first + 3] + lines[first + 2:]),
                               "line 3 where line 4 was due"),
            "a line lost": (b"\r\r\n".join(lines[:first + 2] + lines[first + 3:]), "line 4 where line 3 was due"),
            "a byte changed": (console.replace(lines[first + 1], lines[first + 1].replace(b'"', b"'", 1)),
                               "line 2 is garbled"),
            "no begin line": (b"\r\r\n".join(lines[:first - 1] + lines[first:]), "its begin line is missing"),
        }
        with tempfile.TemporaryDirectory() as scratch:
            def file(name, data):
                path = os.path.join(scratch, name)
                with open(path, "wb") as f:
                    f.write(data)
                return path

            self.assertEqual(self.report_command(file("console.log", console))[:2],
                             self.report_command(file("0001.json", self.files["failing"]))[:2])
            self.assertEqual(self.report_command(file("console.log", console))[0], 1)
            for case, (data, said) in broken.items():
                with self.subTest(case):
                    status, written, err = self.report_command(file("broken.log", data))
                    self.assertEqual((status, written), (2, None))
                    self.assertIn("error: %s" % os.path.join(scratch, "broken.log"), err)
                    self.assertIn(said, err)
                    with self.assertRaises(CaptureError):
                        read_capture(data)



# The fake board's Graphics Output driver, as the probe reports it (its
# display is VGA's).
BOARD_DRIVER = "pe-9-%08x" % zlib.crc32(b"123456789")  # the fake's driver image, CRC-32's check string


def entry(check, case, device=(), source="mine.toml, entry 1"):
    """An entry of a user's list scoped to the board's Graphics Output driver."""
    return expectations.Expectation(check=check, case=case, found="2026-12-24", why="seen on the fake board: " + check,
                                    doc="docs/known-faults.md#fake", source=source, arch=("x64",),
                                    device=tuple(device), driver=(BOARD_DRIVER,))


@unittest.skipUnless(RUNNER_REPORT, "GRAYRAMP_RUNNER_REPORT names no RunnerReport program (CTest sets it)")
class KnownFaultsOnTheBoard(unittest.TestCase):
    """The real runner on the fake firmware with a list on the fake stick,
    written by harness.stick_list from the cases the runner itself reported
    without it: a fault listed for the board's display device (known), one
    listed only for another device (fails), an entry for a check that
    passed (stale: fails), and the mode facts broken, which leaves the
    frame buffer not judged (known with them). The runner says each as the
    host's rules do, in the host's words."""

    RUNS = {
        # name: RunnerReport's options, and {check id: status} with the list
        "blt": (["--blt-fails"], {"gop.blt_video_fill": "known", "gop.blt_buffer_to_video": "fail",
                                  "gop.mode_facts": "fail", "gop.blt_video_to_buffer": "fail"}),
        "facts": (["--small-frame-buffer"], {"gop.mode_facts": "known", "gop.frame_buffer": "known",
                                             "gop.every_mode": "known"}),
    }

    @classmethod
    def setUpClass(cls):
        cls.reports, cls.consoles, cls.entries = {}, {}, {}
        with tempfile.TemporaryDirectory() as out:
            for name, (options, _) in cls.RUNS.items():
                path, known = os.path.join(out, name + ".json"), os.path.join(out, name + ".txt")
                subprocess.run([RUNNER_REPORT, *options, path], check=True, timeout=120, stdout=subprocess.PIPE)
                with open(path, "rb") as f:
                    unlisted = {e["id"]: e for e in parse_report(f.read())["checks"]}
                cases = lambda ident: unlisted[ident].get("cases") or [""]
                if name == "blt":
                    entries = [entry("gop.blt_video_fill", c, ["VGA"]) for c in cases("gop.blt_video_fill")]
                    entries += [entry("gop.blt_buffer_to_video", c, ["virtio-gpu-pci"])
                                for c in cases("gop.blt_buffer_to_video")]
                    entries += [entry("gop.mode_facts", "", source="mine.toml, entry 2")]
                    entries += [entry("gop.blt_video_to_buffer", c, source="mine.toml, entry 3")
                                for c in cases("gop.blt_video_to_buffer")[:1]]
                else:
                    # The facts break a rule in every mode: the other mode set shows it too.
                    entries = [entry("gop.mode_facts", c) for c in cases("gop.mode_facts")]
                    entries += [entry("gop.every_mode", c, source="mine.toml, entry 2") for c in cases("gop.every_mode")]
                with open(known, "w") as f:
                    f.write(stick_list.text_of(entries))
                said = subprocess.run([RUNNER_REPORT, *options, "--known", known, path], check=True,
                                      timeout=120, stdout=subprocess.PIPE)
                cls.consoles[name] = said.stdout.decode()
                with open(path, "rb") as f:
                    cls.reports[name] = parse_report(f.read())
                cls.entries[name] = entries

    def statuses(self, name):
        return {e["id"]: e["status"] for e in self.reports[name]["checks"]}

    def test_the_runner_applies_the_list_by_the_rules(self):
        for name, (_, expected) in self.RUNS.items():
            with self.subTest(name):
                found = self.statuses(name)
                self.assertEqual({k: found[k] for k in expected}, expected)
                others = {k: v for k, v in found.items() if k not in expected and v == "known"}
                self.assertEqual(others, {}, "known, and listed for none of them")
        blt = {e["id"]: e for e in self.reports["blt"]["checks"]}
        self.assertIn("; listed as a known fault of this firmware, but did not happen: mine.toml, entry 2: drop it "
                      "from the list", blt["gop.mode_facts"]["detail"])
        self.assertRegex(blt["gop.blt_video_to_buffer"]["detail"], r"; not listed: 'case 7 [^']*', 'case 17 ")
        self.assertEqual(self.reports["blt"]["verdict"], "FAIL")
        self.assertEqual(self.reports["facts"]["verdict"], "KNOWN FAULTS ONLY")
        # Each known check cites the entries of its cases, as the host's report does.
        facts = {e["id"]: e for e in self.reports["facts"]["checks"]}
        cited = [{"check": e.check, "case": e.case, "found": e.found, "why": e.why, "source": e.source, "doc": e.doc}
                 for e in self.entries["facts"] if e.check == "gop.mode_facts"]
        self.assertEqual(facts["gop.mode_facts"]["known"], cited)
        self.assertEqual(facts["gop.frame_buffer"]["known"], cited)

    def test_the_host_judges_every_check_as_the_runner_did(self):
        for name, report in self.reports.items():
            with self.subTest(name):
                host = {c.id: c.status for c in judge_known(report, self.entries[name])}
                runner = {e["id"]: e["status"] for e in report["checks"] if e["id"] != FIGURE}
                self.assertEqual(host, runner)

    def test_the_known_faults_are_said_in_the_hosts_words(self):
        for name, report in self.reports.items():
            with self.subTest(name):
                checks = [dict(e, name=NAMES[e["id"]]) for e in report["checks"]]
                said = [line[len("GrayRamp: "):] for line in self.consoles[name].splitlines()
                        if line.startswith("GrayRamp: known fault: ")]
                self.assertEqual(said, [line.strip() for line in known_lines(checks)])
                self.assertEqual(bool(said), any(c["status"] == "known" for c in checks))

    def test_a_lab_sees_a_known_fault_as_skipped(self):
        for name, report in self.reports.items():
            with self.subTest(name):
                found = [(c["test_case_id"], c["result"]) for c in monitor_cases(self.consoles[name])]
                expected = [(e["id"], contract.LAB.results[CHECK_STATUSES.index(e["status"])])
                            for e in report["checks"]]
                self.assertEqual(found, expected + [(contract.LAB.verdict_case, "fail" if name == "blt" else "skip")])
                known = [e["id"] for e in report["checks"] if e["status"] == "known"]
                self.assertTrue(known)
                for ident in known:
                    self.assertIn((ident, "skip"), found)

if __name__ == "__main__":
    unittest.main()
