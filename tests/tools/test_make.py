"""The Makefile's interface, with nothing built or booted: a wrong
architecture stops make before any recipe runs, ARCH means that
architecture only, make run, check, matrix and bench hand their values to
./grayramp unchanged (which refuses a wrong one before anything is
installed or built), and the tables of docs/reference/options.md agree
with `make help` and the Makefile's targets.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPTIONS = os.path.join(REPO, "docs", "reference", "options.md")
sys.path.insert(0, REPO)
from harness import arches  # noqa: E402

# The Makefile's TOOLCHAIN lines must name the table's architectures.
ARCHES = set(arches.ARCHES)
VALID = "(valid: %s)" % " ".join(sorted(ARCHES))

# Variables that would change what make does here: a `make test` above us
# passes its own command line down through MAKEFLAGS.
DROPPED = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "GNUMAKEFLAGS", "ARCH", "BUILD",
           "TEST_ARCHES", "BENCH_ARCHES", "VIEW", "GOP", "BOOT", "ARGS", "JOBS", "KEY", "CERT",
           "SECUREBOOT", "SIGNED", "NAME", "FIRMWARE", "VARS", "DRIVER", "RES", "DEVICE", "MATRIX_JOBS",
           "MATRIX_ONLY", "DISPLAY", "WAYLAND_DISPLAY")
# What the first recipes of every target run: package tools, compilers,
# linkers, Python (./grayramp among others). Their stubs record the call
# and fail.
STUBBED = ("dpkg-query", "apt-get", "clang", "clang++", "lld-link", "python3", "cmake",
           "mformat", "sbsign")


class MakeTestCase(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory(prefix="grayramp-make-")
        self.addCleanup(directory.cleanup)
        self.build = os.path.join(directory.name, "build")  # not created
        self.calls = os.path.join(directory.name, "calls")
        self.stubs = os.path.join(directory.name, "stubs")
        os.mkdir(self.stubs)
        for name in STUBBED:
            self.stub(name)
        self.env = {k: v for k, v in os.environ.items() if k not in DROPPED}
        # No __pycache__ left in the tree by ./grayramp.
        self.env.update(PATH=self.stubs + os.pathsep + os.environ["PATH"], LC_ALL="C",
                        PYTHONDONTWRITEBYTECODE="1")

    def stub(self, name, then="exit 1"):
        """A stand-in for the command name that records its call, then runs then."""
        path = os.path.join(self.stubs, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >> "%s"\n%s\n' % (name, self.calls, then))
        os.chmod(path, 0o755)

    def let_grayramp_run(self):
        """Python installed and working, so that make's packages-python
        passes and ./grayramp runs; every call is still recorded."""
        self.stub("dpkg-query", 'case "$*" in *" python3") echo "install ok installed";; *) exit 1;; esac')
        self.stub("python3", 'exec %s "$@"' % shlex.quote(sys.executable))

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
    """Values make itself checks: the architectures and the goals."""

    CASES = [
        (["ARCH=x86_64"], {}, "ARCH=x86_64 is not an architecture here: use ARCH=x64 " + VALID),
        (["ARCH=IA32"], {}, "ARCH=IA32 is not an architecture here: use ARCH=ia32 " + VALID),
        (["ARCH=ARM64"], {}, "ARCH=ARM64 is not an architecture here: use ARCH=aa64 " + VALID),
        (["ARCH=armhf"], {}, "ARCH=armhf is not an architecture here: use ARCH=arm " + VALID),
        (["ARCH=riscv"], {}, "ARCH=riscv is not an architecture here: use ARCH=riscv64 " + VALID),
        # make check's options, given to make run, are said, not ignored.
        (["run", "FIRMWARE=/tmp/text.fd"], {}, "make run takes no FIRMWARE: make check does"),
        (["run", "DRIVER=a.efi"], {}, "make run takes no DRIVER: make check does"),
        (["run"], {"DEVICE": "bochs-display"}, "make run takes no DEVICE (from the environment): make check does"),
        (["image", "SIGNED=yes"], {}, "SIGNED=yes is unknown: SIGNED=1 signs the stick's images; leave it out "
                                      "for an unsigned stick"),
        (["run", "ARCH=arm64"], {}, "ARCH=arm64 is not an architecture here: use ARCH=aa64 " + VALID),
        (["image", "ARCH=aarch64"], {}, "ARCH=aarch64 is not an architecture here: use ARCH=aa64 " + VALID),
        (["sign", "ARCH=mips"], {}, "ARCH=mips is not an architecture here " + VALID),
        (["bench", "ARCH=x86_64"], {}, "ARCH=x86_64 is not an architecture here: use ARCH=x64 " + VALID),
        (["run"], {"ARCH": "x86_64"},
         "ARCH=x86_64 (from the environment) is not an architecture here: use ARCH=x64 " + VALID),
        (["run", "ARCH="], {}, 'ARCH="" is not one architecture ' + VALID),
        (["ARCH=ia32 x64"], {}, 'ARCH="ia32 x64" is not one architecture ' + VALID),
        (["test", "TEST_ARCHES=ia32 x86_64"], {},
         "x86_64 in TEST_ARCHES is not an architecture here: use x64 " + VALID),
        (["bench", "BENCH_ARCHES=arm64"], {},
         "arm64 in BENCH_ARCHES is not an architecture here: use aa64 " + VALID),
        (["bench", "BENCH_ARCHES="], {}, "BENCH_ARCHES is empty " + VALID),
        (["run", "ARGS=a", "b"], {}, "no target 'b': to pass several arguments, quote them: ARGS=\"a b\""),
        (["run", "b"], {}, "no target 'b': to pass it to GrayRamp, use ARGS=\"b\""),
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


class UnknownVariables(MakeTestCase):
    """A variable on make's command line that is no option of make help is
    a misspelling: make stops before anything runs, naming it (and the
    option meant, where that is plain) and the valid ones."""

    CASES = [
        (["check", "DEVICES=bochs-display", "RESOLUTION=1024x768", "arch=x64"],
         "DEVICES (use DEVICE), RESOLUTION (use RES), arch (use ARCH) are not variables here"),
        (["check", "fill_ms=5"], "fill_ms (use FILL_MS) is not a variable here"),
        (["image", "Img=stick.img"], "Img (use IMG) is not a variable here"),
        (["COLOUR=red"], "COLOUR is not a variable here"),
        (["help", "STRICT=1", "verbose=1"], "verbose is not a variable here"),
    ]

    def help_options(self):
        done = self.make("help")
        return {name.split("=")[0] for rows in help_tables(done.stdout).values() for name, _ in rows
                if re.match(r"[A-Z_]+=", name)}

    def test_each_stops_make_before_any_recipe_runs(self):
        valid = " (valid: %s)" % " ".join(sorted(self.help_options()))
        for arguments, message in self.CASES:
            with self.subTest(arguments=arguments):
                done = self.make(*arguments)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("*** %s%s.  Stop." % (message, valid), done.stderr)
                self.assertEqual(self.called(), "", "ran before stopping")
                self.assertFalse(os.path.exists(self.build), "built before stopping")

    def test_every_option_of_make_help_and_of_make_itself_passes(self):
        options = ["%s=1" % name for name in sorted(self.help_options())]
        done = self.make("-n", "help", "MAKEFLAGS=", "SHELL=/bin/sh", *options)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_the_environment_is_not_looked_at(self):
        done = self.make("-n", "check", env={"DEVICES": "bochs-display", "arch": "x64"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(grayramp_argv(done.stdout)[:3], ["check", "--arch", "ia32"])


class Plans(MakeTestCase):
    """What `make -n` would do: the architectures it links and the commands
    it would run."""

    CASES = [
        # arguments, env, architectures linked, a command it must plan
        ([], {}, ARCHES, None),
        (["ARCH=x64"], {}, {"x64"}, None),
        ([], {"ARCH": "aa64"}, {"aa64"}, None),
        # ./grayramp has make build what it runs, once it has checked the values.
        (["run", "ARCH=aa64"], {}, set(), None),
        (["check"], {}, set(), None),
        (["bench"], {}, set(), None),
        (["test", "ARCH=x64"], {}, ARCHES, '-DGRAYRAMP_FIRMWARE_ARCHES="%s"' % ";".join(sorted(ARCHES))),
        (["test", "TEST_ARCHES=aa64"], {}, {"aa64"}, '-DGRAYRAMP_FIRMWARE_ARCHES="aa64"'),
    ]

    def linked(self, plan):
        """{architecture: set of images} that the plan links."""
        images = {}
        # lld-link's, or on the ELF route tools/elf-to-pe.py's.
        for out in re.findall(r"^(?:lld-link .*/out:|.*tools/elf-to-pe\.py \S+ )(\S+)", plan, re.M):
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
        everything = {"GrayRamp.efi", "GopProbe.efi", "GopExerciser.efi", "StickRunner.efi"} | {
            "fixtures/%s.efi" % f for f in (
                "PartialFill", "LostChannel", "NoDraw", "WrongLevel", "SlowFill", "StrideWrong", "FormatWrong",
                "BaseWrong", "SizeTooSmall", "DeltaIgnored", "SourceOffsetIgnored", "ReadbackWrong",
                "DestinationOffsetIgnored", "OverlapWrong", "FillMisplaced", "InvalidAccepted", "SetModeNoClear",
                "SetModeStale", "ShadowCopy", "Asserts")}
        for arguments in ([], ["ARCH=x64"]):
            with self.subTest(arguments=arguments):
                for arch, images in self.linked(self.make("-n", *arguments).stdout).items():
                    self.assertEqual(images, everything, arch)


def grayramp_argv(plan):
    """The arguments a `make -n` plan hands ./grayramp, as the shell splits
    them; None if it runs no ./grayramp."""
    for line in plan.replace("\\\n", "").splitlines():  # the shell drops a backslash-newline
        words = list(shlex.shlex(line, posix=True, punctuation_chars=True))
        if "./grayramp" in words:
            words = words[words.index("./grayramp") + 1:]
            ends = [i for i, word in enumerate(words) if word in (";", "||", "&&")]
            return words[:ends[0]] if ends else words
    return None


class GrayRamp(MakeTestCase):
    """make run, check, matrix and bench are ./grayramp's commands: make
    hands it each value as given, and it checks them."""

    B = "{build}"
    RUN = ["--arch", "ia32", "--build", B, "--view", "none", "--gop", "vga", "--boot", "", "--args", ""]
    # arguments, env, what ./grayramp is handed: the whole command line, or
    # (after "...") a run of it
    PLANS = [
        (["run", "ARCH=aa64"], {}, ["run", "--arch", "aa64"] + RUN[2:]),
        (["check"], {}, ["check"] + RUN),
        (["run", "ARGS=a 'b c'", "NAME=x y"], {}, ["...", "--args", "a 'b c'", "--name", "x y"]),
        (["run", "VIEW=window"], {"DISPLAY": ":1"}, ["...", "--view", "window"]),
        (["run", "ARCH=x64", "SECUREBOOT=1", "KEY=k.pem", "CERT=c.pem"], {},
         ["...", "--secureboot=1", "--key", "k.pem", "--cert", "c.pem"]),
        (["check", "FIRMWARE=c.fd", "VARS=v.fd", "DRIVER=a.efi,b.efi", "RES=1024x768", "DEVICE=bochs-display"], {},
         ["...", "--firmware", "c.fd", "--vars", "v.fd", "--driver", "a.efi,b.efi", "--res", "1024x768",
          "--device", "bochs-display"]),
        (["matrix"], {}, ["matrix", "--build", B]),
        (["matrix", "MATRIX_JOBS=2", "MATRIX_ONLY=ia32-*"], {},
         ["matrix", "--build", B, "--jobs", "2", "--only", "ia32-*"]),
        (["bench"], {}, ["bench", "--build", B, *sorted(ARCHES)]),
        (["bench", "ARCH=ia32"], {}, ["bench", "--build", B, "ia32"]),
        (["bench", "BENCH_ARCHES=x64 aa64"], {}, ["bench", "--build", B, "x64", "aa64"]),
    ]
    # Values make takes as they come and ./grayramp refuses.
    WRONG = [
        (["run", "GOP=virtio"], {}, ["...", "--gop", "virtio"]),
        (["run", "GOP=vga none"], {}, ["...", "--gop", "vga none"]),
        (["run", "BOOT=pxe"], {}, ["...", "--boot", "pxe"]),
        (["run", "VIEW=vnc"], {}, ["...", "--view", "vnc"]),
        (["run", "VIEW=window"], {}, ["...", "--view", "window"]),  # and no DISPLAY
        (["run", "BOOT=loader", "ARGS=a"], {}, ["...", "--boot", "loader", "--args", "a"]),
        (["run", "SECUREBOOT=1"], {}, ["...", "--secureboot=1"]),  # on ia32
        (["check", "DEVICE=vnc"], {}, ["...", "--device", "vnc"]),
    ]

    def assertHanded(self, plan, command, expected):
        argv = grayramp_argv(plan)
        self.assertIsNotNone(argv, plan)
        expected = [word.format(build=self.build) for word in expected]
        if expected[0] != "...":
            self.assertEqual(argv, expected)
            return
        self.assertEqual(argv[0], command)
        runs = [argv[i:i + len(expected) - 1] for i in range(len(argv))]
        self.assertIn(expected[1:], runs, argv)

    def test_make_hands_each_value_to_grayramp_as_given(self):
        for arguments, env, expected in self.PLANS + self.WRONG:
            with self.subTest(arguments=arguments, env=env):
                done = self.make("-n", *arguments, env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertHanded(done.stdout, arguments[0], expected)
                self.assertEqual(self.called(), "")

    def test_grayramp_refuses_a_wrong_value_before_anything_is_installed_or_built(self):
        self.let_grayramp_run()
        for arguments, env, expected in self.WRONG:
            with self.subTest(arguments=arguments, env=env):
                if os.path.exists(self.calls):
                    os.unlink(self.calls)
                done = self.make(*arguments, env=env)
                # ./grayramp's "no verdict", which make reports as its own 2.
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertRegex(done.stderr, r"(?m)^error: ")
                self.assertRegex(done.stderr, r"\[Makefile:\d+: %s\] Error 2" % arguments[0])
                # Whether Python is installed (packages-python), then ./grayramp.
                calls = self.called().splitlines()
                self.assertEqual(len(calls), 2, calls)
                self.assertRegex(calls[0], r"^dpkg-query .* python3$")
                self.assertTrue(calls[1].startswith("python3 ./grayramp %s " % arguments[0]), calls)
                self.assertFalse(os.path.exists(self.build), "built before refusing")


class Spaces(MakeTestCase):
    """Every path-valued option takes paths with spaces: each reaches its
    command whole, and make image really makes a stick from them."""

    # arguments, then the command ({d}: a directory whose path holds a
    # space) and a run of the arguments make -n has the shell hand it
    PLANS = [
        (["check", "FIRMWARE={d}/CODE one.fd"], "./grayramp", ["--firmware", "{d}/CODE one.fd"]),
        (["check", "VARS={d}/VARS one.fd"], "./grayramp", ["--vars", "{d}/VARS one.fd"]),
        (["check", "DRIVER={d}/My Gop.efi,{d}/b.efi"], "./grayramp", ["--driver", "{d}/My Gop.efi,{d}/b.efi"]),
        (["check", "EXPECT={d}/a one.toml,{d}/b.toml"], "./grayramp",
         ["--expect", "{d}/a one.toml", "--expect", "{d}/b.toml"]),
        (["matrix", "EXPECT={d}/a one.toml"], "./grayramp", ["--expect", "{d}/a one.toml"]),
        (["check", "RECORD={d}/mine one.toml"], "./grayramp", ["--record", "{d}/mine one.toml"]),
        (["run", "ARCH=x64", "SECUREBOOT=1", "KEY={d}/db key.pem", "CERT={d}/db cert.pem"], "./grayramp",
         ["--key", "{d}/db key.pem", "--cert", "{d}/db cert.pem"]),
        (["report", "IMG={d}/stick one.img"], "./grayramp", ["report", "{d}/stick one.img", "--out"]),
        (["sign", "KEY={d}/db key.pem", "CERT={d}/db cert.pem"], "tools/sign",
         ["{d}/db key.pem", "{d}/db cert.pem"]),
    ]

    def setUp(self):
        super().setUp()
        self.dir = os.path.join(os.path.dirname(self.build), "my dir")
        os.mkdir(self.dir)

    def test_make_hands_each_path_whole(self):
        for arguments, command, expected in self.PLANS:
            arguments = [a.format(d=self.dir) for a in arguments]
            expected = [word.format(d=self.dir) for word in expected]
            with self.subTest(arguments=arguments):
                done = self.make("-n", *arguments)
                self.assertEqual(done.returncode, 0, done.stderr)
                argv = next((words[words.index(command):] for words in (
                    shlex.split(line) for line in done.stdout.replace("\\\n", "").splitlines()
                    if command in line) if command in words), None)
                self.assertIsNotNone(argv, done.stdout)
                self.assertIn(expected, [argv[i:i + len(expected)] for i in range(len(argv))], argv)
                self.assertEqual(self.called(), "")

    def test_make_image_makes_a_stick_from_paths_with_spaces(self):
        with open(os.environ.get("GRAYRAMP_IMAGE", os.path.join(REPO, "build", "x64", "GrayRamp.efi")), "rb") as f:
            image = f.read()
        built = [os.path.join(self.build, "x64", name + ".efi")
                 for name in ("StickRunner", "GrayRamp", "GopProbe", "GopExerciser")]
        drivers = [os.path.join(self.dir, "My Gop.efi"), os.path.join(self.dir, "b.efi")]
        os.makedirs(os.path.join(self.build, "x64"))
        for number, path in enumerate(built + drivers):
            with open(path, "wb") as f:
                f.write(image + bytes([number]))  # each its own, to tell them apart on the stick
        listed = os.path.join(self.dir, "a one.toml")
        with open(listed, "w") as f:
            f.write('[[fault]]\nbuild = "any"\ncheck = "gop.debug_log"\nfound = 2026-12-24\nwhy = "x"\n')
        stick = os.path.join(self.dir, "stick one.img")
        # The real tools: no stubs on the PATH.
        done = self.make(*["-o" + path for path in built], "image", "ARCH=x64", "IMG=" + stick,
                         "DRIVER=%s, %s" % tuple(drivers), "EXPECT=" + listed, env={"PATH": os.environ["PATH"]})
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn(stick + ": BOOTX64.EFI and 6 other files", done.stdout)
        volume = stick + "@@1M"
        # A driver's name on the stick has no spaces (tools/make-disk-image).
        for name, path in (("My_Gop.efi", drivers[0]), ("b.efi", drivers[1])):
            with self.subTest(name):
                copied = subprocess.run(["mtype", "-i", volume, "::/GrayRamp/drivers/" + name],
                                        capture_output=True, timeout=60)
                with open(path, "rb") as f:
                    self.assertTrue(copied.stdout == f.read(), "%s is not %s" % (name, path))
        known = subprocess.run(["mtype", "-i", volume, "::/GrayRamp/known.txt"], capture_output=True, text=True,
                               timeout=60).stdout
        self.assertIn("a one.toml, entry 1", known)

    def test_a_build_directory_with_a_space_is_refused_at_once(self):
        for goal in ("all", "clean", "image"):
            with self.subTest(goal):
                done = subprocess.run(["make", "-C", REPO, "--no-print-directory", "BUILD=" + self.dir, goal],
                                      env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn('*** BUILD="%s" holds a space, which make\'s targets cannot: give a build directory '
                              'without one.  Stop.' % self.dir, done.stderr)
                self.assertTrue(os.path.isdir(self.dir), "make clean removed it")
                self.assertEqual(self.called(), "")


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


def page_tables(text):
    """{heading: [(first cell, second cell)]} for each table of a page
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

    def test_the_options_page_tables_are_the_help_tables(self):
        self.assertEqual(set(self.help), {"Targets", "make run options", "make check options", "Other options"})
        with open(OPTIONS) as f:
            page = page_tables(f.read())
        for title, rows in self.help.items():
            with self.subTest(table=title):
                self.assertEqual(page.get(title), rows)

    def test_help_lists_every_target_of_the_makefile(self):
        database = self.make("-pn", "help").stdout
        phony = set(re.search(r"^\.PHONY: (.*)$", database, re.M).group(1).split())
        targets = {name.split()[1] if " " in name else "all" for name, _ in self.help["Targets"]}
        self.assertEqual(targets, {t for t in phony if not t.startswith("packages-")})

    def test_help_names_every_value_make_accepts(self):
        self.let_grayramp_run()  # which names the valid GOP, BOOT and VIEW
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
