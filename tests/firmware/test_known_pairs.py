"""Known faults as fine as the faults, proven on real reports: for every
pair of the project's own fault fixtures, a list recorded from one
fixture's run accepts that run and fails the other's. Every fixture
breaks one property of its own, so no list of one may hide another.

Booting is for making the reports: the fault tests of test_check.py
(GRAYRAMP_FAULT_REPORTS names them, ARCH:TEST, as CTest ran them) leave
each run's report.json in the suite's logs; the pairs are judged here,
on the host, from those reports.
"""

import itertools
import json
import os
import sys
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("GRAYRAMP_BUILD", os.path.join(REPO, "build"))
sys.path.insert(0, REPO)

from harness import expectations  # noqa: E402
from harness.checks import Check, verdict  # noqa: E402
from harness.cli.check import run_facts  # noqa: E402
from harness.plan import Display  # noqa: E402


def fault_of(test):
    """The fixture a fault test loads: GraphicsOutputFaults.test_DeltaIgnored, Verdicts.test_partial_fill_is_caught."""
    name = test.split(".test_", 1)[1]
    return name if "_" not in name else "".join(w.title() for w in name.replace("_is_caught", "").split("_"))


def reports():
    """{fixture: (report.json, checks as judged before any list, run facts)} of the fault tests named."""
    found = {}
    for entry in filter(None, os.environ.get("GRAYRAMP_FAULT_REPORTS", "").split(";")):
        arch, test = entry.split(":", 1)
        path = os.path.join(BUILD, "tests", "logs", arch, test, "report.json")
        with open(path) as f:
            report = json.load(f)
        device = report["asked"]["device"]
        run = run_facts(report, [Display(device, None)] if device != "none" else [], report.get("gop"))
        found[fault_of(test)] = (path, [Check.judged(c) for c in report["checks"]], run)
    return found


class KnownFaultPairs(unittest.TestCase):
    def test_a_list_of_one_fault_accepts_it_and_no_other(self):
        found = reports()
        self.assertGreaterEqual(len(found), 2, "GRAYRAMP_FAULT_REPORTS names too few fault tests")
        shipped = expectations.load([os.path.join(REPO, expectations.SHIPPED)], REPO)
        table = []
        for (a, (path_a, checks_a, run_a)), (b, (path_b, checks_b, _)) in itertools.product(found.items(), repeat=2):
            applied = expectations.apply(checks_b, shipped, run_a)
            text, _ = expectations.record(expectations.apply(checks_a, shipped, run_a), run_a, path_a, known=shipped)
            listed = expectations.parse(text, "%s.toml" % a)
            # b's checks judged as if b had run where a did, so that only the cases tell them apart.
            said = verdict(expectations.apply(checks_b, shipped + listed, run_a))
            table.append((a, b, said))
            with self.subTest(recorded=a, checked=b):
                if a == b:
                    self.assertEqual(said, "known", "a list recorded from %s does not accept it:\n%s" % (
                        path_a, "\n".join("%s %s" % (c.status, c.detail) for c in
                                          expectations.apply(checks_b, shipped + listed, run_a))))
                else:
                    self.assertEqual(said, "fail", "a list recorded from %s (%s) hides the fault of %s (%s): %s" % (
                        a, path_a, b, path_b, [c.cases for c in applied if c.status == "fail"]))
        pairs = sum(1 for a, b, _ in table if a != b)
        print("%d fixtures, %d pairs of different faults: %d FAIL; %d same: %d KNOWN" % (
            len(found), pairs, sum(1 for a, b, s in table if a != b and s == "fail"), len(found),
            sum(1 for a, b, s in table if a == b and s == "known")))


if __name__ == "__main__":
    unittest.main()
