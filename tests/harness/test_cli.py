"""./grayramp's subcommands, called in-process as main(argv, tools) with
stand-ins for the session, the package manager, make and the signer that
record what they were given: option errors, exit statuses, reports and
output paths. Nothing here boots QEMU, runs make or installs a package."""

import contextlib
import hashlib
import fcntl
import io
import json
import os
import shutil
import signal
import struct
import tempfile
import unittest
from unittest import mock
import xml.etree.ElementTree as ElementTree

from builders import H, W, exercise_text, failure_line_run, good_run, stage_runs, stick_report, sweep  # first: puts the repository on the path
import harness.arches
import harness.cli
import harness.families.uefi
import harness.matrix
import harness.outdir
import harness.outputs
import harness.session
from harness import contract
from harness.arches import ARCHES, TEST_CERT, TEST_KEY
from harness.checks import EXIT_STATUS, GOP_FOUND, LEVELS_RISE, NAMES
from harness.cli.common import Tools
from harness.errors import FirmwareError, Interrupted, NoVerdict
from harness.exerciser import parse_exercise
from harness.session import Display, Session

# What each command says it writes, so what an earlier run left of it.
LOGS = ("serial.log", "serial.raw.log", "qemu.cmdline", "qemu.stderr")
CHECK_OUTPUTS = harness.outputs.FILES + ("ramp.svg", "frames.png") + LOGS
RUN_OUTPUTS = ("final.png", "ramp.svg") + LOGS

# The exerciser's stages that take no words, each started with none, in the contract's order.
PLAIN_STAGES = tuple((stage.name,) for stage in contract.STAGES if stage.words != "modes")


def falling():
    """A sweep whose level drops once, half-way."""
    return good_run(samples=sweep(list(range(0, 160, 8)) + [64] + list(range(168, 255, 8))))


def raising(error):
    def effect(*_):
        raise error
    return effect


def interrupt_with_sigterm(*_):
    signal.raise_signal(signal.SIGTERM)  # as `kill` or the matrix sends it


class World:
    """Stand-ins for what a command reaches: each records its arguments;
    `effects` maps a tool's name to what it does first (e.g. raise). The
    session returns a Session of `runs` (a list, or plan -> list), or
    what `session(plan)` returns when that is given."""

    REFUSED = ("failed to load", "Access Denied", 'BdsDxe: failed to load Boot0001 "UEFI Misc Device" from '
               'PciRoot(0x0)/Pci(0x10,0x0): Access Denied')

    def __init__(self, runs=(), effects=None, environ=None, session=None, stick=None, shipped=(), witness=REFUSED):
        self.calls = []
        self.witness = witness
        self.runs, self.effects, self.make_session = runs, effects or {}, session
        self.environ = dict(environ or {})
        self.stick_report = stick or stick_report()
        self.tools = Tools(session=self.session, ensure=lambda packages: self.call("ensure", packages),
                           build=lambda *args: self.call("build", *args),
                           sign=lambda *args: self.call("sign", *args), environ=self.environ,
                           stick=lambda *args: self.call("stick", *args) or self.stick_report,
                           # Synthetic runs on the real firmware's path: no list of Debian's applies.
                           shipped=shipped)

    def call(self, name, *args):
        self.calls.append((name,) + args)
        if name in self.effects:
            self.effects[name](*args)

    def session(self, plan):
        self.call("session", plan)
        if self.make_session:
            return self.make_session(plan)
        runs = self.runs(plan) if callable(self.runs) else self.runs
        # As the real session: the probe's report whenever the plan runs it,
        # finding Graphics Output where the run did not take the failure path.
        found = bool(runs) and runs[0].console == ""
        probe = {"instances": int(found), "resolution": [W, H] if found else []} if plan.probe else None
        stages = [a[0] for a in plan.stages]
        return Session(list(runs), "tcg", "as the test says", probe=probe,
                       exercise=parse_exercise(exercise_text(stages)) if plan.exerciser else None,
                       stages=stage_runs(plan.stages) if plan.exerciser else [],
                       # An enforcing firmware refuses the unsigned copy offered first.
                       witness=self.witness if plan.witness else None)

    def given(self, name):
        return [call[1:] for call in self.calls if call[0] == name]

    @property
    def plans(self):
        return [args[0] for args in self.given("session")]


def invoke(argv, world):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = harness.cli.main(argv, world.tools)
    return status, out.getvalue(), err.getvalue()


def held(directory):
    """Whether some run holds directory's lock (harness.outdir.claim)."""
    with open(os.path.join(directory, ".lock"), "w") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        return False


def leave(directory, names):
    os.makedirs(directory)
    for name in names:
        with open(os.path.join(directory, name), "w") as f:
            f.write("from an earlier run")


def read_png(path):
    """(width, height, RGB rows) of a PNG that harness.pictures wrote."""
    with open(path, "rb") as f:
        width, height, pixels = harness.matrix.read_png(f.read())
    return width, height, [pixels[y * width * 3:(y + 1) * width * 3] for y in range(height)]


def read_report(directory):
    with open(os.path.join(directory, "report.json")) as f:
        report = json.load(f)
    suite = ElementTree.parse(os.path.join(directory, "junit.xml")).getroot()
    return report, suite


def failing(report, suite):
    """The failing checks' names, as report.json and as junit.xml (by their
    ids) have them."""
    return ({c["name"] for c in report["checks"] if not c["pass"]},
            {NAMES[case.get("name")] for case in suite if case.find("failure") is not None})


class Scratch(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="grayramp-test-cli-")
        self.addCleanup(scratch.cleanup)
        self.tmp = scratch.name
        self.image = os.path.join(self.tmp, "images", "GrayRamp.efi")

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


class OptionErrors(Scratch):
    def test_a_wrong_command_line_is_one_error_line_and_nothing_done(self):
        no_desktop = {"HOME": "/root"}
        cases = {
            "unknown command": (["chek"], {}, "'chek' is no grayramp command (valid: run, check, matrix, bench, report)"),
            "unknown option": (["check", "--frobnicate"], {}, "unrecognized arguments: --frobnicate"),
            "option without its value": (["check", "--arch"], {}, "--arch: expected one argument"),
            "bad --arch (check)": (["check", "--arch", "x86"], {}, "--arch x86 is not an architecture here"),
            "bad --arch (run)": (["run", "--arch", "amd64"], {}, "--arch amd64 is not an architecture here"),
            "bad --gop": (["check", "--gop", "vesa"], {}, "--gop vesa is unknown (valid: vga none)"),
            "bad --boot": (["run", "--boot", "pxe"], {}, "--boot pxe is unknown (valid: shell loader)"),
            "bad --view": (["check", "--view", "sdl"], {}, "--view sdl is unknown (valid: none window)"),
            "modes under Secure Boot": (["check", "--arch", "x64", "--secureboot", "--modes", "all"], {},
                                        "with no Shell to start the exerciser: drop --modes (MODES=)"),
            "instances under Secure Boot": (["check", "--arch", "x64", "--secureboot", "--instances", "all"], {},
                                            "drop --instances all (INSTANCES=all)"),
            "modes with no display": (["check", "--gop", "none", "--modes", "all"], {},
                                      "attaches no display for the exerciser to exercise: drop --modes (MODES=)"),
            "window without a desktop (check)": (["check", "--view", "window"], no_desktop,
                                                 "neither DISPLAY nor WAYLAND_DISPLAY is set"),
            "window without a desktop (run)": (["run", "--view", "window"], no_desktop,
                                               "neither DISPLAY nor WAYLAND_DISPLAY is set"),
            "badly quoted --args": (["check", "--args", "'one two"], {}, "--args (ARGS) is not shell-quoted right"),
            "loader with --args (check)": (["check", "--boot", "loader", "--args", "x"], {},
                                           "--boot loader (BOOT=loader) takes no --args"),
            "loader with --args (run)": (["run", "--boot", "loader", "--args", "x"], {},
                                         "--boot loader (BOOT=loader) takes no --args"),
            "loader with --driver": (["check", "--boot", "loader", "--driver", "d.efi"], {},
                                     "--boot loader (BOOT=loader) loads no --driver"),
            "unknown --device": (["check", "--device", "vga"], {}, "--device vga is not a display device here"),
            "--res not WxH": (["check", "--res", "1024"], {}, "--res must be WIDTHxHEIGHT"),
            "--res of nothing": (["check", "--res", "0x768"], {}, "--res must be WIDTHxHEIGHT"),
            "--res not numbers": (["check", "--res", "bigxsmall"], {}, "--res must be WIDTHxHEIGHT"),
            "--res on aa64's ramfb": (["check", "--arch", "aa64", "--res", "800x600"], {},
                                      "--res (RES=) cannot be asked of ramfb"),
            "--res on cirrus-vga": (["check", "--device", "cirrus-vga", "--res", "800x600"], {},
                                    "cannot be asked of cirrus-vga"),
            "--secureboot 2": (["run", "--arch", "x64", "--secureboot", "2"], {},
                               "--secureboot (SECUREBOOT=) takes 1 or no value (on) or 0 (off), not '2'"),
            "--secureboot from the Shell (run)": (["run", "--arch", "x64", "--secureboot", "--boot", "shell"], {},
                                                  "starts the image from the boot manager: drop --boot shell"),
            "--secureboot from the Shell (check)": (["check", "--arch", "x64", "--secureboot=1", "--boot", "shell"],
                                                    {}, "starts the image from the boot manager: drop --boot shell"),
            "a --name that climbs out (check)": (["check", "--name", "../../../../esc2"], {},
                                                 "--name (NAME=) '../../../../esc2' is not one name: use letters, "
                                                 "digits, '.', '_', '-' and '+', not starting with '.' or '-'"),
            "a --name that climbs out (run)": (["run", "--name", "../escape"], {}, "'../escape' is not one name"),
            "a --name of two directories": (["check", "--name", "a/b"], {}, "'a/b' is not one name"),
            "a hidden --name": (["run", "--name", ".hidden"], {}, "'.hidden' is not one name"),
            "a --name like an option": (["check", "--name=-x"], {}, "'-x' is not one name"),
            "a --name with a space": (["check", "--name", "my run"], {}, "'my run' is not one name"),
            "a --driver that is a directory": (["check", "--driver", "one.efi,."], {},
                                               "is a directory: a driver is an .efi file"),
            "--secureboot on ia32": (["run", "--secureboot"], {}, "--secureboot (SECUREBOOT=1) needs --arch x64"),
            "--key without --cert": (["run", "--arch", "x64", "--secureboot", "--key", "k.key"], {},
                                     "give both --key and --cert"),
            "--secureboot with --args": (["run", "--arch", "x64", "--secureboot", "--args", "x"], {},
                                         "passes no arguments"),
            "--secureboot on ia32 (check)": (["check", "--secureboot"], {},
                                             "--secureboot (SECUREBOOT=1) with Debian's firmware needs --arch x64"),
            "--secureboot with --driver": (["check", "--arch", "x64", "--secureboot", "--driver", "d.efi"], {},
                                           "loads no --driver"),
            "--secureboot, own firmware, no store": (
                ["check", "--arch", "x64", "--secureboot", "--firmware", "/usr/share/OVMF/OVMF_CODE_4M.ms.fd"],
                {}, "needs the store that enrolls your key and that key"),
            "--key without --secureboot": (["check", "--key", "k.key", "--cert", "k.pem"], {},
                                           "sign for --secureboot (SECUREBOOT=1): give that too"),
            "--device with --gop none": (["check", "--gop", "none", "--device", "bochs-display"], {},
                                         "--gop none (GOP=none) attaches no display, so --device"),
            "--res with --gop none": (["check", "--gop", "none", "--res", "800x600"], {},
                                      "--gop none (GOP=none) attaches no display, so --res"),
            "--fill-ms of nothing": (["check", "--fill-ms", "0"], {}, "--fill-ms (FILL_MS=) is a budget"),
            "bad --smm": (["check", "--smm", "maybe"], {}, "--smm maybe is unknown (valid: auto yes no)"),
            "--smm without --firmware": (["check", "--smm", "no"], {}, "--smm (SMM=) is for a firmware build of one's own"),
            "--fill-ms word": (["check", "--fill-ms", "fast"], {}, "invalid float value: 'fast'"),
            "bench of nothing": (["bench"], {}, "the following arguments are required: ARCH"),
            # An argument, not --arch: the line starts with it.
            "bench of no arch": (["bench", "ia32", "x86"], {},
                                 "error: x86 is not an architecture here (valid: %s)" % " ".join(ARCHES)),
            "bench of no runs": (["bench", "--runs", "0", "ia32"], {}, "--runs takes a whole number of at least 1"),
            "bench --runs word": (["bench", "--runs", "five", "ia32"], {}, "invalid int value: 'five'"),
            "matrix of no jobs": (["matrix", "--jobs", "0"], {}, "--jobs takes a whole number of at least 1"),
            "matrix --only nothing": (["matrix", "--only", "sparc-*"], {}, "no combination matches --only sparc-*"),
            "matrix with no such list": (["matrix", "--expect", "no-such-list.toml"], {},
                                         "--expect (EXPECT=) no-such-list.toml: no such file"),
        }
        lists = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, lists)
        for name, text in (("vga.toml", '[[fault]]\nbuild = "any"\ndevice = ["vga"]\ncheck = "gop.debug_log"\n'
                                         'found = 2026-12-24\nwhy = "x"\n'), ("broken.toml", "[[fault]\n")):
            with open(os.path.join(lists, name), "w") as f:
                f.write(text)
        cases.update({
            "a device of no such name in a list": (["check", "--expect", os.path.join(lists, "vga.toml")], {},
                                                   "vga.toml, entry 1: device 'vga' is none the harness knows"),
            "--record onto a list that does not read": (
                ["check", "--record", os.path.join(lists, "broken.toml")], {},
                "broken.toml: the list already there cannot be read, so it would be lost"),
            "--record into a directory": (["check", "--record", lists], {}, "give a file in an existing directory"),
            "--record (report) onto a list that does not read": (
                ["report", "build/GrayRamp.img", "--record", os.path.join(lists, "broken.toml")], {},
                "the list already there cannot be read"),
        })
        for label, (argv, environ, message) in cases.items():
            with self.subTest(label):
                world = World(runs=[good_run()], environ=environ)
                where = ["--build", self.path(label)] if argv[0] in ("check", "run", "matrix", "bench") else []
                status, out, err = invoke(argv + where, world)
                self.assertEqual(status, 2, err)
                lines = err.strip().splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("error: "), err)
                self.assertIn(message, lines[0])
                self.assertEqual(world.calls, [])
                self.assertFalse(os.path.exists(self.path(label)), "an output directory was made")

    def test_help(self):
        for argv in (["--help"], ["help"], ["check", "--help"], ["run", "-h"], ["matrix", "--help"],
                     ["bench", "--help"], ["report", "--help"]):
            with self.subTest(argv):
                world = World()
                status, out, err = invoke(argv, world)
                self.assertEqual(status, 0, err)
                self.assertIn("usage: grayramp", out)
                self.assertEqual(world.calls, [])
                words = " ".join(out.split())  # as argparse wrapped it
                if argv[0] in ("check", "matrix", "report"):
                    for status in ("Exit status", " 0 ", " 1 ", " 2 ", "130 interrupted"):
                        self.assertIn(status, words)
                if argv[0] == "check":
                    self.assertIn("a QEMU -device name: " + ", ".join(harness.arches.DEVICES), words)
        self.assertEqual(invoke([], World())[0], 2, "no command at all is a usage error")


class Check(Scratch):
    def check(self, argv, world, out=None, image=True):
        out = out or self.path("out")
        given = ["--image", self.image] if image else ["--build", self.path("build")]
        status, stdout, stderr = invoke(["check", "--out", out] + given + argv, world)
        return status, stdout, stderr, out

    def test_verdict_and_exit_status(self):
        cases = {
            "a good sweep": (good_run(), [], 0, "pass", set()),
            "the failure line with no display": (failure_line_run(), ["--gop", "none"], 0, "pass", set()),
            "a level falls": (falling(), [], 1, "fail", {LEVELS_RISE}),
            # As U-Boot shows it: the screen looked at, nothing drawn on it.
            "the failure line with a display": (good_run(samples=[], after=good_run().before, duration=0.02,
                                                         console=failure_line_run().console), [], 1, "fail",
                                                {GOP_FOUND}),
            "an error status": (good_run(status="0x80000007"), [], 1, "fail", {EXIT_STATUS}),
        }
        fills = {"a good sweep", "a level falls", "an error status"}  # only these have a cost per fill
        for label, (run, argv, status, verdict, broken) in cases.items():
            with self.subTest(label):
                got, stdout, stderr, out = self.check(argv, World(runs=[run]), self.path(label))
                self.assertEqual(got, status, stdout + stderr)
                report, suite = read_report(out)
                self.assertEqual(report["verdict"], verdict)
                self.assertEqual(failing(report, suite), (broken, broken))
                self.assertEqual(suite.get("failures"), str(len(broken)))
                self.assertEqual(suite.get("errors"), "0")
                self.assertIn("verdict: %s" % verdict.upper(), stdout)
                self.assertEqual(report["per_fill_ms"] is not None, label in fills, report["per_fill_ms"])

    def test_no_verdict(self):
        missing = self.path("no-such-code.fd")
        not_firmware = self.path("zeros.fd")
        with open(not_firmware, "wb") as f:
            f.write(bytes(64 << 10))
        cases = {
            "QEMU refused the device": ({"session": raising(FirmwareError("QEMU refused it", "qemu-refused"))},
                                        "qemu-refused", True),
            "a driver did not load": ({"session": raising(NoVerdict("driver d.efi failed", "driver"))},
                                      "driver", True),
            "packages missing": ({"ensure": raising(NoVerdict("packages missing", "missing"))},
                                 "missing", False),
            "make failed": ({"build": raising(NoVerdict("make could not build", "missing"))}, "missing", False),
            "no such --firmware": ({}, "firmware-file", False, missing),
            "--firmware not a firmware": ({}, "firmware-file", False, not_firmware),
        }
        for label, (effects, kind, booted, *firmware) in cases.items():
            with self.subTest(label):
                world = World(runs=[good_run()], effects=effects)
                argv = ["--firmware", firmware[0]] if firmware else []
                status, stdout, stderr, out = self.check(argv, world, self.path(label), image=label != "make failed")
                self.assertEqual(status, 2, stdout + stderr)
                report, suite = read_report(out)
                self.assertEqual((report["verdict"], report["error_kind"]), ("error", kind))
                self.assertTrue(report["error"])
                self.assertEqual((suite.get("errors"), suite.get("failures")), ("1", "0"))
                self.assertEqual(bool(world.plans), booted)
                self.assertIn("verdict: ERROR", stdout)

    def test_a_probe_that_left_no_report_is_no_verdict(self):
        world = World(session=lambda plan: Session([good_run()], "tcg", "as the test says", probe=None))
        status, stdout, stderr, out = self.check([], world)
        self.assertEqual(status, 2, stdout + stderr)
        report, _ = read_report(out)
        self.assertEqual((report["verdict"], report["error_kind"]), ("error", "not-judged"))
        self.assertIn("the probe ran but left no complete report", report["error"])

    def test_what_is_asked_reaches_the_plan_and_the_report(self):
        build = self.path("build")
        made = os.path.join(harness.cli.common.REPO, "build", "x64")  # --build's default
        # Built: the image unless --image gives one; the probe and the exerciser whenever the Shell starts them.
        helpers = ("GopProbe.efi", "GopExerciser.efi")
        cases = {
            "aa64's defaults": (
                ["--arch", "aa64", "--build", build], {},
                dict(arch="aa64", image=os.path.join(build, "aa64", "GrayRamp.efi"), boot="shell",
                     displays=(Display("ramfb"),), drivers=(), arguments=(), window=False,
                     probe=os.path.join(build, "aa64", "GopProbe.efi"), log_dir=os.path.join(build, "check", "aa64"),
                     # Every stage; the modes stage sets one other mode and back.
                     stages=PLAIN_STAGES + (("modes", "another"),)),
                dict(display="ramfb (AAVMF drives no VGA)", drivers=[], arguments=[]),
                [(build, ARCHES["aa64"], ("GrayRamp.efi",) + helpers)]),
            "device, mode, drivers, arguments, name": (
                ["--arch", "x64", "--image", "GrayRamp.efi", "--device", "bochs-display", "--res", "800X600",
                 "--driver", "one.efi,drivers/two.efi", "--args", "-v 'two words'", "--out", self.path("o"),
                 "--name", "mine", "--modes", "0, 800X600"], {},
                dict(arch="x64", image=os.path.abspath("GrayRamp.efi"), boot="shell",
                     # The modes asked in place of the default word.
                     stages=PLAIN_STAGES + (("modes", "0", "800x600"),),
                     displays=(Display("bochs-display", (800, 600)),),
                     drivers=(os.path.abspath("one.efi"), os.path.abspath("drivers/two.efi")),
                     arguments=("-v", "two words"), log_dir=self.path("o-mine"),
                     # make's, not beside --image
                     probe=os.path.join(made, "GopProbe.efi"), exerciser=os.path.join(made, "GopExerciser.efi")),
                dict(display="bochs-display", drivers=[os.path.abspath("one.efi"),
                                                        os.path.abspath("drivers/two.efi")],
                     arguments=["-v", "two words"]),
                [(os.path.dirname(made), ARCHES["x64"], helpers)]),
            "from the boot manager, in a window": (
                ["--image", self.image, "--boot", "loader", "--view", "window", "--build", build, "--name", "w"],
                {"WAYLAND_DISPLAY": "wayland-0"},
                dict(arch="ia32", image=self.image, boot="loader", displays=(Display("VGA"),), probe=None,
                     window=True, log_dir=os.path.join(build, "check", "ia32-w")),
                dict(display="VGA", boot="loader"), []),
            "no display": (
                ["--image", self.image, "--gop", "none", "--out", self.path("none"), "--build", build], {},
                dict(displays=(), log_dir=self.path("none"), probe=os.path.join(build, "ia32", "GopProbe.efi"),
                     exerciser=None), dict(display="none"),
                [(build, ARCHES["ia32"], helpers)]),
            "a name of every kind of letter it may have": (
                ["--image", self.image, "--out", self.path("o"), "--name", "v1.2_rc+3-b"], {},
                dict(log_dir=self.path("o-v1.2_rc+3-b")), {}, [(os.path.dirname(made), ARCHES["ia32"], helpers)]),
        }
        for label, (argv, environ, plan_has, report_has, built) in cases.items():
            with self.subTest(label):
                world = World(runs=[good_run()], environ=environ)
                status, stdout, stderr = invoke(["check"] + argv, world)
                self.assertIn(status, (0, 1), stdout + stderr)
                [plan] = world.plans
                for name, value in plan_has.items():
                    got = plan.arch.name if name == "arch" else getattr(plan, name)
                    self.assertEqual(got, value, name)
                report, _ = read_report(plan.log_dir)
                for name, value in dict(report_has, arch=plan.arch.name, boot=plan.boot).items():
                    self.assertEqual(report[name], value, name)
                [packages] = world.given("ensure")
                self.assertEqual("qemu-system-gui" in packages[0], plan.window)
                self.assertIs(plan.arch, ARCHES[plan.arch.name])
                self.assertEqual(world.given("build"), built)

    def test_firmware_given_by_path(self):
        own = self.path("OWN_CODE.fd")
        with open(own, "wb") as f:  # one firmware volume header, as a flash image starts
            f.write(bytes(40) + b"_FVH" + bytes((2 << 20) - 44))
        table = ARCHES["x64"].default_firmware
        cases = {
            "one of the table's": (table.code, dict(code=table.code, vars=table.vars, own=False)),
            "a build of one's own": (own, dict(code=own, vars="", own=True, label="OWN_CODE.fd")),
        }
        for label, (path, firmware_has) in cases.items():
            with self.subTest(label):
                world = World(runs=[good_run()])
                status, stdout, stderr, out = self.check(["--arch", "x64", "--firmware", path], world,
                                                          self.path(label))
                self.assertEqual(status, 0, stdout + stderr)
                [plan] = world.plans
                for name, value in firmware_has.items():
                    self.assertEqual(getattr(plan.firmware, name), value, name)
                self.assertEqual(read_report(out)[0]["firmware"], path)

    def test_outputs_of_an_earlier_run_are_cleared(self):
        out = self.path("out")
        leave(out, CHECK_OUTPUTS)
        status, stdout, stderr, _ = self.check(["--gop", "none"], World(runs=[failure_line_run()]), out)
        self.assertEqual(status, 0, stdout + stderr)
        # The stand-in session wrote no log, and with no display there are no pictures.
        self.assertEqual(sorted(os.listdir(out)), sorted((".lock",) + harness.outputs.FILES))
        self.assertEqual(read_report(out)[0]["verdict"], "pass")

    def test_pictures_of_a_sweep(self):
        status, stdout, stderr, out = self.check([], World(runs=[good_run()]))
        self.assertEqual(status, 0, stdout + stderr)
        with open(os.path.join(out, "ramp.svg")) as f:
            self.assertIn("<polyline", f.read())
        self.assertIn("ramp.svg", stdout)


class Records(Scratch):
    """What a CI system reads: a junit suite named for the run, with its
    properties, and a report.json saying what judged what, and when."""

    def test_suites_carry_the_runs_identity(self):
        runs = {
            "plain": ["--arch", "x64"],
            "device and mode": ["--arch", "x64", "--device", "bochs-display", "--res", "800x600"],
            "driver": ["--arch", "x64", "--driver", "LostChannel.efi"],
            "name": ["--arch", "x64", "--name", "nightly"],
            "other firmware": ["--arch", "x64", "--firmware", ARCHES["x64"].secure_boot.code],
        }
        names = {}
        for label, argv in runs.items():
            with self.subTest(label):
                world = World(runs=[good_run()])
                status, stdout, stderr = invoke(["check", "--image", self.image, "--out", self.path(label)] + argv,
                                                world)
                out = world.plans[0].log_dir
                report, suite = read_report(out)
                names[label] = suite.get("name")
                self.assertTrue(all(case.get("classname") == names[label] for case in suite.iter("testcase")))
                properties = {p.get("name"): p.get("value") for p in suite.iter("property")}
                self.assertEqual(properties["firmware"], report["firmware"])
                self.assertEqual(properties["firmware_sha256"], report["firmware_sha256"])
                with open(report["firmware"], "rb") as f:
                    self.assertEqual(report["firmware_sha256"], hashlib.sha256(f.read()).hexdigest())
                self.assertEqual(properties["ms_per_fill"], str(report["per_fill_ms"]))
                self.assertTrue(report["tool_version"])
                self.assertRegex(report["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")
                # Nothing was booted here, so no console log to point at.
                self.assertIsNone(report["log"])
        self.assertEqual(len(set(names.values())), len(runs), names)
        self.assertEqual(names["device and mode"], "grayramp.check.x64.OVMF_CODE_4M_fd.bochs-display.800x600")

    def test_own_builds_of_one_file_name_are_apart_in_the_ci_report(self):
        suites = {}
        for kind in ("DEBUG", "RELEASE"):
            code = self.path(kind, "OVMF_CODE.fd")
            os.makedirs(os.path.dirname(code))
            with open(code, "wb") as f:  # a firmware volume header, then the build's own bytes
                f.write(bytes(40) + b"_FVH" + kind.encode() + bytes((2 << 20) - 44 - len(kind)))
            with open(code, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            world = World(runs=[good_run()])
            status, stdout, stderr = invoke(["check", "--image", self.image, "--out", self.path(kind, "out"),
                                             "--arch", "x64", "--firmware", code], world)
            self.assertEqual(status, 0, stdout + stderr)
            suites[kind] = read_report(world.plans[0].log_dir)[1].get("name")
            self.assertEqual(suites[kind], "grayramp.check.x64.OVMF_CODE_fd-%s.VGA" % digest[:8])
            # The heading a person reads tells them apart the same way.
            self.assertIn("GrayRamp check on x64 (OVMF_CODE.fd-%s; VGA display)" % digest[:8], stdout)
        self.assertNotEqual(suites["DEBUG"], suites["RELEASE"])

    def test_a_refused_run_leaves_no_green_report_behind(self):
        for refused in (["--res", "0x0"], ["--device", "nope"], ["--smm", "yes"]):
            with self.subTest(refused):
                out = self.path(refused[1], "out")
                argv = ["check", "--image", self.image, "--out", out]
                status, stdout, stderr = invoke(argv, World(runs=[good_run()]))
                self.assertEqual((status, read_report(out)[0]["verdict"]), (0, "pass"), stdout + stderr)
                status, stdout, stderr = invoke(argv + refused, World(runs=[good_run()]))
                self.assertEqual(status, 2, stdout + stderr)
                [said] = stderr.strip().splitlines()
                report, suite = read_report(out)
                self.assertEqual((report["verdict"], report["error_kind"]), ("error", "usage"))
                self.assertEqual("error: " + report["error"], said)
                self.assertEqual((suite.get("errors"), suite.get("failures")), ("1", "0"))
                with open(os.path.join(out, "results.ktap")) as f:
                    self.assertIn("not ok", f.read())
        # Where no run wrote, a refusal makes no directory.
        status, stdout, stderr = invoke(["check", "--image", self.image, "--out", self.path("none"), "--res", "0x0"],
                                        World(runs=[good_run()]))
        self.assertEqual((status, os.path.exists(self.path("none"))), (2, False))

    def test_a_directory_it_cannot_write_is_one_line(self):
        blocker = self.path("a-file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        world = World(runs=[good_run()])
        status, stdout, stderr = invoke(["check", "--image", self.image, "--out", os.path.join(blocker, "out")],
                                        world)
        self.assertEqual(status, 2, stderr)
        self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
        self.assertIn("cannot write the results to", stderr)
        self.assertEqual(world.calls, [])

    def test_a_directory_in_use_is_said(self):
        out = self.path("busy")
        base, lock = harness.outdir.claim(out)
        self.addCleanup(lock.close)
        world = World(runs=[good_run()])
        status, stdout, stderr = invoke(["check", "--image", self.image, "--out", out], world)
        self.assertEqual(status, 0, stdout + stderr)
        self.assertIn("note: %s is in use by another run; writing to %s-2" % (out, out), stdout)
        self.assertEqual(world.plans[0].log_dir, out + "-2")

    def test_runs_at_once_under_one_name_are_apart_in_the_ci_report_too(self):
        plain = "grayramp.check.ia32.OVMF32_CODE_4M_secboot_fd.VGA"
        for name, held_too, directory, suite in (
                ("dup", False, "o-dup", plain + ".dup"),
                ("dup", True, "o-dup-2", plain + ".dup-2"),
                ("", True, "o-2", plain + ".2")):
            with self.subTest(name=name, held=held_too):
                argv = ["--name", name] if name else []
                first = self.path(name or "plain", "o")
                wanted = "-".join(filter(None, (first, name)))
                if held_too:
                    _, lock = harness.outdir.claim(wanted)  # the first run, still writing
                    self.addCleanup(lock.close)
                status, stdout, stderr = invoke(["check", "--image", self.image, "--out", first] + argv,
                                                World(runs=[good_run()]))
                self.assertEqual(status, 0, stdout + stderr)
                out = os.path.join(os.path.dirname(first), directory)
                report, junit = read_report(out)
                self.assertEqual((junit.get("name"), report["out"]), (suite, out))

    def test_secure_boot_0_is_off(self):
        for command in ("run", "check"):
            with self.subTest(command):
                world = World(runs=[good_run()])
                build = self.path(command)
                status, stdout, stderr = invoke([command, "--arch", "x64", "--secureboot=0", "--image", self.image,
                                                 "--build", build], world)
                self.assertEqual(status, 0, stdout + stderr)
                [plan] = world.plans
                self.assertEqual((plan.firmware, plan.boot, plan.image, plan.log_dir),
                                 (ARCHES["x64"].default_firmware, "shell", self.image,
                                  os.path.join(build, command, "x64")))
                self.assertEqual(world.given("sign"), [])

    def test_secure_boot_runs_beside_the_ordinary_ones(self):
        for command in ("run", "check"):
            with self.subTest(command):
                world = World(runs=[good_run()])
                build = self.path(command)
                status, stdout, stderr = invoke([command, "--arch", "x64", "--secureboot", "--image", self.image,
                                                 "--build", build], world)
                self.assertEqual(status, 0, stdout + stderr)
                self.assertEqual(world.plans[0].log_dir, os.path.join(build, command, "x64-secureboot"))


class Run(Scratch):
    def run_command(self, argv, world, out=None):
        out = out or self.path("out")
        status, stdout, stderr = invoke(["run", "--image", self.image, "--out", out] + argv, world)
        return status, stdout, stderr, out

    def test_exit_status_and_outputs(self):
        cases = {
            "a good sweep": (good_run(), [], 0, "verdict: PASS;", True, True),
            "from the boot manager": (good_run(), ["--boot", "loader"], 0, "verdict: PASS;", True, False),
            "the failure line with no display": (failure_line_run(), ["--gop", "none"], 0, "verdict: PASS;",
                                                 False, False),
            "a level falls": (falling(), [], 1, "verdict: FAIL (%s);" % LEVELS_RISE, True, True),
            "the failure line with a display": (failure_line_run(), [], 1, "verdict: FAIL (%s);" % GOP_FOUND,
                                                True, True),
        }
        for label, (result, argv, status, line, ramp, final) in cases.items():
            with self.subTest(label):
                world = World(runs=[result])
                got, stdout, stderr, out = self.run_command(argv, world, self.path(label))
                self.assertEqual(got, status, stdout + stderr)
                self.assertIn(line, stdout)
                self.assertEqual(os.path.exists(os.path.join(out, "ramp.svg")), ramp)
                [plan] = world.plans
                self.assertEqual((plan.log_dir, plan.final_screen), (out, os.path.join(out, "final.ppm") if final
                                                                     else None))

    def test_final_png_is_the_whole_screen_captioned_beside_white(self):
        def session(plan):
            with open(plan.final_screen, "wb") as f:  # as QEMU's screendump writes it
                f.write(b"P6\n320 240\n255\n" + bytes((254, 254, 254)) * (320 * 240))
            return Session([good_run()], "tcg", "as the test says")
        out = self.path("final")
        status, stdout, stderr, _ = self.run_command([], World(session=session), out)
        self.assertEqual(status, 0, stdout + stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "final.ppm")), "the screendump was left")
        width, height, rows = read_png(os.path.join(out, "final.png"))
        self.assertEqual(width, 320)
        self.assertGreater(height, 240, "no caption under the screen")
        self.assertEqual(rows[0][:6], bytes((254,) * 6), "the screen is not the top of the picture")
        # The swatches: white at the right edge, 254 beside it.
        bottom = rows[height - 1]
        self.assertEqual(bottom[-3:], b"\xff\xff\xff")
        self.assertIn(bytes((254,) * 3 * 20), bottom)

    def test_no_verdict(self):
        cases = {
            "the session failed": {"session": raising(FirmwareError("no Shell\nwithin 240 s", "no-shell"))},
            "packages missing": {"ensure": raising(NoVerdict("packages missing", "missing"))},
        }
        for label, effects in cases.items():
            with self.subTest(label):
                status, stdout, stderr, out = self.run_command([], World(runs=[good_run()], effects=effects),
                                                               self.path(label))
                self.assertEqual(status, 2, stdout + stderr)
                self.assertTrue(stderr.startswith("error: "), stderr)
                self.assertIn("error: no report", stdout)
                self.assertFalse(os.path.exists(os.path.join(out, "ramp.svg")))

    def test_default_paths(self):
        build = self.path("build")
        world = World(runs=[good_run()])
        status, stdout, stderr = invoke(["run", "--arch", "aa64", "--build", build, "--name", "n"], world)
        self.assertEqual(status, 0, stdout + stderr)
        self.assertEqual(world.given("build"), [(build, ARCHES["aa64"], ("GrayRamp.efi",))])
        [plan] = world.plans
        self.assertEqual((plan.image, plan.log_dir, plan.displays),
                         (os.path.join(build, "aa64", "GrayRamp.efi"), os.path.join(build, "run", "aa64-n"),
                          (Display("ramfb"),)))
        self.assertTrue(os.path.exists(os.path.join(build, "run", "aa64-n", "ramp.svg")))

    def test_outputs_of_an_earlier_run_are_cleared(self):
        out = self.path("out")
        leave(out, RUN_OUTPUTS)
        status, stdout, stderr, _ = self.run_command(["--gop", "none"], World(runs=[failure_line_run()]), out)
        self.assertEqual(status, 0, stdout + stderr)
        self.assertEqual(os.listdir(out), [".lock"])


class SecureBoot(Scratch):
    """run and check both sign the image and start it from the boot
    manager of the Secure Boot firmware."""

    def invoke(self, command, argv, world, out):
        return invoke([command, "--image", self.image, "--out", out] + argv, world)

    def test_signs_and_starts_from_the_boot_manager(self):
        cases = {
            "Debian's test key": ([], (TEST_KEY, TEST_CERT), "snakeoil"),
            "one's own key": (["--key", "my.key", "--cert", "my.pem"], ("my.key", "my.pem"), None),
        }
        secure_boot = ARCHES["x64"].secure_boot
        for command in ("run", "check"):
            for label, (argv, key_and_cert, passphrase) in cases.items():
                with self.subTest(command=command, key=label):
                    out = self.path(command, label)
                    signed = os.path.join(out, "GrayRamp.signed.efi")
                    world = World(runs=[good_run()], environ={"PATH": "/usr/bin"})
                    status, stdout, stderr = self.invoke(command, ["--arch", "x64", "--secureboot"] + argv,
                                                         world, out)
                    self.assertEqual(status, 0, stdout + stderr)
                    [(key, cert, image, signed_to, env)] = world.given("sign")
                    self.assertEqual((key, cert, image, signed_to), key_and_cert + (self.image, signed))
                    self.assertEqual(env.get("GRAYRAMP_KEY_PASSPHRASE"), passphrase)
                    self.assertEqual(env["PATH"], "/usr/bin")
                    self.assertNotIn("GRAYRAMP_KEY_PASSPHRASE", world.environ, "the caller's environment changed")
                    [packages] = world.given("ensure")
                    self.assertTrue({"openssl", "sbsigntool"} <= set(packages[0]))
                    [plan] = world.plans
                    self.assertEqual((plan.image, plan.boot, plan.firmware), (signed, "loader", secure_boot))
                    if command == "check":  # the unsigned image offered first, for the firmware to refuse
                        self.assertEqual(plan.witness, self.image)

    def test_secure_boot_not_active_fails_and_is_recorded(self):
        cases = {
            "refused": (World.REFUSED, 0, "partial", True, "verdict: NO FAULT SEEN"),
            "started": (("starting", None, 'BdsDxe: starting Boot0001 "UEFI Misc Device" from '
                         'PciRoot(0x0)/Pci(0x10,0x0)'), 1, "fail", False, "Secure Boot is not active"),
            "not named": (None, 2, "error", None, "unsigned image refused (not judged"),
        }
        for label, (witness, status, said, active, line) in cases.items():
            with self.subTest(label):
                out = self.path(label)
                status_got, stdout, stderr = self.invoke("check", ["--arch", "x64", "--secureboot"],
                                                         World(runs=[good_run()], witness=witness), out)
                self.assertEqual(status_got, status, stdout + stderr)
                self.assertIn(line, stdout)
                with open(os.path.join(out, "report.json")) as f:
                    report = json.load(f)
                self.assertEqual(report["verdict"], said)
                self.assertEqual(report["secure_boot"]["active"], active)

    def test_ones_own_secure_boot_firmware(self):
        world = World(runs=[good_run()])
        code = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
        status, stdout, stderr = self.invoke(
            "check", ["--arch", "x64", "--secureboot", "--firmware", code, "--vars",
                      "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", "--key", "db.key", "--cert", "db.pem"],
            world, self.path("own"))
        self.assertEqual(status, 0, stdout + stderr)
        [plan] = world.plans
        self.assertEqual((plan.boot, plan.firmware.code, plan.vars, world.given("sign")[0][:2]),
                         ("loader", code, "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd", ("db.key", "db.pem")))

    def test_failed_signing_boots_nothing(self):
        for command in ("run", "check"):
            with self.subTest(command):
                world = World(runs=[good_run()], effects={"sign": raising(NoVerdict("signing failed", "usage"))})
                status, stdout, stderr = self.invoke(command, ["--arch", "x64", "--secureboot"], world,
                                                     self.path(command))
                self.assertEqual(status, 2, stdout + stderr)
                self.assertIn("signing failed", stdout + stderr)
                self.assertEqual(world.plans, [])


class WatchedSession:
    """A session whose runs, when read (after the boot, before the command
    writes its results), note whether the output directory is still held."""

    def __init__(self, plan, run, seen):
        self.plan, self.run, self.seen = plan, run, seen
        self.accel, self.accel_why, self.reports, self.log_dir = "tcg", "a test", {}, None
        self.probe = {"instances": 1, "resolution": [W, H]} if plan.probe else None
        self.exercise = parse_exercise(exercise_text([a[0] for a in plan.stages])) if plan.exerciser else None
        self.stages = stage_runs(plan.stages) if plan.exerciser else []
        self.debug_log = self.console = ""
        self.driver_loads = ["0x0"] * len(plan.drivers)

    @property
    def runs(self):
        self.seen.append(held(self.plan.log_dir))
        return [self.run]


class Interrupts(Scratch):
    def test_interrupted_session_is_130_and_frees_the_directory(self):
        before = signal.getsignal(signal.SIGTERM)
        for command in ("check", "run"):
            for how, effect in (("Ctrl-C", raising(KeyboardInterrupt())), ("SIGTERM", interrupt_with_sigterm)):
                with self.subTest(command=command, how=how):
                    argv = [command, "--image", self.image, "--out", self.path(command, how)]
                    world = World(runs=[good_run()], effects={"session": effect})
                    status, stdout, stderr = invoke(argv, world)
                    self.assertEqual(status, 130, stdout + stderr)
                    self.assertIn("interrupted", stderr)
                    self.assertEqual(signal.getsignal(signal.SIGTERM), before)
                    [interrupted] = world.plans
                    self.assertFalse(held(interrupted.log_dir))
                    if command == "check":
                        report, suite = read_report(interrupted.log_dir)
                        self.assertEqual((report["verdict"], report["error_kind"]), ("interrupted", "interrupted"))
                        self.assertEqual(suite.get("errors"), "1", "an interrupted check reads as no verdict")
                    again = World(runs=[good_run()])
                    self.assertEqual(invoke(argv, again)[0], 0)
                    self.assertEqual(again.plans[0].log_dir, interrupted.log_dir)

    def test_what_the_screen_showed_before_an_interrupt_is_kept(self):
        # Ctrl-C once the image's start had returned, before the report disk was read.
        world = World(effects={"session": raising(Interrupted([good_run()]))})
        out = self.path("after the sweep")
        status, stdout, stderr = invoke(["check", "--image", self.image, "--out", out], world)
        self.assertEqual(status, 130, stdout + stderr)
        report, _ = read_report(out)
        statuses = {c["id"]: c["status"] for c in report["checks"]}
        self.assertEqual(report["verdict"], "interrupted")
        self.assertEqual((statuses["grayramp.sweep_seen"], statuses["grayramp.levels_rise"]), ("pass", "pass"))
        self.assertEqual(statuses["grayramp.exit_status"], "not judged")
        self.assertIn("interrupted before", next(c["detail"] for c in report["checks"]
                                                 if c["id"] == "grayramp.exit_status"))

    def test_the_directory_is_held_until_the_results_are_written(self):
        for command in ("check", "run"):
            with self.subTest(command):
                seen = []
                world = World(session=lambda plan: WatchedSession(plan, good_run(), seen))
                status, stdout, stderr = invoke([command, "--image", self.image, "--out", self.path(command)],
                                                world)
                self.assertEqual(status, 0, stdout + stderr)
                self.assertEqual(seen, [True])
                self.assertFalse(held(self.path(command)))


class Bench(Scratch):
    def test_figures_or_no_verdict(self):
        def sessions(sweep_run, failure_run):
            # bench asks for the default display, then for none.
            return lambda plan: [sweep_run if plan.displays else failure_run] * plan.runs

        # arch, its sessions, the exit status and what is said; on riscv64,
        # whose U-Boot has no Shell, one boot per start.
        cases = {
            # The stick's report: 1 ms a fill over the pauses, and each fill's own Blt call 1 ms.
            "figures": ("ia32", sessions(good_run(), failure_line_run()), 0,
                        "| ia32 | 4096 | 16x8 | 2.000 s | 1.57x | 2.84 ms | 10.0 ms | 1.00 ms | 1.00 ms |"),
            "no failure line": ("ia32", sessions(good_run(), failure_line_run(console_text="")), 2,
                                "no failure line without a display on ia32"),
            "the image failed": ("ia32", sessions(good_run(status="0x80000003"), failure_line_run()), 2,
                                 "the image returned 0x80000003 on ia32"),
            "no graphics output": ("riscv64", sessions(failure_line_run(), failure_line_run()), 0,
                                   "| riscv64 | 4096 | none | - | - | - | 10.0 ms | - | - |"),
        }
        for label, (arch, runs, status, text) in cases.items():
            with self.subTest(label):
                build = self.path(label)
                os.makedirs(os.path.join(build, arch))
                with open(os.path.join(build, arch, "GrayRamp.efi"), "wb") as f:
                    f.write(bytes(4096))
                world = World(runs=runs)
                got, stdout, stderr = invoke(["bench", "--runs", "3", "--build", build, arch], world)
                self.assertEqual(got, status, stdout + stderr)
                self.assertIn(text, stdout + stderr)
                self.assertEqual(world.given("build"), [(build, ARCHES[arch], ("GrayRamp.efi",))])
                shell = arch != "riscv64"
                self.assertEqual({(plan.runs, plan.boot) for plan in world.plans},
                                 {(3, "shell")} if shell else {(1, "loader")})
                if not shell and status == 0:
                    self.assertEqual(len(world.plans), 6, "three boots for each figure")
                # A stick is booted where there is a Graphics Output for its runner to watch.
                self.assertEqual([args[:2] for args in world.given("stick")],
                                 [(build, ARCHES[arch])] if label == "figures" else [])


def pe_image(machine, subsystem=10):
    """The headers of a PE32+ image: machine, and subsystem (10 an EFI application, 11 a driver)."""
    coff = struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 240, 0x22)
    optional = struct.pack("<H", 0x20B) + bytes(66) + struct.pack("<H", subsystem) + bytes(240 - 70)
    return b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + coff + optional


class SilentFirmware:
    """A machine whose firmware prints nothing: every wait times out."""
    abort_on = {}

    def text(self, start=0, end=None):
        return ""

    def wait_for(self, needle, start=0, timeout=None, what=None, kind="hang"):
        raise FirmwareError("timed out waiting for %s (%.0f s)" % (what, timeout), kind)


class WrongFiles(Scratch):
    """A file given for the wrong part, or for another architecture, is
    refused before anything boots, in one line saying what it is and what
    to give instead: the real session's checks run, and QEMU never starts."""

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.dirname(self.image))
        for name, data in (("GrayRamp.efi", pe_image(0x8664)), ("GopProbe.efi", b""), ("GopExerciser.efi", b"")):
            with open(os.path.join(os.path.dirname(self.image), name), "wb") as f:
                f.write(data)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def debian(self, path):
        if not os.path.exists(path):
            self.skipTest("%s is not installed" % path)
        return path

    def refused(self, argv, expected, kind, planned, out):
        world = World(session=harness.session.run)
        with mock.patch("harness.session.Machine", side_effect=AssertionError("QEMU was started")):
            status, stdout, stderr = invoke(["check", "--out", out] + argv, world)
        self.assertEqual(status, 2, stdout + stderr)
        report, _ = read_report(out)
        self.assertEqual((report["verdict"], report["error_kind"]), ("error", kind))
        self.assertIn(expected, report["error"])
        [line] = [l for l in stdout.splitlines() if l.startswith("  ERROR ")]
        self.assertIn(expected, line)
        self.assertEqual(len(report["error"].splitlines()), 1, report["error"])
        self.assertIn("nothing was booted", stdout)
        self.assertEqual(bool(world.plans), planned, "a plan was made")

    def test_each_is_refused_before_booting(self):
        ovmf, x86_rom = "/usr/share/OVMF/", "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
        readme = self.write("README.md", b"# GrayRamp\n")
        application = self.write("App.efi", pe_image(0x8664))
        driver = self.write("Driver.efi", pe_image(0x8664, 11))
        cases = {
            # name: (arguments, Debian's file it needs, what is said, kind, whether a plan was made)
            "a variable store as the firmware": (
                ["--arch", "x64", "--firmware", ovmf + "OVMF_VARS_4M.fd"], ovmf + "OVMF_VARS_4M.fd",
                "is a variable store (its only firmware volume is the NV store), not firmware code: give it as "
                "--vars (VARS=)", "firmware-file", False),
            "firmware code as the store": (
                ["--arch", "x64", "--vars", ovmf + "OVMF_CODE_4M.fd", "--image", self.image], ovmf + "OVMF_CODE_4M.fd",
                "VARS %sOVMF_CODE_4M.fd is firmware code" % ovmf, "firmware-file", True),
            "a store of another size": (
                ["--arch", "x64", "--vars", ovmf + "OVMF_VARS.fd", "--image", self.image], ovmf + "OVMF_VARS.fd",
                "is 131072 bytes, but OVMF_CODE_4M.fd needs a store of 540672 bytes", "firmware-file", True),
            "an x86 U-Boot on aa64": (
                ["--arch", "aa64", "--boot", "loader", "--firmware", x86_rom], x86_rom,
                "is a U-Boot build for x64 (it starts \\EFI\\BOOT\\BOOTX64.EFI), not aa64: use --arch x64 (ARCH=x64)",
                "firmware-file", False),
            "text as a driver": (
                ["--arch", "x64", "--image", self.image, "--driver", readme], None,
                "DRIVER %s: it is no EFI image (no MZ/PE header)" % readme, "image-file", True),
            "an application as a driver": (
                ["--arch", "x64", "--image", self.image, "--driver", application], None,
                "it is an EFI application (PE subsystem 10), not a driver", "image-file", True),
            "a driver as the image": (
                ["--arch", "x64", "--image", driver], None,
                "--image %s: it is an EFI boot service driver (PE subsystem 11)" % driver, "image-file", True),
            "an x64 image on ia32": (
                ["--arch", "ia32", "--image", self.image], None,
                "it is built for x64 (PE machine 0x8664), not ia32 (0x14C): use --arch x64 (ARCH=x64)",
                "image-file", True),
            "U-Boot, the Shell asked for": (
                ["--arch", "x64", "--image", self.image, "--boot", "shell", "--firmware", x86_rom], x86_rom,
                "U-Boot has no UEFI Shell: use --boot loader (BOOT=loader)", "usage", False),
            "U-Boot with --modes": (
                ["--arch", "x64", "--image", self.image, "--boot", "loader", "--modes", "all", "--firmware", x86_rom],
                x86_rom, "U-Boot has no UEFI Shell, so --modes (MODES=) cannot be run there: drop it", "usage", False),
            "U-Boot with a driver and arguments": (
                ["--arch", "x64", "--image", self.image, "--driver", driver, "--args", "x", "--firmware", x86_rom],
                x86_rom, "U-Boot has no UEFI Shell, so --driver (DRIVER=) and --args (ARGS=) cannot be run there: "
                "drop them", "usage", False),
        }
        for label, (argv, needs, expected, kind, planned) in cases.items():
            with self.subTest(label):
                if needs:
                    self.debian(needs)
                self.refused(argv, expected, kind, planned, self.path(label))

    def test_a_u_boot_build_is_started_as_u_boot_starts_one(self):
        # No --boot: the build's family says how, not the architecture's default firmware.
        x86_rom = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
        self.debian(x86_rom)
        world = World(runs=[good_run()])
        status, stdout, stderr = invoke(["check", "--arch", "x64", "--image", self.image, "--firmware", x86_rom,
                                         "--out", self.path("u-boot")], world)
        self.assertEqual(status, 0, stdout + stderr)
        [plan] = world.plans
        self.assertEqual((plan.boot, plan.firmware.family, plan.probe, plan.exerciser), ("loader", "uboot", None, None))
        self.assertIn("U-Boot has no UEFI Shell to start the exerciser", stdout)
        self.assertIn("verdict: NO FAULT SEEN", stdout)

    def test_u_boots_own_architecture_says_what_to_drop(self):
        cases = {
            # name: (arguments, the one line)
            "--modes": (["--arch", "riscv64", "--modes", "all"],
                        "U-Boot has no UEFI Shell, so --modes (MODES=) cannot be run there: drop it"),
            "--instances and a driver": (["--arch", "riscv64", "--instances", "all", "--driver", "d.efi"],
                                         "so --instances all (INSTANCES=all) and --driver (DRIVER=) cannot be run "
                                         "there: drop them"),
            "the Shell asked": (["--arch", "riscv64", "--boot", "shell"],
                                "U-Boot has no UEFI Shell: use --boot loader (BOOT=loader)"),
            "a firmware with a Shell, from the boot manager": (["--arch", "x64", "--boot", "loader", "--modes", "all"],
                                                               "need the Shell, which starts the exerciser (use BOOT=shell)"),
        }
        for label, (argv, expected) in cases.items():
            with self.subTest(label):
                world = World(runs=[good_run()])
                status, stdout, stderr = invoke(["check", "--build", self.path(label)] + argv, world)
                self.assertEqual(status, 2, stdout + stderr)
                self.assertEqual(stderr.strip().splitlines(), ["error: " + stderr.strip()[len("error: "):]])
                self.assertIn(expected, stderr)
                self.assertEqual(world.calls, [])

    def test_a_silent_firmware_is_asked_about_in_the_final_error(self):
        world = World(session=lambda plan: harness.families.uefi._follow_shell(SilentFirmware(), plan, None, [], None))
        status, stdout, stderr = invoke(["check", "--out", self.path("out"), "--image", self.image], world)
        self.assertEqual(status, 2, stdout + stderr)
        report, _ = read_report(self.path("out"))
        hint = "the firmware printed nothing on its console: is it a firmware for ia32?"
        self.assertTrue(report["error"].startswith(hint), report["error"])
        self.assertIn("timed out waiting for the UEFI Shell's startup.nsh prompt", report["error"])
        self.assertEqual(report["error_kind"], "no-shell")
        self.assertIn("  ERROR " + hint, stdout)



class DriverLoads(unittest.TestCase):
    """Each driver given is said with the Shell's status of its load, and
    whether the located Graphics Output is its, as the probe's image of its
    driver shows."""

    def test_each_driver_is_said_with_its_load_and_what_it_drives(self):
        report = {"drivers": ["/d/ours.efi", "/d/other.efi"], "driver_images": ["pe-10-00000001", "pe-20-00000002"]}
        for probe, drives in (({"driver_image": "pe-10-00000001"}, (True, False)), (None, (None, None))):
            with self.subTest(probe=probe):
                session = Session([], "tcg", "", probe=probe, driver_loads=["0x0", "0x0"])
                loads = harness.cli.check.driver_loads(report, session)
                self.assertEqual([load["drives_the_graphics_output"] for load in loads], list(drives))
                lines = [harness.cli.check.driver_line(load) for load in loads]
                self.assertEqual(lines[0].split(": ", 1)[1].split(";")[0].strip(),
                                 "/d/ours.efi: loaded and started (the Shell's load: SHELL_SUCCESS, 0x0)")
                self.assertEqual([line.endswith("it drives the located Graphics Output") for line in lines],
                                 [drives[0] is True, False])


if __name__ == "__main__":
    unittest.main()

