"""The pure parts of `make matrix`, on synthetic
data: combinations, cells, the expected-failures list, the page and its
links, U-Boot's console and the verdict on runs made to go wrong. No
firmware is booted here."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, REPO)

from harness import matrix  # noqa: E402
from harness.arches import ARCHES, DEVICES, firmware_of  # noqa: E402
from harness.cli import matrix as matrix_command  # noqa: E402
from harness.report import png  # noqa: E402

OVMF = {name: arch.default_firmware for name, arch in ARCHES.items()}
UBOOT = {name: firmware_of(arch, "uboot") for name, arch in ARCHES.items()}


class Combinations(unittest.TestCase):
    def setUp(self):
        self.all = matrix.combinations()
        self.by_id = {c.id: c for c in self.all}

    def test_ids_are_unique_and_every_row_has_every_mode(self):
        self.assertEqual(len(self.by_id), len(self.all))
        for row, by_mode in matrix.rows([matrix.Cell(c, "pass", "") for c in self.all]):
            self.assertEqual(set(by_mode), set(matrix.MODES), row)

    def test_devices_per_architecture(self):
        devices = lambda arch, uboot: {c.device for c in self.all if c.arch == arch and  # noqa: E731
                                       (c.firmware.family == "uboot") == uboot}
        x86 = {"VGA", "bochs-display", "cirrus-vga", "qxl-vga", "virtio-vga", "virtio-gpu-pci", "ramfb"}
        for arch in ("ia32", "x64"):
            self.assertEqual(devices(arch, False), x86)
            self.assertEqual(devices(arch, True), x86)
        self.assertEqual(devices("aa64", False), {"ramfb", "virtio-gpu-pci"})

    def test_modes_only_where_the_device_takes_them(self):
        cases = {
            "ia32-VGA-1920x1080": "",
            "x64-virtio-gpu-pci-640x480": "",
            "ia32-ramfb-640x480": "ramfb takes no mode",
            "x64-cirrus-vga-1920x1080": "cirrus-vga takes no mode",
            "ia32-uboot-VGA-640x480": "U-Boot sets its own mode",
            "aa64-uboot-ramfb-default": "",
        }
        for ident, why in cases.items():
            with self.subTest(ident):
                self.assertEqual(self.by_id[ident].not_offered, why)
        self.assertFalse(DEVICES["ramfb"].sized)

    def test_check_command_lines(self):
        args = matrix_command.check_argv(self.by_id["x64-qxl-vga-1920x1080"], "/b", "/out")
        self.assertEqual(args[2:], ["check", "--arch", "x64", "--image", "/b/x64/GrayRamp.efi",
                                    "--device", "qxl-vga", "--out", "/out", "--res", "1920x1080"])
        args = matrix_command.check_argv(self.by_id["aa64-uboot-ramfb-default"], "/b", "/out")
        self.assertEqual(args[-4:], ["--boot", "loader", "--firmware", UBOOT["aa64"].code])
        self.assertNotIn("--res", args)


class Cells(unittest.TestCase):
    C = matrix.Combination("ia32", OVMF["ia32"], "VGA", "1920x1080")

    def report(self, verdict, checks=(), mode=(1920, 1080), error=None, kind=None):
        return {"verdict": verdict, "mode": list(mode) if mode else None, "error": error, "error_kind": kind,
                "checks": [{"name": n, "pass": p, "detail": ""} for n, p in checks]}

    def test_cells(self):
        cases = {
            "pass": (0, self.report("pass"), "pass", "PASS"),
            # check itself fails a mode it was not given; the cell names that check.
            "another mode": (1, self.report("fail", [("exit status", True), ("mode as asked", False)],
                                            mode=(1280, 800)), "fail", "FAIL mode as asked"),
            "not judged": (2, self.report("error", [("levels never fall", None)], error="not every check "
                                          "could be judged: levels never fall", kind="not-judged"),
                           "error", "ERROR not every check could be judged"),
            "fail": (1, self.report("fail", [("exit status", True), ("levels never fall", False),
                                             ("sweep seen", False)]), "fail", "FAIL levels never fall"),
            # The cause comes from the kind the error was raised with, not its words.
            "refused": (2, self.report("error", error="QEMU refused to start", kind="qemu-refused"),
                        "error", "ERROR device refused by QEMU"),
            "no Shell": (2, self.report("error", error="QEMU ended before the UEFI Shell's startup.nsh "
                                                       "prompt showed", kind="no-shell"),
                         "error", "ERROR firmware did not reach the Shell"),
            "U-Boot": (2, self.report("error", error="the boot script gave up", kind="uboot-script"),
                       "error", "ERROR U-Boot did not start the image"),
            "no kind": (2, self.report("error", error="no image build/ia32/GrayRamp.efi: build it first\nmore"),
                        "error", "ERROR no image build/ia32/GrayRamp.efi: build it first"),
            "no report": (1, None, "error", "ERROR check wrote no report (exit 1)"),
        }
        for case, (status, report, state, text) in cases.items():
            with self.subTest(case):
                cell = matrix.cell_for(self.C, status, report)
                self.assertEqual((cell.state, cell.text), (state, text))

    def test_uboot_pass_says_which_path_it_took(self):
        report = self.report("pass", [("console text", True), ("failure line at once", True)], mode=None)
        cell = matrix.cell_for(matrix.Combination("x64", UBOOT["x64"], "VGA", "default"), 0, report)
        self.assertEqual(cell.text, "PASS failure line")

    def test_hard_timeout_and_not_offered(self):
        self.assertEqual(matrix.cell_for(self.C, -9, None, timed_out=600).text, "ERROR no verdict within 600 s")
        offered = matrix.Combination("ia32", OVMF["ia32"], "ramfb", "640x480", "ramfb takes no mode")
        self.assertEqual(matrix.cell_for(offered, None, None).state, "not offered")


class ExpectedFailures(unittest.TestCase):
    KNOWN = {"ia32-ramfb-default", "x64-VGA-default"}

    def test_entries(self):
        text = ("# why these fail\n\n"
                "ia32-ramfb-default  2025-01-02  the firmware resets   # found by make matrix\n")
        self.assertEqual(matrix.parse_expected(text, self.KNOWN),
                         {"ia32-ramfb-default": "since 2025-01-02: the firmware resets"})

    def test_mistakes(self):
        cases = {
            "no date": ("ia32-ramfb-default it resets", "write ID YYYY-MM-DD WHY"),
            "no reason": ("ia32-ramfb-default 2025-01-02", "write ID YYYY-MM-DD WHY"),
            "unknown": ("ia32-ramfb-640x480 2025-01-02 x", "no combination that runs"),
            "twice": ("x64-VGA-default 2025-01-02 a\nx64-VGA-default 2025-01-03 b", "line 2: x64-VGA-default is listed twice"),
        }
        for case, (text, message) in cases.items():
            with self.subTest(case), self.assertRaisesRegex(matrix.ExpectedListError, re.escape(message)):
                matrix.parse_expected(text, self.KNOWN)

    def test_the_list_in_the_repository_is_valid(self):
        runnable = {c.id for c in matrix.combinations() if not c.not_offered}
        with open(os.path.join(REPO, "tools", "matrix-expected.txt")) as f:
            matrix.parse_expected(f.read(), runnable)

    def test_exit_status(self):
        passing = matrix.Combination("x64", OVMF["x64"], "VGA", "default")
        failing = matrix.Combination("ia32", OVMF["ia32"], "ramfb", "default")
        cells = lambda a, b: [matrix.Cell(passing, a, a.upper()), matrix.Cell(failing, b, b.upper())]
        listed = {"ia32-ramfb-default": "since 2025-01-02: resets"}
        self.assertEqual(matrix.summary(matrix.apply_expected(cells("pass", "error"), listed))[0], 0)
        self.assertEqual(matrix.summary(matrix.apply_expected(cells("pass", "error"), {})),
                         (1, ["ia32-ramfb-default: ERROR"]))
        status, why = matrix.summary(matrix.apply_expected(cells("pass", "pass"), listed))
        self.assertEqual(status, 1)
        self.assertIn("listed as expected to fail: drop it", why[0])


class Page(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="grayramp-matrix-test-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.combination = matrix.Combination("x64", OVMF["x64"], "VGA", "default")
        run_dir = os.path.join(self.directory, self.combination.id)
        os.makedirs(run_dir)
        for name in ("frames.png", "report.json"):
            with open(os.path.join(run_dir, name), "wb") as f:
                f.write(b"x")
        self.cell = matrix.Cell(self.combination, "fail", "FAIL levels never fall", seconds=12.0,
                                files={"contact sheet": self.combination.id + "/frames.png",
                                       "report": self.combination.id + "/report.json"})
        self.sheet = png(8, 4, [bytes(range(24)) for _ in range(4)])

    def test_thumbnail_inlined_and_links_resolve(self):
        page = matrix.html_page([self.cell], "t", ["f"], {self.combination.id: self.sheet})
        inlined = re.search(r'src="data:image/png;base64,([^"]+)"', page).group(1)
        self.assertEqual(base64.b64decode(inlined), self.sheet)
        self.assertIn('href="x64-VGA-default/frames.png"', page)
        self.assertIn("FAIL", page)
        self.assertEqual(matrix.broken_links(page, self.directory), [])

    def test_a_missing_file_is_a_broken_link(self):
        os.unlink(os.path.join(self.directory, self.combination.id, "report.json"))
        page = matrix.html_page([self.cell], "t", ["f"], {})
        self.assertEqual(matrix.broken_links(page, self.directory), ["x64-VGA-default/report.json"])

    def test_small_png_shrinks_our_own_png(self):
        sheet = png(400, 20, [b"".join(bytes((x % 256, y, 7)) for x in range(400)) for y in range(20)])
        width, height, pixels = matrix.read_png(matrix.small_png(sheet, target_width=100))
        self.assertEqual((width, height), (100, 5))
        self.assertEqual(pixels[:6], bytes((0, 0, 7, 4, 0, 7)))  # every 4th pixel of every 4th row
        self.assertEqual(pixels[300:303], bytes((0, 4, 7)))  # the second row kept is source row 4

    def test_text_table(self):
        offered = matrix.Cell(matrix.Combination("x64", OVMF["x64"], "VGA", "640x480", "why"), "not offered", "")
        listed = matrix.Cell(matrix.Combination("x64", OVMF["x64"], "VGA", "1920x1080"), "error", "ERROR device refused",
                             expected="since 2025-01-02: x")
        table = matrix.text_table([self.cell, offered, listed]).splitlines()
        self.assertEqual(table[0].split(), ["arch", "firmware", "device", "default", "640x480", "1920x1080"])
        self.assertEqual(re.split(r"\s{2,}", table[2]),
                         ["x64", "OVMF", "VGA", "FAIL levels never fall", "-", "ERROR device refused (expected)"])


class HardTimeout(unittest.TestCase):
    def test_stop_ends_the_whole_session(self):
        # check runs in a session of its own: it and what it started must go.
        tool = matrix_command
        process = subprocess.Popen(["sh", "-c", "sleep 300 & echo $!; wait"], stdout=subprocess.PIPE,
                                   start_new_session=True, text=True)
        child = int(process.stdout.readline())
        process.stdout.close()
        started = time.monotonic()
        tool.stop(process)
        self.assertIsNotNone(process.poll())
        self.assertLess(time.monotonic() - started, 10)
        with self.assertRaises(ProcessLookupError):
            for _ in range(100):  # the child may take a moment to be reaped by init
                os.kill(child, 0)
                time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
