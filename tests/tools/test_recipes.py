"""The lists that the recipes of docs/howto/extend.md name agree with one
another: the checks of verdict/checks.toml; the ids the board's judge
names (runner/, through CheckNumber) and those it takes from the table
(the exerciser's checks); the checks it leaves to the emulator, and the
stick's reader's list of them; the harness's rules, a Check made for each
check the table has; and docs/reference/checks.md, its entries' words,
groups and what the board does with each. And every file the recipes
name is there."""

import copy
import glob
import os
import re
import sys
import tomllib
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)
from harness import checks  # noqa: E402
from harness.stick import judge as stick  # noqa: E402
from harness import check_table  # noqa: E402
from harness.check_table import FIGURE_ON_BOARD, JUDGED_ON_BOARD, TABLE  # noqa: E402
from harness.conformance import EXERCISER_CHECKS  # noqa: E402

RECIPES = os.path.join(REPO, "docs", "howto", "extend.md")
CHECKS_PAGE = os.path.join(REPO, "docs", "reference", "checks.md")
# What an entry of the checks page says of the board, by the table's "board".
BOARD_WORDS = {JUDGED_ON_BOARD: "judged by the runner too, by the same rule",
               FIGURE_ON_BOARD: "a figure, not judged without a budget (`--fill-ms`)",
               "": "no board run has it"}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def sources(pattern):
    return {path: read(path) for path in glob.glob(os.path.join(REPO, pattern), recursive=True)}


class TheBoardsJudge(unittest.TestCase):
    def test_it_judges_every_check_the_table_gives_the_board_and_no_other(self):
        named = {ident for text in sources("runner/*.cpp").values()
                 for ident in re.findall(r'CheckNumber\("([^"]+)"\)', text)}
        # Every check of a stage's findings is judged from the table itself
        # (JudgeExerciser), and every check it leaves to the emulator said so.
        judged = named | {c.id for c in TABLE.checks if c.stage or c.emulator_only}
        self.assertEqual(judged, {c.id for c in TABLE.checks if c.board})

    def test_the_stick_leaves_to_the_emulator_what_the_table_does(self):
        self.assertEqual({checks.IDS[name]: why for name, why in stick.EMULATOR_ONLY.items()},
                         {c.id: c.board for c in TABLE.checks if c.emulator_only})


class TheEmulatorsJudge(unittest.TestCase):
    def test_it_has_a_rule_for_every_check_of_the_table(self):
        constant = {value: name for name, value in vars(checks).items()
                    if name.isupper() and isinstance(value, str) and value in checks.IDS}
        harness = "\n".join(sources("harness/**/*.py").values())
        made = {value for value, name in constant.items() if re.search(r"\bCheck\(\s*%s\b" % name, harness)}
        # Every check of a stage's findings is judged from the table itself (exerciser_checks).
        made |= {name for name, _, _ in EXERCISER_CHECKS}
        self.assertEqual([c.id for c in TABLE.checks if c.name not in made], [], "checks no rule makes")


class TheChecksPage(unittest.TestCase):
    def test_each_entry_says_what_the_table_says(self):
        text = read(CHECKS_PAGE)
        for check in TABLE.checks:
            with self.subTest(check.id):
                entry = re.search(r"^### `%s`\n\n(.*?)(?=^#)" % re.escape(check.id), text + "\n#", re.M | re.S)
                self.assertIsNotNone(entry, "no entry")
                self.assertIn("Shown as **%s**, in the group `%s`." % (check.name, check.group), entry.group(1))
                board = BOARD_WORDS.get(check.board, "left to the emulator: %s" % check.board)
                self.assertIn("- On the board: %s.\n" % board, entry.group(1))
                self.assertIn("- UEFI rule: %s.\n" % check.rule, entry.group(1))


class TheTable(unittest.TestCase):
    def test_a_check_without_its_uefi_rule_is_refused(self):
        with open(check_table.SOURCE, "rb") as f:
            data = tomllib.load(f)
        self.assertEqual(check_table.read(data).checks, TABLE.checks)
        for label, rule in {"none": None, "empty": "", "no section": "Blt fills the rectangle",
                            "no service": "UEFI 2.10 12.9.2.3: fills the rectangle",
                            "no rule": "UEFI 2.10 12.9.2.3 (Blt)"}.items():
            with self.subTest(label):
                broken = copy.deepcopy(data)
                if rule is None:
                    del broken["check"][3]["rule"]
                else:
                    broken["check"][3]["rule"] = rule
                with self.assertRaisesRegex(check_table.TableError, "grayramp.solid_gray: (no )?rule"):
                    check_table.read(broken)


class TheRecipes(unittest.TestCase):
    def test_every_file_they_name_is_there(self):
        named = set(re.findall(r"`((?:[\w.-]+/)+[\w.-]*)`", read(RECIPES)))
        # A file that the recipe itself is about to add, or that a build makes, is not there yet.
        missing = [path for path in named if "NAME" not in path and not path.startswith("build/")
                   and path != "verdict/CheckTable.h" and not os.path.exists(os.path.join(REPO, path))]
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
