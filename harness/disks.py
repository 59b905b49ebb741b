"""The report disk: a small FAT image that the Shell writes its reports to
(what the image printed, its exit status, memory maps) and that the harness
reads with mtools once QEMU has powered off. Unlike the serial console it
loses nothing under load: the firmware writes it through its block driver,
and QEMU to a file.
"""

import os
import subprocess

from harness.errors import FirmwareError
from harness.shell import REPORT_TAG

SIZE_MIB = 4


def make_report_disk(path):
    with open(path, "wb") as f:
        f.truncate(SIZE_MIB << 20)
    # A whole-disk FAT volume; the firmware reads it without a partition table.
    _mtools(["mformat", "-i", path, "-T", str(SIZE_MIB * 2048), "-h", "2", "-s", "32",
             "-v", "GRREPORT", "::"])
    tag = path + ".tag"
    with open(tag, "wb") as f:
        f.write(b"GrayRamp report disk\r\n")
    _mtools(["mcopy", "-i", path, tag, "::/" + REPORT_TAG])
    os.unlink(tag)


def read_report(path, name):
    """The bytes of file name on the report disk, or None if it is not there."""
    listing = subprocess.run(["mdir", "-b", "-i", path, "::/"], capture_output=True, timeout=30)
    names = {os.path.basename(line.strip()).upper()
             for line in listing.stdout.decode(errors="replace").splitlines()}
    if name.upper() not in names:
        return None
    return _mtools(["mcopy", "-n", "-i", path, "::/" + name, "-"])


def _mtools(command):
    try:
        done = subprocess.run(command, capture_output=True, timeout=30,
                              env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    except FileNotFoundError:
        raise FirmwareError("%s is missing: apt-get install mtools" % command[0])
    if done.returncode != 0:
        raise FirmwareError("%s failed: %s" % (" ".join(command), done.stderr.decode(errors="replace")))
    return done.stdout
