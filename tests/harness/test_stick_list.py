"""The stick's lists of known faults (harness.stick_list): what goes on the
stick for the runner, what is left off because it can never hold on a
board, and a list the flat form cannot hold or that does not parse
refused in one line."""

import contextlib
import dataclasses
import io
import os
import tempfile
import unittest
from unittest import mock

import builders  # noqa: F401: puts the repository on the path

from harness import REPO, expectations, stick_list
from harness.arches import DEVICES

SHA = "a" * 64


@dataclasses.dataclass(frozen=True)
class Device:
    name: str
    sized: bool = True
    displays: tuple = ()


def entry(**fields):
    base = dict(check="gop.blt_video_fill", case="case 1", found="2026-12-24", why="why", source="mine.toml, entry 1")
    return expectations.Expectation(**dict(base, **fields))


class Writing(unittest.TestCase):
    def lines(self, *entries):
        text = stick_list.text_of(entries)
        return [line.split("\t") for line in text.splitlines()
                if not line.startswith("#") and line.count("\t") == len(stick_list.FIELDS) - 1]

    def test_each_entry_a_line_its_conditions_as_the_board_tells_them(self):
        with mock.patch.dict(DEVICES, {"VGA": Device("VGA", displays=("pci 1234:1111:030000",)),
                                       "ramfb": Device("ramfb", displays=("path VenHw(557423A1-63AB-406C-BE7E-91CDBC08C457)",
                                                                         "path PciRoot(0x0)/Pci(0x2,0x0)"))}):
            cases = {
                "a fingerprint": (entry(identity=("fv-1-00000000", "fv-2-00000000"), firmware=(SHA,)),
                                  {"identity": "fv-1-00000000|fv-2-00000000", "display": "", "mode": ""}),
                "devices as their display ids": (entry(identity=("fv-1-00000000",), device=("VGA", "ramfb"), arch=("x64",)),
                                                 {"display": "pci 1234:1111:030000|path VenHw(557423A1-63AB-406C-BE7E-"
                                                  "91CDBC08C457)|path PciRoot(0x0)/Pci(0x2,0x0)", "arch": "x64"}),
                "the check as a whole": (entry(identity=("fv-1-00000000",), case="", doc="docs/known-faults.md#x"),
                                         {"case": "", "doc": "docs/known-faults.md#x", "source": "mine.toml, entry 1"}),
            }
            for name, (given, expected) in cases.items():
                with self.subTest(name):
                    found = self.lines(given)
                    self.assertEqual(len(found), 1)
                    fields = dict(zip(stick_list.FIELDS, found[0]))
                    self.assertEqual({k: fields[k] for k in expected}, expected)
                    self.assertEqual(fields["id"], given.check)

    def test_what_never_holds_on_a_board_is_left_off(self):
        with mock.patch.dict(DEVICES, {"VGA": Device("VGA", displays=("pci 1234:1111:030000",)), "ramfb": Device("ramfb")}):
            cases = {
                "the flash image's sha256 alone": entry(firmware=(SHA,)),
                "a mode": entry(identity=("fv-1-00000000",), mode=("640x480",)),
                "a device the probe cannot report": entry(identity=("fv-1-00000000",), device=("ramfb",)),
            }
            for name, given in cases.items():
                with self.subTest(name):
                    self.assertEqual(self.lines(given), [])
            # A device with display ids beside one without: the one it has.
            self.assertEqual(len(self.lines(entry(identity=("fv-1-00000000",), device=("VGA", "ramfb")))), 1)

    def test_every_checks_name_goes_too(self):
        text = stick_list.text_of([])
        self.assertIn("gop.frame_buffer\tframe buffer as an OS sees it\n", text)

    def test_a_value_the_flat_form_cannot_hold_is_refused_naming_the_entry(self):
        for name, given in {"a tab in the case": entry(identity=("fv-1",), case="case\t1"),
                            "a bar in a list": entry(identity=("fv-1|fv-2",))}.items():
            with self.subTest(name):
                with self.assertRaisesRegex(stick_list.ListError, "^mine.toml, entry 1: "):
                    stick_list.text_of([given])


class Command(unittest.TestCase):
    def run_main(self, *lists, strict=False):
        with tempfile.TemporaryDirectory() as out:
            path = os.path.join(out, "known.txt")
            err = io.StringIO()
            # As make image runs it: from the repository's root.
            with contextlib.redirect_stderr(err), contextlib.chdir(REPO):
                status = stick_list.main(["--out", path] + (["--strict"] if strict else []) + list(lists))
            text = None
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read()
        return status, err.getvalue(), text

    def test_a_list_that_does_not_parse_is_one_line_and_exit_2(self):
        with tempfile.TemporaryDirectory() as where:
            bad = os.path.join(where, "bad.toml")
            with open(bad, "w") as f:
                f.write("[[fault]]\ncheck = \"gop.no_such\"\nfound = 2026-12-24\nwhy = \"x\"\nidentity = [\"fv-1\"]\n")
            for given in (bad, os.path.join(where, "missing.toml")):
                with self.subTest(given):
                    status, said, text = self.run_main(given)
                    self.assertEqual(status, 2)
                    self.assertEqual(len(said.strip().splitlines()), 1, said)
                    self.assertIn(given, said)
                    self.assertIsNone(text)

    def test_a_users_list_goes_on_beside_the_shipped_one_and_strict_puts_none(self):
        with tempfile.TemporaryDirectory() as where:
            mine = os.path.join(where, "mine.toml")
            with open(mine, "w") as f:
                f.write("[[fault]]\nidentity = [\"fv-1-00000000\"]\ncheck = \"gop.mode_facts\"\ncase = \"\"\n"
                        "found = 2026-12-24\nwhy = \"ours\"\n")
            status, said, text = self.run_main(mine)
            self.assertEqual((status, said), (0, ""))
            self.assertIn("gop.mode_facts\t\t2026-12-24\tours\t\t%s, entry 1\tfv-1-00000000\t" % mine, text)
            self.assertEqual(self.run_main(mine, strict=True)[0], 2)
            status, _, text = self.run_main(strict=True)
            self.assertEqual(status, 0)
            self.assertNotIn("ours", text)


if __name__ == "__main__":
    unittest.main()
