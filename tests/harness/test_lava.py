"""The stick as a LAVA job: the jobs tools/lava-job.py makes, the device
dictionaries of lab/devices/ against the harness's own facts of each
architecture, and a real lava-run log (data/lava-run.log) as the harness
reads it. make lava runs a job for real; these need no LAVA."""

import contextlib
import importlib.machinery
import io
import os
import re
import tempfile
import types
import unittest

import yaml

from builders import lava_log
from harness import REPO, lava
from harness.arches import ARCHES, DEVICES
from harness.capture import MONITOR, console_lines, monitor_cases

LAB = os.path.join(REPO, "lab")
REAL_LOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "lava-run.log")
STICK_URL = "https://lab.example/sticks/GrayRamp.img"


def tool(name):
    """tools/NAME as a module, to call its main in-process."""
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(REPO, "tools", name + ".py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Jobs(unittest.TestCase):
    def test_each_architecture_on_the_stand_in_and_on_a_board(self):
        self.assertEqual(lava.templates(LAB), ["aa64", "x64"])
        for arch in lava.templates(LAB):
            for device_type in ("qemu", "seco-b68"):
                with self.subTest(arch, device_type=device_type):
                    job = yaml.safe_load(lava.job_text(lava.make_job(LAB, arch, STICK_URL, device_type)))
                    self.assertEqual(job["device_type"], device_type)
                    deploy, boot, test = (next(iter(a.values())) for a in job["actions"])
                    # The monitor is the harness's own, whole through YAML.
                    self.assertEqual(test["monitors"], [MONITOR])
                    if device_type == "qemu":
                        self.assertEqual((deploy["to"], boot["method"]), ("tmpfs", "qemu"))
                        self.assertEqual(deploy["images"]["stick"]["url"], STICK_URL)
                        self.assertIn("bootindex=0", deploy["images"]["stick"]["image_arg"])
                        self.assertEqual(deploy["images"]["vars"]["url"],
                                         "file://" + ARCHES[arch].default_firmware.vars)
                        self.assertEqual(job["context"]["arch"], {"x64": "amd64", "aa64": "arm64"}[arch])
                    else:
                        self.assertEqual((deploy["to"], boot["method"]), ("flasher", "minimal"))
                        self.assertEqual(deploy["images"], {"image": {"url": STICK_URL}})
                        self.assertNotIn("context", job)

    def test_what_it_refuses(self):
        for name, (arch, url, device_type), said in (
                ("an architecture with no template", ("riscv64", STICK_URL, "qemu"), "no job template for 'riscv64'"),
                ("a path for a URL", ("x64", "build/GrayRamp.img", "qemu"), "is no URL"),
                ("a device type with a space", ("x64", STICK_URL, "seco b68"), "is no LAVA device type")):
            with self.subTest(name), self.assertRaisesRegex(lava.JobError, said):
                lava.make_job(LAB, arch, url, device_type)

    def test_the_command(self):
        job_tool = tool("lava-job")
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stderr(err):
            self.assertEqual(job_tool.main(["--stick", STICK_URL, "--device-type", "qemu", "--arch", "x64"], out), 0)
            self.assertEqual(yaml.safe_load(out.getvalue()), lava.make_job(LAB, "x64", STICK_URL, "qemu"))
            self.assertEqual(job_tool.main(["--stick", STICK_URL, "--device-type", "qemu", "--arch", "ia32"], out), 2)
        self.assertIn("error: no job template for 'ia32'", err.getvalue())
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "job.yaml")
            self.assertEqual(job_tool.main(["--stick", STICK_URL, "--device-type", "b68", "--arch", "aa64",
                                            "--out", path]), 0)
            self.assertEqual(yaml.safe_load(read(path))["device_type"], "b68")


def dictionary(name):
    """{variable: value} of a device dictionary's {% set %} lines."""
    found = {}
    for key, value in re.findall(r"\{%\s*set\s+(\w+)\s*=\s*(.*?)\s*%\}", read(os.path.join(LAB, "devices", name)), re.S):
        found[key] = yaml.safe_load(value)
    return found


class Devices(unittest.TestCase):
    def test_the_stand_ins_boot_as_make_check_does(self):
        """Each QEMU stand-in's machine and firmware are those harness/arches.py
        gives the architecture, and its one display one its firmware drives."""
        for arch in lava.templates(LAB):
            with self.subTest(arch):
                facts = ARCHES[arch]
                device = dictionary("qemu-%s.jinja2" % arch)
                options = device["extra_options"]
                # The template's own machine and cpu variables, where it has them; else options.
                given = options + ["-%s %s" % (key, device[key]) for key in ("machine", "cpu") if key in device]
                machine = [" ".join(facts.machine[i:i + 2]) for i in range(0, len(facts.machine), 2)]
                self.assertEqual(sorted(o for o in given if o.split()[0] in ("-machine", "-cpu", "-accel")),
                                 sorted(machine + ["-accel tcg"] * ("-accel" not in facts.machine)))
                self.assertIn("-drive if=pflash,format=raw,readonly=on,file=%s" % facts.default_firmware.code, options)
                # A display the architecture's firmware drives: -vga std is VGA.
                displays = [o.split()[1] for o in options if o.startswith("-device ")] + ["VGA"] * ("-vga std" in options)
                self.assertEqual([d for d in displays if d in facts.devices], [d for d in displays if d in DEVICES])
                self.assertEqual(len([d for d in displays if d in facts.devices]), 1, displays)
                self.assertIn("-device qemu-xhci,id=xhci", options)

    def test_the_real_board_leaves_the_lab_its_own_values_to_fill_in(self):
        device = dictionary("board-example.jinja2")
        self.assertIn("{IMAGE}", " ".join(device["flasher_deploy_commands"]))
        values = " ".join([*device["flasher_deploy_commands"], device["power_on_command"], device["power_off_command"],
                           device["hard_reset_command"], device["connection_command"]])
        # The lab's own values: each word in capitals that the comment names is in a command.
        said = re.search(r"word in capitals: ([A-Z0-9_, \n]+)\.", read(os.path.join(LAB, "devices", "board-example.jinja2")))
        for word in re.split(r",\s*", said.group(1).strip()):
            self.assertIn(word, values)
        for key in ("power_on_command", "power_off_command", "hard_reset_command"):
            self.assertIn("PDU_PORT", device[key], key)


class RealLog(unittest.TestCase):
    """A real lava-run log, cut down (data/lava-run.log)."""

    @classmethod
    def setUpClass(cls):
        cls.text = read(REAL_LOG)

    def test_its_test_cases(self):
        self.assertEqual(lava.test_cases(self.text), [
            ("grayramp.exit_status", "pass", None, None),
            ("grayramp.pauses_taken", "pass", "1873", "ms"),
            ("gop.blt_video_to_video", "fail", None, None),
            ("no_fault_seen", "fail", None, None)])
        out = io.StringIO()
        self.assertEqual(tool("lava-cases").main([REAL_LOG], out), 0)
        self.assertIn("pass     grayramp.pauses_taken          1873 ms\n", out.getvalue())

    def test_the_boards_lines_as_they_were(self):
        lines = console_lines(self.text.encode())
        # LAVA dropped the screen's escapes' ESC; the quotes are the board's again.
        self.assertTrue(lines[0].startswith("[2J[01;01H[=3h"), lines[0])
        self.assertTrue(lines[0].endswith('BdsDxe: loading Boot0001 "UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:03.0-1" '
                                          'from PciRoot(0x0)/Pci(0x3,0x0)/USB(0x0,0x0)'), lines[0])
        self.assertEqual(lines[1], "GrayRamp-cases: start")
        self.assertIn('GrayRamp-report: 1 {"grayramp-stick":1,"report":"0001","arch":"x64","firmware":{"ve 8ef5f1a0',
                      lines)
        self.assertIn("GrayRamp: report \\GrayRamp\\reports\\0001.json written", lines)
        # Read after the monitor ended, as feedback.
        self.assertEqual(lines[-2:], ["GrayRamp-report: end 0001.json 1036",
                                      "GrayRamp: press a key to return to the boot manager (30 s)"])

    def test_the_tests_model_of_lavas_log_is_the_real_one(self):
        """builders.lava_log, which test_contract makes whole logs with,
        writes each of the board's lines as lava-run did."""
        real = [line for line in self.text.splitlines() if '"lvl": "target"' in line or '"lvl": "feedback"' in line]
        lines = console_lines(self.text.encode())
        feedback = next(i for i, line in enumerate(real) if '"lvl": "feedback"' in line)
        made = lava_log(lines, feedback_from=feedback).splitlines()
        undated = re.compile(r'^\{"dt": "[^"]*", ')
        self.assertEqual([undated.sub("", line) for line in made], [undated.sub("", line) for line in real])

    def test_the_monitor_finds_the_cases_lava_found(self):
        """The board's lines, as the monitor reads them (CR CR LF, the
        pty's), give the cases LAVA recorded."""
        console = "\r\r\n".join(console_lines(self.text.encode()))
        self.assertEqual([(c["test_case_id"], c["result"]) for c in monitor_cases(console)],
                         [(case, result) for case, result, _, _ in lava.test_cases(self.text)])


if __name__ == "__main__":
    unittest.main()
