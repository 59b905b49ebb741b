"""One contract between the images and the harness (gop/Contract.h): the
real exerciser, built for the host and run on its fake Graphics Output
(ExerciserScreens, tests/host/), prints every stage and every key the
contract names, as the harness's own reader (harness.exerciser) reads
them, and no key it does not name; the harness refuses a check of a key
the contract does not have, and a contract it cannot read."""

import os
import subprocess
import tempfile
import unittest

from builders import exercise_text

from harness import contract
from harness.conformance import EXERCISER_CHECKS, check_keys
from harness.exerciser import parse_exercise

SCREENS = os.environ.get("GRAYRAMP_EXERCISER_SCREENS")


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
inline constexpr ExerciserStage kExerciserStages[] = {
    {"facts", kOptionalAll, false, {"facts", "facts."}},
    {"blt", kNoWords, true, {"blt.fill"}},
};
'''

    def test_the_header_as_the_harness_reads_it(self):
        stages, results, screen = contract.read(self.HEADER)
        self.assertEqual(results, ("pass", "fail"))
        self.assertEqual([(s.name, s.words, s.draws, s.keys) for s in stages],
                         [("facts", "optional all", False, ("facts", "facts.")),
                          ("blt", "none", True, ("blt.fill", "screen"))])

    def test_a_header_it_cannot_read_is_refused(self):
        for name, header, said in (
                ("a stage on two lines", self.HEADER.replace('true, {"blt.fill"}', 'true,\n      {"blt.fill"}'),
                 "a stage the harness cannot read"),
                ("words it does not know", self.HEADER.replace("kNoWords", "kSomeWords"),
                 "a stage the harness cannot read"),
                ("no result words", self.HEADER.replace("kResultWords", "kWords"), "no kResultWords")):
            with self.subTest(name), self.assertRaisesRegex(ImportError, said):
                contract.read(header)


if __name__ == "__main__":
    unittest.main()
