"""The harness's pure parts on synthetic data, and its deadlines against a
QEMU stand-in that never answers: no firmware is booted here."""

import contextlib
import dataclasses
import io
import os
import re
import shlex
import struct
import sys
import tempfile
import time
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))

from harness.arches import ARCHES  # noqa: E402
from harness.errors import FirmwareError  # noqa: E402
from harness.families.uefi import check_drivers, parse_runs  # noqa: E402
from harness.outdir import claim  # noqa: E402
from harness import interrupts, qemu  # noqa: E402
from harness.cli.common import command  # noqa: E402
from harness.qemu import Machine, strip_escapes  # noqa: E402
from harness.pictures import FONT, ramp_svg, wrap  # noqa: E402
from harness.screen import classify, describe, parse_ppm  # noqa: E402
from harness.shell import (RETURN_MARK, START_MARK, poke_lines, run_lines,  # noqa: E402
                           shell_quote, shell_script)


def ppm(width, height, pixels, header=None):
    return (header or b"P6\n%d %d\n255\n" % (width, height)) + pixels


def gray(level, count):
    return bytes((level, level, level)) * count


class ReadingScreendumps(unittest.TestCase):
    def test_header_forms(self):
        pixels = gray(7, 6)
        for case, header in {
            "plain": b"P6\n3 2\n255\n",
            "one line": b"P6 3 2 255\n",
            "comment": b"P6\n# written by QEMU\n3 2\n255\n",
        }.items():
            with self.subTest(case):
                self.assertEqual(parse_ppm(ppm(3, 2, pixels, header)), (3, 2, pixels))

    def test_refuses_what_it_cannot_read(self):
        for case, data in {
            "other format": b"P5\n3 2\n255\n" + bytes(6),
            "16-bit": b"P6\n3 2\n65535\n" + bytes(36),
            "short pixels": b"P6\n3 2\n255\n" + gray(1, 5),
            "truncated header": b"P6\n3",
        }.items():
            with self.subTest(case), self.assertRaises(FirmwareError):
                parse_ppm(data)


class ClassifyingFrames(unittest.TestCase):
    W, H = 8, 4

    def frame(self, pixels):
        return classify(self.W, self.H, pixels)

    def test_solid_gray(self):
        frame = self.frame(gray(254, 32))
        self.assertEqual((frame.kind, frame.levels, frame.gray), ("solid", (254,), True))
        self.assertEqual(describe(frame), "8x4, all gray level 254")

    def test_solid_colour_is_not_gray(self):
        frame = self.frame(bytes((254, 254, 0)) * 32)
        self.assertEqual((frame.kind, frame.gray), ("solid", False))
        self.assertIn("not gray", describe(frame))

    def test_fill_caught_mid_way(self):
        # Three rows of the new level over one of the old.
        frame = self.frame(gray(42, 24) + gray(41, 8))
        self.assertEqual((frame.kind, frame.levels, frame.gray, frame.tear_row), ("tear", (42, 41), True, 3))
        self.assertEqual(describe(frame), "8x4, a fill caught mid-way between levels 41 and 42 (row 3)")

    def test_a_split_that_is_not_a_step(self):
        frame = self.frame(gray(90, 16) + gray(10, 16))
        self.assertEqual(frame.kind, "tear")
        self.assertIn("not neighbouring", describe(frame))

    def test_anything_else(self):
        pixels = bytearray(gray(5, 32))
        pixels[30:33] = b"\xff\x00\x00"  # one red pixel in the middle
        frame = self.frame(bytes(pixels))
        self.assertEqual(frame.kind, "other")
        self.assertFalse(frame.gray)
        self.assertIn("not a fill", describe(frame))

    def test_one_stray_last_pixel_is_not_solid(self):
        pixels = gray(200, 31) + gray(201, 1)
        self.assertNotEqual(self.frame(pixels).kind, "solid")


class ShellScripts(unittest.TestCase):
    ARCH = ARCHES["ia32"]

    def test_quoting(self):
        self.assertEqual(shell_quote("a b"), '"a b"')
        self.assertEqual(shell_quote('say "hi"'), '"say ^"hi^""')
        self.assertEqual(shell_quote(""), '""')

    def test_sentinels_are_port_writes_of_each_byte(self):
        lines = poke_lines(self.ARCH, START_MARK)
        self.assertEqual(len(lines), len(START_MARK))
        self.assertEqual([int(line.split()[2], 16) for line in lines], [ord(c) for c in START_MARK])
        aa64 = poke_lines(ARCHES["aa64"], RETURN_MARK)[0]
        self.assertTrue(aa64.startswith("mm 0x09000000 ") and "-MMIO" in aa64)

    def test_one_start(self):
        lines = run_lines(self.ARCH, ["a b", "\u20ac"], number=3)
        text = "\n".join(lines)
        image = next(line for line in lines if line.startswith("GrayRamp.efi"))
        self.assertEqual(image, 'GrayRamp.efi "a b" "\u20ac" >> %grreport%\\RUNS.TXT')
        # The status is kept at once, before the sentinels change %lasterror%.
        self.assertEqual(lines[lines.index(image) + 1], "set -v grrc %lasterror%")
        self.assertLess(text.index("[run 3]"), text.index(image))
        self.assertLess(text.index(image), text.index("[status 3 %grrc%]"))
        self.assertTrue(lines[-1].startswith("pause"))
        self.assertFalse(run_lines(self.ARCH, hold=False)[-1].startswith("pause"))

    def test_script_is_ucs2_with_a_byte_order_mark(self):
        script = shell_script(self.ARCH, ["echo \u65e5\u672c"])
        self.assertEqual(script[:2], b"\xff\xfe")
        text = script[2:].decode("utf-16-le")
        self.assertTrue(text.startswith("@echo -off\r\n"))
        self.assertIn("echo \u65e5\u672c\r\n", text)
        self.assertTrue(text.endswith("reset -s\r\n"))


class RunsFile(unittest.TestCase):
    def runs_file(self, text):
        return "\ufeff".encode("utf-16-le") + text.encode("utf-16-le")

    def test_records(self):
        data = self.runs_file("[run 1]\r\n[status 1 0x0]\r\n"
                              "[run 2]\r\nLoading \u00e4 error!\r\n[status 2 0x8000000E]\r\n")
        self.assertEqual(parse_runs(data), {1: ("", "0x0"), 2: ("Loading \u00e4 error!\r\n", "0x8000000E")})

    def test_an_unfinished_record_is_left_out(self):
        data = self.runs_file("[run 1]\r\n[status 1 0x0]\r\n[run 2]\r\npartial")
        self.assertEqual(list(parse_runs(data)), [1])


class DriverLoads(unittest.TestCase):
    """A driver the Shell would not load: its words, and why where the
    file tells."""

    def pe(self, directory, machine):
        path = os.path.join(directory, "driver-%x.efi" % machine)
        with open(path, "wb") as f:  # DOS header pointing at a COFF header of that machine
            f.write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", machine))
        return path

    def test_a_failed_load_says_what_the_driver_is_built_for(self):
        loads = b"[load 1 0x1]\r\n"  # SHELL_INVALID_PARAMETER... anything but success
        said = {1: "\ufeffImage is not an image\r\n".encode("utf-16-le")}
        with tempfile.TemporaryDirectory() as directory:
            cases = {
                "another architecture's": (self.pe(directory, 0x8664), "it is built for x64 (PE machine 0x8664), "
                                                                        "not ia32"),
                "no image at all": (os.path.join(HERE, "fake_qemu.py"), "it is no EFI image"),
                "this architecture's": (self.pe(directory, 0x14C), "the Shell said: Image is not an image"),
            }
            for case, (driver, words) in cases.items():
                with self.subTest(case), self.assertRaises(FirmwareError) as caught:
                    check_drivers((driver,), loads, said, ARCHES["ia32"])
                self.assertIn(words, str(caught.exception))
                self.assertEqual(caught.exception.kind, "driver")
            with self.assertRaises(FirmwareError):
                check_drivers((driver,), b"", said, ARCHES["ia32"])  # no status recorded
            check_drivers((driver,), b"[load 1 0x0]\r\n", said, ARCHES["ia32"])  # loaded: nothing raised


class Pictures(unittest.TestCase):
    """ramp.svg and the labels of the PNGs say what they show, whole."""

    def texts(self, svg):
        return re.findall(r'<text x="([\d.]+)" y="[\d.]+"(?: text-anchor="(\w+)")?[^>]*>([^<]*)</text>', svg)

    def assert_on_the_picture(self, svg):
        width = int(re.search(r'<svg [^>]*width="(\d+)"', svg).group(1))
        for x, anchor, text in self.texts(svg):
            x, room = float(x), len(text) * 7  # about 7 px a character at 12 px
            left, right = {"end": (x - room, x), "middle": (x - room / 2, x + room / 2)}.get(anchor, (x, x + room))
            self.assertGreaterEqual(left, 0, "clipped at the left: %r" % text)
            self.assertLessEqual(right, width, "clipped at the right: %r" % text)

    def test_a_ramp_keeps_its_labels_on_the_picture(self):
        for case, duration in {"quick return": 0.06, "a normal run": 2.3, "a slow one": 9.0}.items():
            with self.subTest(case):
                samples = [classify(4, 2, gray(level, 8), taken=duration * i / 40, since=0.0)
                           for i, level in enumerate(range(0, 255, 7))]
                svg = ramp_svg(samples, duration, "GrayRamp on ia32, OVMF, VGA: verdict PASS")
                self.assertIn("verdict PASS", svg)
                self.assert_on_the_picture(svg)

    def test_nothing_drawn_is_a_plain_picture(self):
        svg = ramp_svg([], 0.06, "GrayRamp on x64, u-boot.rom, VGA: verdict FAIL")
        self.assertIn("nothing drawn", svg)
        self.assertIn("returned at 0.06 s", svg)
        self.assertNotIn("<polyline", svg)
        self.assert_on_the_picture(svg)

    def test_labels_wrap_to_their_width(self):
        text = "GrayRamp on x64, OVMF_CODE_4M.fd, bochs-display 800x600, driver LostChannel.efi: verdict FAIL"
        for width in (100, 300, 1000):
            with self.subTest(width):
                lines = wrap(text.upper(), width)
                # Every character kept, in order; a word too long for a line is split.
                self.assertEqual("".join(lines).replace(" ", ""), text.upper().replace(" ", ""))
                self.assertTrue(all(len(line) * 8 <= width for line in lines), lines)
                self.assertTrue(all(c in FONT for c in "".join(lines)), "a character the font lacks")


class ConsoleText(unittest.TestCase):
    def test_escapes_and_carriage_returns_go(self):
        raw = "\x1b[0m\x1b[37m\x1b[40mShell> \x1b[2J\x1b[01;01Hdone\r\n"
        self.assertEqual(strip_escapes(raw), "Shell> done\n")


class OutputDirectories(unittest.TestCase):
    def test_two_runs_at_once_never_share_one(self):
        with tempfile.TemporaryDirectory() as directory:
            base = os.path.join(directory, "ia32")
            first, first_lock = claim(base)
            second, second_lock = claim(base)
            self.assertEqual(first, base)
            self.assertEqual(second, base + "-2")
            first_lock.close()  # the first run ends: its directory is free again
            third, third_lock = claim(base)
            self.assertEqual(third, base)
            second_lock.close()
            third_lock.close()


class MachineClock(unittest.TestCase):
    """The machine's clock stops while it stands paused for a screendump,
    and only then: the time cont's answer takes to come back, while the
    machine runs again, stays on it. And a start's console marks carry the
    clock of their arrival, not of when they were looked for."""

    def test_paused_only_while_the_machine_stands_still(self):
        now = [100.0]  # host seconds, moved on by each QMP command as a busy host would
        cost = {"stop": 0.01, "screendump": 0.05, "cont": 0.2}
        read = []

        class Qmp:
            def execute(self, command, **arguments):
                if command == "screendump":
                    with open(arguments["filename"], "wb") as f:
                        f.write(b"P6\n2 1\n255\n" + bytes(6))
                    read.append(arguments["filename"])
                if command == "cont":  # the dump was read while the machine stood still
                    self_test.assertFalse(os.path.exists(read[-1]), "cont before the dump was read")
                now[0] += cost[command]

        real_read = qemu.read_frame

        def slow_read(path, **when):
            now[0] += 0.3  # a busy host reading the dump
            return real_read(path, **when)

        self_test = self
        with tempfile.TemporaryDirectory() as scratch:
            machine = Machine(ARCHES["ia32"], code="code.fd", vars="vars.fd", timeout=60)
            machine.qmp, machine.dir, machine.deadline = Qmp(), scratch, 1e9
            with mock.patch.object(qemu.time, "monotonic", lambda: now[0]), \
                    mock.patch.object(qemu, "read_frame", slow_read):
                before = machine.clock()
                machine.frame()
                ran = machine.clock() - before
        # Stood still: the screendump and its reading. Ran: stop's and cont's answers.
        self.assertAlmostEqual(machine.paused_seconds, 0.35)
        self.assertAlmostEqual(ran, 0.21)

    def test_the_firmware_is_given_as_its_files_are(self):
        # (code, vars, bios) -> QEMU's firmware arguments
        cases = {
            "code and a store: two flash banks": (
                ("code.fd", "vars.fd", None), ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=code.fd",
                                               "-drive", "if=pflash,format=raw,unit=1,file=copy.fd"]),
            "a first stage that starts the code": (("u-boot.bin", None, "fw_jump.bin"),
                                                   ["-bios", "fw_jump.bin", "-kernel", "u-boot.bin"]),
            "one image with its own store": (("OVMF.fd", None, None), ["-bios", "OVMF.fd"]),
        }
        for case, ((code, store, bios), expected) in cases.items():
            # KVM or not is beside the point, and this host's answer not asked for.
            with self.subTest(case), mock.patch.object(qemu, "accelerator", lambda arch, cache: ("tcg", "a test")):
                machine = Machine(ARCHES["x64"], code=code, vars=store, bios=bios, timeout=60)
                machine.dir = "/run/m"
                line = machine.command_line("copy.fd", "serial", "qmp.sock")
                # Between the memory size and the (here no) drives.
                self.assertEqual(line[line.index("-m") + 2:line.index("-nodefaults")], expected)

    def test_a_mark_carries_the_time_it_came(self):
        machine = Machine(ARCHES["ia32"], code="code.fd", vars="vars.fd", timeout=60)
        machine.serial = bytearray(b"[start 1]\nfills\n[return 1]\n")
        machine.arrivals = [(10, 5.0), (16, 6.0), (27, 7.5)]
        self.assertEqual([machine.arrived(o) for o in (0, 9, 10, 15, 26)], [5.0, 5.0, 6.0, 6.0, 7.5])


class DroppedInterrupts(unittest.TestCase):
    """A Ctrl-C whose KeyboardInterrupt Python dropped (it came during a
    callback around fork) is raised again by the next wait of the boot,
    once."""

    def setUp(self):
        interrupts.reset()
        self.addCleanup(interrupts.reset)

    def dropped(self):
        try:
            interrupts.request()
        except KeyboardInterrupt:
            pass  # as Python does in an at-fork callback: printed and dropped

    def test_the_next_wait_raises_it_once(self):
        machine = Machine(ARCHES["ia32"], code="code.fd", vars="vars.fd", timeout=60)
        machine.deadline = time.monotonic() + 60
        machine.serial = bytearray(b"UEFI Interactive Shell\n")
        self.assertEqual(machine.wait_for("Shell"), 22)  # no request: the wait goes on as ever
        self.dropped()
        with self.assertRaises(KeyboardInterrupt):
            machine.wait_for("Shell")
        self.assertEqual(machine.wait_for("Shell"), 22, "raised a second time")

    def test_a_command_turns_it_into_130(self):
        def body(argv, tools):
            self.dropped()
            machine = Machine(ARCHES["ia32"], code="code.fd", vars="vars.fd", timeout=60)
            machine.deadline = time.monotonic() + 60
            machine.wait_for("never printed", timeout=30)
            return 0

        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = command(body, [], tools=object())
        self.assertEqual(status, 130, err.getvalue())
        self.assertIn("interrupted", err.getvalue())


class Deadlines(unittest.TestCase):
    """A QEMU that stops answering costs the machine's deadline, no more,
    and leaves its console log and nothing else."""

    def machine(self, behaviour, log_dir, timeout=3):
        arch = dataclasses.replace(ARCHES["ia32"], qemu=os.path.join(HERE, "fake_qemu.py"))
        os.environ["FAKE_QEMU"] = behaviour
        self.addCleanup(os.environ.pop, "FAKE_QEMU", None)
        flash = os.path.join(log_dir, "flash with a space.fd")
        with open(flash, "wb") as f:
            f.write(bytes(4096))
        return Machine(arch, code=flash, vars=flash, drives=("-drive", "file=fat:rw:/tmp/x y,format=raw"),
                       timeout=timeout, log_dir=log_dir, name="fake")

    def setUp(self):
        # A private temporary directory, so that machines of tests running
        # alongside are not taken for leftovers.
        self.tmp = tempfile.mkdtemp(prefix="harness-test-")
        self.addCleanup(os.rmdir, self.tmp)
        saved, tempfile.tempdir = tempfile.tempdir, self.tmp
        self.addCleanup(setattr, tempfile, "tempdir", saved)

    def test_silent_qmp_fails_at_the_deadline(self):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(self.tmp)) as logs:
            started = time.monotonic()
            with self.assertRaises(FirmwareError) as caught:
                with self.machine("hang", logs):
                    pass
            took = time.monotonic() - started
            self.assertIn("did not answer QMP cont in time", str(caught.exception))
            self.assertIn(os.path.join(logs, "serial.log"), str(caught.exception))
            self.assertTrue(os.path.exists(os.path.join(logs, "serial.log")))
        self.assertLess(took, 3 + 10, "the deadline did not hold")
        self.assertEqual(os.listdir(self.tmp), [], "a temporary directory was left behind")

    def test_qemu_that_stops_answering_is_found_out(self):
        saved, qemu.QMP_SILENCE_SECONDS = qemu.QMP_SILENCE_SECONDS, 1
        self.addCleanup(setattr, qemu, "QMP_SILENCE_SECONDS", saved)
        with tempfile.TemporaryDirectory(dir=os.path.dirname(self.tmp)) as logs:
            started = time.monotonic()
            with self.assertRaises(FirmwareError) as caught:
                with self.machine("silent", logs, timeout=60) as machine:
                    machine.wait_for("startup.nsh", timeout=50)
            took = time.monotonic() - started
        self.assertIn("did not answer QMP for 1 s", str(caught.exception))
        self.assertLess(took, 20, "found out only at the deadline")

    def test_refused_launch_shows_its_command_line(self):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(self.tmp)) as logs:
            with self.assertRaises(FirmwareError) as caught:
                with self.machine("refuse", logs):
                    pass
            with open(os.path.join(logs, "qemu.cmdline")) as f:
                cmdline = f.read()
        self.assertEqual(caught.exception.kind, "qemu-refused")
        self.assertIn("-device nosuch: not found", str(caught.exception))
        self.assertIn(cmdline.strip(), str(caught.exception))
        # Shell-quoted: it splits back into QEMU's very arguments.
        arguments = shlex.split(cmdline)
        self.assertEqual(arguments[0], os.path.join(HERE, "fake_qemu.py"))
        self.assertIn(os.path.join(logs, "flash with a space.fd"), arguments[arguments.index("-drive") + 1])
        self.assertIn("file=fat:rw:/tmp/x y,format=raw", arguments)

    def test_qemu_that_goes_away_is_reported(self):
        with tempfile.TemporaryDirectory(dir=os.path.dirname(self.tmp)) as logs:
            with self.assertRaises(FirmwareError) as caught:
                with self.machine("exit", logs):
                    pass
        self.assertIn("closed the QMP connection", str(caught.exception))

    def test_a_firmware_that_prints_nothing_is_pointed_out_once(self):
        """One line on stderr once the console has stayed empty past the
        threshold, from any wait, and the wait goes on to its own limit."""
        saved = qemu.SILENT_FIRMWARE_SECONDS
        self.addCleanup(setattr, qemu, "SILENT_FIRMWARE_SECONDS", saved)
        cases = {
            # (what the firmware prints first, the waits, lines told)
            "silent, two waits": (b"", ("text", "power-off"), 1),
            "silent, waiting for power-off": (b"", ("power-off",), 1),
            "it printed something": (b"BdsDxe: loading", ("text",), 0),
        }
        for label, (printed, waits, lines) in cases.items():
            with self.subTest(label), tempfile.TemporaryDirectory(dir=os.path.dirname(self.tmp)) as logs:
                told = io.StringIO()
                with contextlib.redirect_stderr(told), self.machine("silent", logs, timeout=60) as machine:
                    if printed:  # as QEMU writes the guest's console
                        qemu.SILENT_FIRMWARE_SECONDS = 3600
                        console = os.open(os.path.join(machine.dir, "serial.out"), os.O_WRONLY)
                        os.write(console, printed)
                        os.close(console)
                        machine.wait_for(printed.decode(), timeout=30)
                    qemu.SILENT_FIRMWARE_SECONDS = 0
                    for wait in waits:
                        started = time.monotonic()
                        with self.assertRaises(FirmwareError):
                            if wait == "text":
                                machine.wait_for("startup.nsh", timeout=0.6)
                            else:
                                machine.wait_exit(timeout=0.6)
                        self.assertGreaterEqual(time.monotonic() - started, 0.6, "the wait did not go on")
                    machine.process.kill()  # so that its unanswered QMP call ends now
                said = told.getvalue().splitlines()
                self.assertEqual(len(said), lines, said)
                for line in said:
                    match = re.fullmatch(r"no output from the firmware after 0 s: is it a firmware for ia32\? "
                                         r"\(still waiting, up to (\d+) s\)", line)
                    self.assertTrue(match, line)
                    self.assertLessEqual(int(match.group(1)), 1, "not the time left of this wait")


if __name__ == "__main__":
    unittest.main()
