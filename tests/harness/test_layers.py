"""The harness's imports go one way: read from the sources (no module is
run), its modules import one another without a circle, at the top of the
module (an import put off into a function is how a circle hides), and
only the commands (harness.cli) import the commands. The repository's
root is the commands' to give: the library takes it as a parameter. The
stick's three jobs stay apart: judging a report reaches no booting, and
reading a stick's disk neither."""

import ast
import os
import unittest

import builders  # noqa: F401: puts the repository on the path
from harness import REPO

HARNESS = os.path.join(REPO, "harness")
# Those that read a source of the checkout they are part of as they are
# imported: the verdict's rules and tables are built from it at import.
READ_AT_IMPORT = {"harness.grayramp", "harness.contract", "harness.check_table"}
# {module: the modules it must not reach, by any chain of imports}.
APART = {
    "harness.stick.judge": {"harness.stick.boot"},
    "harness.stick.disk": {"harness.stick.judge", "harness.stick.boot"},
}


def modules():
    """{module name: its parsed source} for every module of the harness."""
    found = {}
    for directory, _, files in os.walk(HARNESS):
        for name in files:
            if name.endswith(".py"):
                path = os.path.join(directory, name)
                parts = os.path.relpath(path, REPO)[:-3].split(os.sep)
                if parts[-1] == "__init__":
                    parts.pop()
                with open(path) as f:
                    found[".".join(parts)] = ast.parse(f.read(), path)
    return found


def imported(node, known):
    """The harness modules an import statement names."""
    names = []
    if isinstance(node, ast.Import):
        names = [a.name for a in node.names]
    elif isinstance(node, ast.ImportFrom) and node.module:
        # "from harness import session" names a module; "from harness.checks import X" a module's name.
        names = [node.module] + ["%s.%s" % (node.module, a.name) for a in node.names]
    return [n for n in names if n in known]


def graph(found):
    """{module: {the harness modules it imports}}, but the package itself
    (harness/__init__.py holds only REPO)."""
    edges = {}
    for name, tree in found.items():
        targets = set()
        for node in tree.body:
            targets.update(imported(node, found))
        edges[name] = {t for t in targets if t != "harness" and t != name}
    return edges


def repo_uses(tree):
    """The lines of a module that name REPO: imported, read or written."""
    lines = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name) and node.id == "REPO" or isinstance(node, ast.Attribute) and node.attr == "REPO":
            lines.add(node.lineno)
        elif isinstance(node, ast.ImportFrom) and any(a.name == "REPO" for a in node.names):
            lines.add(node.lineno)
    return sorted(lines)


def reached(edges, start):
    """Every module start imports, directly or through others."""
    seen, left = set(), [start]
    while left:
        for target in edges.get(left.pop(), ()):
            if target not in seen:
                seen.add(target)
                left.append(target)
    return seen


def cycle(edges):
    """One circle of imports as a list of modules, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for target in sorted(edges[node]):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path + [target])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(edges):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


class Layers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.found = modules()
        cls.edges = graph(cls.found)

    def test_the_harness_is_read(self):
        # The checks below must have something to hold: the known layers are there.
        for name in ("harness.plan", "harness.session", "harness.families.uefi", "harness.cli.check"):
            self.assertIn(name, self.found)
        self.assertIn("harness.families", self.edges["harness.session"])

    def test_no_circle_of_imports(self):
        self.assertIsNone(cycle(self.edges))

    def test_every_import_of_the_harness_is_at_the_top(self):
        late = []
        for name, tree in self.found.items():
            top = set(map(id, tree.body))
            for node in ast.walk(tree):
                if isinstance(node, (ast.Import, ast.ImportFrom)) and id(node) not in top and \
                        imported(node, self.found):
                    late.append("%s line %d" % (name, node.lineno))
        self.assertEqual(late, [])

    def test_only_the_commands_import_the_commands(self):
        upward = sorted("%s imports %s" % (name, target) for name, targets in self.edges.items()
                        if not name.startswith("harness.cli") for target in targets
                        if target.startswith("harness.cli"))
        self.assertEqual(upward, [])

    def test_the_sticks_jobs_stay_apart(self):
        for name, apart in APART.items():
            with self.subTest(name):
                self.assertIn(name, self.found)
                self.assertEqual(sorted(reached(self.edges, name) & apart), [])

    def test_a_module_reached_through_others_is_found(self):
        edges = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}
        self.assertEqual(reached(edges, "a"), {"a", "b", "c"})
        self.assertEqual(reached(edges, "d"), set())

    def test_only_the_commands_take_the_repository_from_the_package(self):
        library = sorted("%s line %d" % (name, line) for name, tree in self.found.items()
                         if name != "harness" and not name.startswith("harness.cli") and name not in READ_AT_IMPORT
                         for line in repo_uses(tree))
        self.assertEqual(library, [])
        self.assertTrue(repo_uses(self.found["harness.cli.common"]), "the commands are read for REPO too")

    def test_a_use_of_the_repository_is_found(self):
        for source, lines in (("from harness import REPO\n", [1]), ("import harness\nx = harness.REPO\n", [2]),
                              ("def f():\n    return REPO\n", [2]), ("REPO = '/'\n", [1]),
                              ("repo = '/'\nREPORT = 1\n", [])):
            with self.subTest(source):
                self.assertEqual(repo_uses(ast.parse(source)), lines)

    def test_a_circle_is_found(self):
        # The finder itself, on a made-up graph with and without one.
        self.assertEqual(cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}), ["a", "b", "c", "a"])
        self.assertIsNone(cycle({"a": {"b"}, "b": {"c"}, "c": set()}))


if __name__ == "__main__":
    unittest.main()
