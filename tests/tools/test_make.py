"""The Makefile's interface, with nothing built or booted: a wrong option
value stops make before any recipe runs, ARCH means that architecture only,
and README.md's tables agree with `make help` and the Makefile's targets.
"""

import os
import re
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(REPO, "README.md")
ARCHES = {"ia32", "x64", "aa64"}

# Variables that would change what make does here: a `make test` above us
# passes its own command line down through MAKEFLAGS.
DROPPED = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "GNUMAKEFLAGS", "ARCH", "BUILD",
           "TEST_ARCHES", "BENCH_ARCHES", "VIEW", "GOP", "BOOT", "ARGS", "JOBS", "KEY", "CERT",
           "DISPLAY", "WAYLAND_DISPLAY")
# What the first recipes of every target run: package tools, compilers,
# linkers, the run and bench scripts. Their stubs record the call and fail.
STUBBED = ("dpkg-query", "apt-get", "clang", "clang++", "lld-link", "python3", "cmake",
           "mformat", "sbsign")


class MakeTestCase(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory(prefix="grayramp-make-")
        self.addCleanup(directory.cleanup)
        self.build = os.path.join(directory.name, "build")  # not created
        self.calls = os.path.join(directory.name, "calls")
        stubs = os.path.join(directory.name, "stubs")
        os.mkdir(stubs)
        for name in STUBBED:
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 1\n' % (name, self.calls))
            os.chmod(path, 0o755)
        self.env = {k: v for k, v in os.environ.items() if k not in DROPPED}
        self.env.update(PATH=stubs + os.pathsep + os.environ["PATH"], LC_ALL="C")

    def make(self, *arguments, env=None):
        return subprocess.run(["make", "-C", REPO, "--no-print-directory", "BUILD=" + self.build]
                              + list(arguments),
                              env=dict(self.env, **(env or {})), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def called(self):
        if not os.path.exists(self.calls):
            return ""
        with open(self.calls) as f:
            return f.read()


class WrongValues(MakeTestCase):
    CASES = [
        (["ARCH=x86_64"], {}, "ARCH=x86_64 is not an architecture here: use ARCH=x64 (valid: ia32 x64 aa64)"),
        (["ARCH=IA32"], {}, "ARCH=IA32 is not an architecture here: use ARCH=ia32 (valid: ia32 x64 aa64)"),
        (["run", "ARCH=arm64"], {}, "ARCH=arm64 is not an architecture here: use ARCH=aa64 (valid: ia32 x64 aa64)"),
        (["image", "ARCH=aarch64"], {},
         "ARCH=aarch64 is not an architecture here: use ARCH=aa64 (valid: ia32 x64 aa64)"),
        (["sign", "ARCH=mips"], {}, "ARCH=mips is not an architecture here (valid: ia32 x64 aa64)"),
        (["bench", "ARCH=x86_64"], {},
         "ARCH=x86_64 is not an architecture here: use ARCH=x64 (valid: ia32 x64 aa64)"),
        (["run"], {"ARCH": "x86_64"},
         "ARCH=x86_64 (from the environment) is not an architecture here: use ARCH=x64 (valid: ia32 x64 aa64)"),
        (["run", "ARCH="], {}, 'ARCH="" is not one architecture (valid: ia32 x64 aa64)'),
        (["ARCH=ia32 x64"], {}, 'ARCH="ia32 x64" is not one architecture (valid: ia32 x64 aa64)'),
        (["test", "TEST_ARCHES=ia32 x86_64"], {},
         "x86_64 in TEST_ARCHES is not an architecture here: use x64 (valid: ia32 x64 aa64)"),
        (["bench", "BENCH_ARCHES=arm64"], {},
         "arm64 in BENCH_ARCHES is not an architecture here: use aa64 (valid: ia32 x64 aa64)"),
        (["bench", "BENCH_ARCHES="], {}, "BENCH_ARCHES is empty (valid: ia32 x64 aa64)"),
        (["run", "GOP=virtio"], {}, "GOP=virtio is unknown (valid: vga none)"),
        (["run", "GOP=vga none"], {}, "GOP=vga none is unknown (valid: vga none)"),
        (["run", "BOOT=pxe"], {}, "BOOT=pxe is unknown (valid: shell loader)"),
        (["run", "VIEW=vnc"], {}, "VIEW=vnc is unknown (valid: none window)"),
        (["run", "VIEW=window"], {},
         "VIEW=window needs a desktop session, and neither DISPLAY nor WAYLAND_DISPLAY is set: use VIEW=none"),
        (["run", "ARGS=a", "b"], {}, "no target 'b': to pass several arguments, quote them: ARGS=\"a b\""),
        (["run", "b"], {}, "no target 'b': to pass it to GrayRamp, use ARGS=\"b\""),
        (["run", "BOOT=loader", "ARGS=a"], {},
         "BOOT=loader takes no ARGS: the boot manager passes no arguments (drop ARGS or use BOOT=shell)"),
    ]

    def test_each_stops_make_before_any_recipe_runs(self):
        for arguments, env, message in self.CASES:
            with self.subTest(arguments=arguments, env=env):
                done = self.make(*arguments, env=env)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("*** %s.  Stop." % message, done.stderr)
                self.assertEqual(self.called(), "", "ran before stopping")
                self.assertFalse(os.path.exists(self.build), "built before stopping")

    def test_the_stubs_see_a_target_that_gets_going(self):
        # What the cases above rely on: past the checks, the very first
        # recipe reaches a stub.
        done = self.make("run", "ARCH=x64", "GOP=none")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("dpkg-query", self.called())

    def test_clean_and_help_ignore_stale_values(self):
        os.makedirs(os.path.join(self.build, "x64"))
        stale = ["ARCH=x86_64", "GOP=virtio", "BOOT=pxe", "VIEW=window", "TEST_ARCHES=arm64", "BENCH_ARCHES="]
        done = self.make("clean", *stale)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists(self.build))
        done = self.make("help", *stale)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Targets:", done.stdout)


class Plans(MakeTestCase):
    """What `make -n` would do: the architectures it links and the commands
    it would run."""

    CASES = [
        # arguments, env, architectures linked, a command it must plan
        ([], {}, ARCHES, None),
        (["ARCH=x64"], {}, {"x64"}, None),
        ([], {"ARCH": "aa64"}, {"aa64"}, None),
        (["run", "ARCH=aa64"], {}, {"aa64"}, "python3 tools/run.py --arch aa64"),
        (["run", "ARGS=a b"], {}, {"ia32"}, "--args 'a b'"),
        (["run", "VIEW=window"], {"DISPLAY": ":1"}, {"ia32"}, "--view window"),
        (["bench"], {}, ARCHES, "python3 tools/bench.py --build {build} ia32 x64 aa64\n"),
        (["bench", "ARCH=ia32"], {}, {"ia32"}, "python3 tools/bench.py --build {build} ia32\n"),
        (["bench", "BENCH_ARCHES=x64 aa64"], {}, {"x64", "aa64"},
         "python3 tools/bench.py --build {build} x64 aa64\n"),
        (["test", "ARCH=x64"], {}, ARCHES, '-DGRAYRAMP_FIRMWARE_ARCHES="ia32;x64;aa64"'),
        (["test", "TEST_ARCHES=aa64"], {}, {"aa64"}, '-DGRAYRAMP_FIRMWARE_ARCHES="aa64"'),
    ]

    def linked(self, plan):
        """{architecture: set of images} that the plan links."""
        images = {}
        for out in re.findall(r"^lld-link .*/out:(\S+)", plan, re.M):
            arch, image = os.path.relpath(out, self.build).split(os.sep, 1)
            images.setdefault(arch, set()).add(image)
        return images

    def test_each_plans_its_architectures_only(self):
        for arguments, env, arches, command in self.CASES:
            with self.subTest(arguments=arguments, env=env):
                done = self.make("-n", *arguments, env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(set(self.linked(done.stdout)), arches)
                if command:
                    self.assertIn(command.format(build=self.build), done.stdout)
                self.assertEqual(self.called(), "")

    def test_make_builds_everything_for_its_architecture(self):
        everything = {"GrayRamp.efi", "GopProbe.efi"} | {
            "fixtures/%s.efi" % f for f in ("PartialFill", "LostChannel", "NoDraw", "WrongLevel", "SlowFill")}
        for arguments in ([], ["ARCH=x64"]):
            with self.subTest(arguments=arguments):
                for arch, images in self.linked(self.make("-n", *arguments).stdout).items():
                    self.assertEqual(images, everything, arch)


def help_tables(text):
    """{section title: [(name, description)]} from `make help`: a title line
    ends in a colon, a row is indented two spaces with its description two or
    more spaces after the name, and deeper indented lines continue it."""
    tables, rows = {}, None
    for line in text.splitlines():
        if re.match(r"\S.*:$", line):
            rows = tables.setdefault(line[:-1], [])
        elif rows is not None and re.match(r"  \S", line):
            name, description = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            rows.append([name, description])
        elif rows is not None and line.startswith("    "):
            rows[-1][1] += " " + line.strip()
    return {title: [tuple(row) for row in rows] for title, rows in tables.items()}


def readme_tables(text):
    """{heading: [(first cell, second cell)]} for each table in README.md
    under its heading, backticks dropped."""
    tables, heading = {}, None
    plain = lambda cell: " ".join(cell.replace("`", "").split())
    for line in text.splitlines():
        if line.startswith("#"):
            heading = plain(line.lstrip("#"))
        elif line.startswith("|") and heading is not None and not re.match(r"\|[-|]+\|$", line):
            cells = [plain(cell) for cell in line.strip("|").split(" | ")]
            tables.setdefault(heading, []).append(tuple(cells))
    return {heading: rows[1:] for heading, rows in tables.items()}  # without the header row


class Help(MakeTestCase):
    def setUp(self):
        super().setUp()
        done = self.make("help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.help = help_tables(done.stdout)

    def test_readme_tables_are_the_help_tables(self):
        self.assertEqual(set(self.help), {"Targets", "make run options", "make check options", "Other options"})
        with open(README) as f:
            readme = readme_tables(f.read())
        for title, rows in self.help.items():
            with self.subTest(table=title):
                self.assertEqual(readme.get(title), rows)

    def test_help_lists_every_target_of_the_makefile(self):
        database = self.make("-pn", "help").stdout
        phony = set(re.search(r"^\.PHONY: (.*)$", database, re.M).group(1).split())
        targets = {name.split()[1] if " " in name else "all" for name, _ in self.help["Targets"]}
        self.assertEqual(targets, {t for t in phony if not t.startswith("packages-")})

    def test_help_names_every_value_make_accepts(self):
        for option in ("ARCH", "GOP", "BOOT", "VIEW"):
            with self.subTest(option=option):
                stderr = self.make("run", option + "=bogus").stderr
                valid = re.search(r"\(valid: ([^)]*)\)", stderr).group(1).split()
                said = " ".join(name + " " + description for rows in self.help.values()
                                for name, description in rows if name.startswith(option + "="))
                for value in valid:
                    self.assertRegex(said, r"\b%s\b" % re.escape(value))


if __name__ == "__main__":
    unittest.main()
