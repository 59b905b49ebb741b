"""GopProbe's findings read (harness.probe), and the display devices the
probe's display= names (harness.arches.device_named)."""

import os
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from harness import arches  # noqa: E402
from harness.arches import DEVICES, device_named  # noqa: E402
from harness.probe import IDENTITY_KEYS, parse_probe  # noqa: E402

RAMFB = "path VenHw(557423A1-63AB-406C-BE7E-91CDBC08C457)/AcpiAdr(0x80010300)"
START = ["grayramp-probe=1", "instances=1", "located=0xe6747b8"]
REST = ["max_mode=1", "current_mode=0", "mode.0=640x480 pixel_format=BGR pixels_per_scan_line=640",
        "pixel_format=BGR", "pixels_per_scan_line=640", "resolution=640x480", "frame_buffer_base=0x80000000",
        "frame_buffer_size=0x12c000", "end"]


def probe(*identity):
    return "\r\n".join(START + list(identity) + REST).encode() + b"\r\n"


class Identity(unittest.TestCase):
    def test_each_line_as_the_probe_words_it(self):
        facts = parse_probe(probe("display_path=PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)",
                                  "display=pci 1234:1111:030000",
                                  "driver=file \\drivers\\1\\a=b.efi", "driver_image=pe-3584-cb07222b"))
        self.assertEqual({key: facts[key] for key in IDENTITY_KEYS},
                         {"display_path": "PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)",
                          "display": "pci 1234:1111:030000",
                          # only the first "=" ends the key
                          "driver": "file \\drivers\\1\\a=b.efi", "driver_image": "pe-3584-cb07222b"})
        self.assertEqual(facts["resolution"], [640, 480])

    def test_what_the_probe_could_not_tell_is_none(self):
        cases = {
            "a device with no path, a driver in no image": (
                ["display=unknown", "driver=unknown"],
                {"display": "unknown", "display_path": None, "driver": "unknown", "driver_image": None}),
            "an older probe": ([], dict.fromkeys(IDENTITY_KEYS)),
        }
        for name, (lines, expected) in cases.items():
            with self.subTest(name):
                facts = parse_probe(probe(*lines))
                self.assertEqual({key: facts[key] for key in IDENTITY_KEYS}, expected)

    def test_no_graphics_output_has_none_of_them(self):
        facts = parse_probe(b"grayramp-probe=1\r\ninstances=0\r\nend\r\n")
        self.assertEqual({key: facts[key] for key in IDENTITY_KEYS}, dict.fromkeys(IDENTITY_KEYS))


class DeviceNamed(unittest.TestCase):
    def test_the_probes_display_names_its_device(self):
        cases = {
            "pci 1234:1111:030000": "VGA",
            # the same ids, another class
            "pci 1234:1111:038000": "bochs-display",
            "pci 1af4:1050:030000": "virtio-vga",
            "pci 1af4:1050:038000": "virtio-gpu-pci",
            RAMFB: "ramfb",
            # ids alone, a class of no device, a path of none, and nothing
            "pci 1234:1111": None,
            "pci 1234:1111:030001": None,
            "path PciRoot(0x0)/Pci(0x3,0x0)/AcpiAdr(0x80010100)": None,
            "unknown": None,
            None: None,
        }
        for display, name in cases.items():
            with self.subTest(display):
                self.assertEqual(device_named(display), name)

    def test_every_device_is_told_apart(self):
        for name, device in DEVICES.items():
            with self.subTest(name):
                self.assertTrue(device.displays)
                for display in device.displays:
                    self.assertEqual(device_named(display), name)

    def test_an_id_two_devices_share_names_neither(self):
        shared = {"VGA": arches.Device("VGA", True, ("pci 1234:1111:030000",)),
                  "twin": arches.Device("twin", True, ("pci 1234:1111:030000", "pci 1234:2222:030000"))}
        with mock.patch.dict(arches.DEVICES, shared, clear=True):
            self.assertIsNone(device_named("pci 1234:1111:030000"))
            self.assertEqual(device_named("pci 1234:2222:030000"), "twin")


if __name__ == "__main__":
    unittest.main()
