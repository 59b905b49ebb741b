"""The pure parts of `make matrix`, on synthetic report.json data:
combinations, cells (the verdict check gave, known faults included), the
summary, the terminal's table and the page with its links and anchors.
No firmware is booted here."""

import base64
import contextlib
import io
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
from harness.checks import (BAD_PARAMETERS, BLT_VIDEO_TO_VIDEO, EXIT_STATUS, FRAME_BUFFER, IDS,  # noqa: E402
                            LEVELS_RISE, MODE_AS_ASKED)
from harness.cli import matrix as matrix_command  # noqa: E402
from harness.cli.common import Tools  # noqa: E402
from harness.pictures import png  # noqa: E402

OVMF = {name: arch.default_firmware for name, arch in ARCHES.items()}
UBOOT = {name: firmware_of(arch, "uboot") for name, arch in ARCHES.items()}


class Combinations(unittest.TestCase):
    def setUp(self):
        self.all = matrix.combinations()
        self.by_id = {c.id: c for c in self.all}

    def test_ids_are_unique_and_every_row_has_every_mode(self):
        self.assertEqual(len(self.by_id), len(self.all))
        for row, by_mode in matrix.rows([matrix.Cell(c, "pass", "PASS") for c in self.all]):
            self.assertEqual(set(by_mode), set(matrix.MODES), row)

    def test_devices_per_architecture(self):
        devices = lambda arch, uboot: {c.device for c in self.all if c.arch == arch and  # noqa: E731
                                       (c.firmware.family == "uboot") == uboot}
        # Each of the architecture's devices, on OVMF and on U-Boot alike.
        for arch in ("ia32", "x64"):
            self.assertEqual(devices(arch, False), set(ARCHES[arch].devices))
            self.assertEqual(devices(arch, True), set(ARCHES[arch].devices))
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
        self.assertEqual(args[2:], ["check", "--arch", "x64", "--build", "/b", "--image", "/b/x64/GrayRamp.efi",
                                    "--device", "qxl-vga", "--out", "/out", "--res", "1920x1080"])
        args = matrix_command.check_argv(self.by_id["aa64-uboot-ramfb-default"], "/b", "/out")
        self.assertEqual(args[-4:], ["--boot", "loader", "--firmware", UBOOT["aa64"].code])
        self.assertNotIn("--res", args)


PASSED = {"pass": True, "fail": False, "known": False, "not judged": None, "n/a": None}


def check(name, status, *known):
    """A check as report.json has it; known: (case, why) of its known faults."""
    found = {"id": IDS[name], "name": name, "status": status, "pass": PASSED[status], "detail": "seen in " + name}
    if known:
        found["known"] = [{"check": IDS[name], "case": case, "why": why, "found": "2026-12-24",
                           "source": "expectations/debian-12.toml, entry 1"} for case, why in known]
    if status == "n/a":
        found["applies"] = False
    return found


def report(verdict, checks=(), error=None, kind=None):
    return {"verdict": verdict, "mode": [1920, 1080], "error": error, "error_kind": kind, "checks": list(checks)}


V2V = check(BLT_VIDEO_TO_VIDEO, "known", ("case 8", "copies downwards one row off"))
SET_MODE = check(BAD_PARAMETERS, "known", ("invalid.set_mode", "EFI_INVALID_PARAMETER for MaxMode"))


class Cells(unittest.TestCase):
    C = matrix.Combination("ia32", OVMF["ia32"], "VGA", "1920x1080")

    def test_cells(self):
        ok = [check(EXIT_STATUS, "pass")]
        cases = {
            "pass": (0, report("pass", ok), "pass", "PASS"),
            "known": (0, report("known", ok + [V2V]), "known", "KNOWN Blt VideoToVideo"),
            "two known": (0, report("known", [V2V, SET_MODE]), "known",
                          "KNOWN Blt VideoToVideo, bad parameters refused"),
            # The listed fault comes first and failed too: the cell names the one not listed.
            "known and a new failure": (1, report("fail", [V2V, check(MODE_AS_ASKED, "fail")]),
                                        "fail", "FAIL mode as asked"),
            "fail": (1, report("fail", ok + [check(LEVELS_RISE, "fail"), check("sweep seen", "fail")]),
                     "fail", "FAIL levels never fall"),
            # A report from before checks had a status: pass false is a failure.
            "fail, no status": (1, report("fail", [{"name": "sweep seen", "pass": False, "detail": ""}]),
                                "fail", "FAIL sweep seen"),
            "n/a said": (0, report("known", [V2V, check(FRAME_BUFFER, "n/a")]), "known",
                         "KNOWN Blt VideoToVideo (n/a: frame buffer as an OS sees it)"),
            # A boot with no Shell: the exerciser's checks not judged, by the boot asked for.
            "partial": (0, report("partial", ok + [check(BLT_VIDEO_TO_VIDEO, "not judged")]), "partial",
                        "PARTIAL 1 not judged: seen in Blt VideoToVideo"),
            "partial, but exit 2": (2, report("partial", ok), "error", "ERROR check exited 2 with the verdict partial"),
            # check's exit status and its report must agree for a cell to be green.
            "known, but exit 1": (1, report("known", [V2V]), "error", "ERROR check exited 1 with the verdict known"),
            "fail, but exit 0": (0, report("fail", [check(LEVELS_RISE, "fail")]), "error",
                                 "ERROR check exited 0 with the verdict fail"),
            "error, exit 0": (0, report("error", error="gave up", kind="no-shell"), "error",
                              "ERROR firmware did not reach the Shell"),
            "not judged": (2, report("error", [check(LEVELS_RISE, "not judged")], error="not every check could be "
                                     "judged: levels never fall", kind="not-judged"),
                           "error", "ERROR not every check could be judged"),
            # The cause comes from the kind the error was raised with, not its words.
            "refused": (2, report("error", error="QEMU refused to start", kind="qemu-refused"),
                        "error", "ERROR device refused by QEMU"),
            "U-Boot": (2, report("error", error="the boot script gave up", kind="uboot-script"),
                       "error", "ERROR U-Boot did not start the image"),
            "no kind": (2, report("error", error="no image build/ia32/GrayRamp.efi: build it first\nmore"),
                        "error", "ERROR no image build/ia32/GrayRamp.efi: build it first"),
            "no report": (1, None, "error", "ERROR check wrote no report (exit 1)"),
        }
        for case, (status, said, state, text) in cases.items():
            with self.subTest(case):
                cell = matrix.cell_for(self.C, status, said)
                self.assertEqual((cell.state, cell.text), (state, text))
                self.assertEqual(cell.ok, state in ("pass", "known", "partial"),
                                 "only PASS, KNOWN and PARTIAL runs are green")

    def test_a_known_cell_carries_its_faults_and_a_failing_one_its_failures(self):
        known = matrix.cell_for(self.C, 0, report("known", [V2V]))
        self.assertEqual([(name, k["case"], k["why"]) for name, k in known.known],
                         [(BLT_VIDEO_TO_VIDEO, "case 8", "copies downwards one row off")])
        failed = matrix.cell_for(self.C, 1, report("fail", [V2V, check(MODE_AS_ASKED, "fail")]))
        self.assertEqual(failed.failed, [(MODE_AS_ASKED, "seen in mode as asked")])
        self.assertEqual([name for name, _ in failed.known], [BLT_VIDEO_TO_VIDEO])

    def test_uboot_pass_says_which_path_it_took(self):
        said = report("pass", [check("console text", "pass"), check("failure line at once", "pass")])
        cell = matrix.cell_for(matrix.Combination("x64", UBOOT["x64"], "VGA", "default"), 0, said)
        self.assertEqual(cell.text, "PASS failure line")

    def test_hard_timeout_and_not_offered(self):
        timed_out = matrix.cell_for(self.C, -9, None, timed_out=600)
        self.assertEqual((timed_out.text, timed_out.ok), ("ERROR no verdict within 600 s", False))
        offered = matrix.cell_for(matrix.Combination("ia32", OVMF["ia32"], "ramfb", "640x480", "ramfb takes no mode"),
                                  None, None)
        self.assertEqual((offered.state, offered.word, offered.ok), ("n/a", "n/a", True))


def cells_of_every_state():
    """One cell of each state, as the runs would make them."""
    def combination(device, mode="default", why=""):
        return matrix.Combination("x64", OVMF["x64"], device, mode, why)
    return [
        matrix.cell_for(combination("VGA"), 0, report("pass", [check(EXIT_STATUS, "pass")])),
        matrix.cell_for(combination("bochs-display"), 0, report("known", [V2V])),
        matrix.cell_for(combination("qxl-vga"), 1, report("fail", [V2V, check(LEVELS_RISE, "fail")])),
        matrix.cell_for(combination("virtio-vga"), 2, report("error", error="refused", kind="qemu-refused")),
        matrix.cell_for(combination("ramfb", "640x480", "ramfb takes no mode"), None, None),
        matrix.cell_for(combination("cirrus-vga"), 0, report("partial", [check(EXIT_STATUS, "pass"),
                                                                        check(BLT_VIDEO_TO_VIDEO, "not judged")])),
    ]


class Summary(unittest.TestCase):
    def test_green_only_when_every_run_is_pass_known_or_not_offered(self):
        every = cells_of_every_state()
        status, counts, why = matrix.summary(every)
        self.assertEqual(status, 1)
        self.assertEqual(counts, "1 PASS, 1 KNOWN, 1 PARTIAL, 1 FAIL, 1 ERROR (and 1 n/a, not run)")
        self.assertEqual(why, ["x64-qxl-vga-default: FAIL levels never fall",
                               "x64-virtio-vga-default: ERROR device refused by QEMU"])
        green = [every[0], every[1], every[4], every[5]]
        self.assertEqual(matrix.summary(green)[0::2], (0, []))
        for one in (every[2], every[3]):
            with self.subTest(one.state):
                self.assertEqual(matrix.summary(green + [one])[0], 1)

    def test_text_table(self):
        every = cells_of_every_state()
        long = matrix.cell_for(matrix.Combination("x64", OVMF["x64"], "VGA", "640x480"), 0,
                               report("known", [V2V, SET_MODE]))
        table = matrix.text_table(every + [long], width=30).splitlines()
        self.assertEqual(table[0].split(), ["arch", "firmware", "device", "default", "640x480", "1920x1080"])
        starts = [m.start() for m in re.finditer(r"-+", table[1])] + [None]
        columns = lambda line: [line[a:b].strip() for a, b in zip(starts, starts[1:])]  # noqa: E731
        self.assertEqual({columns(line)[2]: columns(line)[3:] for line in table[2:7]}, {
            "VGA": ["PASS", "KNOWN Blt VideoToVideo, bad...", ""],
            "bochs-display": ["KNOWN Blt VideoToVideo", "", ""],
            "qxl-vga": ["FAIL levels never fall", "", ""],
            "virtio-vga": ["ERROR device refused by QEMU", "", ""],
            "ramfb": ["", "n/a", ""],
        })
        self.assertIn("KNOWN failed only as listed for this firmware build", table[-1])


class Arguments(unittest.TestCase):
    def test_each_check_gets_the_lists(self):
        combination = matrix.Combination("x64", OVMF["x64"], "VGA", "default")
        args = matrix_command.check_argv(combination, "/b", "/out", expect=("mine.toml", "/x/ours.toml"))
        self.assertEqual(args[-4:], ["--expect", os.path.abspath("mine.toml"), "--expect", "/x/ours.toml"])
        self.assertEqual(matrix_command.check_argv(combination, "/b", "/out", strict=True)[-1], "--strict")
        self.assertNotIn("--strict", args)

    def test_a_wrong_list_is_one_line_and_nothing_runs(self):
        def never(*_):
            raise AssertionError("a wrong list must stop the matrix before anything is installed or built")
        directory = tempfile.mkdtemp(prefix="grayramp-matrix-test-")
        self.addCleanup(shutil.rmtree, directory)
        wrong = os.path.join(directory, "wrong.toml")
        with open(wrong, "w") as f:
            f.write('[[fault]]\nfirmware = ["%s"]\ncheck = "blt"\nfound = 2026-12-24\nwhy = "x"\n' % ("ab" * 32))
        cases = {
            "an entry wrong": (["--expect", wrong], "wrong.toml, entry 1: check 'blt' is no check's id"),
            "no such list": (["--expect", wrong + ".gone"], "wrong.toml.gone: no such file"),
            "strict and a list": (["--strict", "--expect", wrong], "--strict (STRICT=1) applies no list"),
        }
        for case, (argv, message) in cases.items():
            with self.subTest(case):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                    status = matrix_command.main(argv + ["--build", directory], Tools(ensure=never, build=never))
                self.assertEqual(status, 2)
                lines = err.getvalue().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(os.path.join(directory, "matrix")))


class Page(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="grayramp-matrix-test-")
        self.addCleanup(shutil.rmtree, self.directory)
        self.cells = cells_of_every_state()
        self.known = self.cells[1]
        for cell in self.cells[:4]:
            ident = cell.combination.id
            os.makedirs(os.path.join(self.directory, ident))
            for label, name in matrix_command.FILES:
                with open(os.path.join(self.directory, ident, name), "wb") as f:
                    f.write(b"x")
                cell.files[label] = "%s/%s" % (ident, name)
            cell.seconds = 12.0
        self.sheet = png(8, 4, [bytes(range(24)) for _ in range(4)])
        self.page = matrix.html_page(self.cells, "t", ["f"], {self.known.combination.id: self.sheet})

    def test_the_grid_is_one_word_a_cell_linking_to_its_details(self):
        grid = self.page[self.page.index('<table id="grid">'):self.page.index("</table>")]
        self.assertNotIn("<img", grid, "no thumbnails in the grid")
        found = re.findall(r'<td class="cell (\w+)" title="[^"]*">(?:<a href="#([^"]+)">)?([^<]+)', grid)
        self.assertEqual([(css, word) for css, _, word in found],
                         [("pass", "PASS"), ("known", "KNOWN"), ("fail", "FAIL"), ("error", "ERROR"), ("na", "n/a"),
                          ("partial", "PARTIAL")])
        self.assertEqual([link for _, link, _ in found], [c.combination.id for c in self.cells[:4]] + ["", self.cells[5].combination.id])
        self.assertIn('title="KNOWN Blt VideoToVideo"', grid)

    def test_the_details_hold_what_a_cell_stands_for(self):
        section = re.search(r'<section id="x64-bochs-display-default">.*?</section>', self.page, re.S).group(0)
        self.assertIn("copies downwards one row off", section)
        self.assertIn("case 8", section)
        self.assertIn('href="x64-bochs-display-default/check.txt"', section)
        self.assertIn("12 s", section)
        inlined = re.search(r'src="data:image/png;base64,([^"]+)"', section).group(1)
        self.assertEqual(base64.b64decode(inlined), self.sheet)
        failing = re.search(r'<section id="x64-qxl-vga-default">.*?</section>', self.page, re.S).group(0)
        self.assertIn("seen in levels never fall", failing)
        self.assertNotIn('<section id="x64-ramfb-640x480"', self.page, "a run not made has no details")

    def test_every_link_resolves(self):
        self.assertEqual(matrix.broken_links(self.page, self.directory), [])
        self.assertIn('href="#grid"', self.page)

    def test_a_missing_anchor_or_file_is_a_broken_link(self):
        no_section = self.page.replace('<section id="x64-qxl-vga-default">', "<section>")
        self.assertEqual(matrix.broken_links(no_section, self.directory), ["#x64-qxl-vga-default"])
        os.unlink(os.path.join(self.directory, "x64-VGA-default", "report.json"))
        self.assertEqual(matrix.broken_links(self.page, self.directory), ["x64-VGA-default/report.json"])

    def test_small_png_shrinks_our_own_png(self):
        sheet = png(400, 20, [b"".join(bytes((x % 256, y, 7)) for x in range(400)) for y in range(20)])
        width, height, pixels = matrix.read_png(matrix.small_png(sheet, target_width=100))
        self.assertEqual((width, height), (100, 5))
        self.assertEqual(pixels[:6], bytes((0, 0, 7, 4, 0, 7)))  # every 4th pixel of every 4th row
        self.assertEqual(pixels[300:303], bytes((0, 4, 7)))  # the second row kept is source row 4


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
