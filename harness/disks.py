"""The disks a machine is given, as QEMU arguments: a FAT drive made from a
directory tree (the image, the probe, startup.nsh), a USB stick image, and
the report disk.

The report disk is a small FAT image that the Shell writes its reports to
(what the image printed, its exit status, memory maps) and that the harness
reads with mtools once QEMU has powered off. Unlike the serial console it
loses nothing under load: the firmware writes it through its block driver,
and QEMU to a file.
"""

import os
import shutil
import subprocess

from harness.errors import FirmwareError

REPORT_TAG = "REPORT.TAG"  # tells startup.nsh which drive is the report disk
REPORT_SIZE_MIB = 4


def fat_tree(directory, files, drive="fat", device_options=""):
    """Writes files ({path in the drive: bytes or a host path}) under
    directory; returns the QEMU arguments of a read-only FAT drive of it,
    named drive, its virtio-blk device given device_options (",bootindex=0")."""
    for path, content in files.items():
        target = os.path.join(directory, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(content, bytes):
            with open(target, "wb") as f:
                f.write(content)
        else:
            shutil.copyfile(content, target)
    return ("-drive", "if=none,id=%s,format=raw,readonly=on,file=fat:%s" % (drive, directory),
            "-device", "virtio-blk-pci,drive=%s%s" % (drive, device_options))


def _stick_drive(image, writable):
    return ("-drive", "if=none,id=stick,format=raw,%sfile=%s" % ("" if writable else "readonly=on,", image))


def usb_stick(image, writable=False):
    """The QEMU arguments of a disk image plugged in as a USB stick:
    write-protected, unless the firmware is to write to it."""
    return _stick_drive(image, writable) + (
        "-device", "qemu-xhci", "-device", "usb-storage,drive=stick,removable=on")


def virtio_disk(image, writable=False):
    """The QEMU arguments of a disk image as a virtio disk, for firmware
    that drives no USB host (Debian's RISC-V U-Boot)."""
    return _stick_drive(image, writable) + ("-device", "virtio-blk-pci,drive=stick")


class ReportDisk:
    def __init__(self, path):
        self.path = path
        with open(path, "wb") as f:
            f.truncate(REPORT_SIZE_MIB << 20)
        # A whole-disk FAT volume; the firmware reads it without a partition table.
        _mtools(["mformat", "-i", path, "-T", str(REPORT_SIZE_MIB * 2048), "-h", "2", "-s", "32",
                 "-v", "GRREPORT", "::"])
        tag = path + ".tag"
        with open(tag, "wb") as f:
            f.write(b"GrayRamp report disk\r\n")
        _mtools(["mcopy", "-i", path, tag, "::/" + REPORT_TAG])
        os.unlink(tag)

    def args(self):
        return ("-drive", "if=none,id=report,format=raw,file=" + self.path,
                "-device", "virtio-blk-pci,drive=report")

    def read(self, name):
        """The bytes of file name on the disk, or None if it is not there.
        Only once QEMU has ended: the firmware may still be writing."""
        listing = subprocess.run(["mdir", "-b", "-i", self.path, "::/"], capture_output=True, timeout=30)
        names = {os.path.basename(line.strip()).upper()
                 for line in listing.stdout.decode(errors="replace").splitlines()}
        if name.upper() not in names:
            return None
        return _mtools(["mcopy", "-n", "-i", self.path, "::/" + name, "-"])

    def keep(self, log_dir):
        """Copies every file on the disk to log_dir/report/, for a person."""
        reports = os.path.join(log_dir, "report")
        shutil.rmtree(reports, ignore_errors=True)
        try:
            os.makedirs(reports)
            subprocess.run(["mcopy", "-s", "-n", "-i", self.path, "::/*", reports],
                           capture_output=True, timeout=30)
        except (OSError, subprocess.SubprocessError):
            pass  # a help for a person; never the cause of a failure


def run_mtools(command):
    """An mtools command's CompletedProcess; FirmwareError if mtools is missing."""
    try:
        return subprocess.run(command, capture_output=True, timeout=30, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    except FileNotFoundError:
        raise FirmwareError("%s is missing: apt-get install mtools" % command[0], "missing")


def _mtools(command):
    done = run_mtools(command)
    if done.returncode != 0:
        raise FirmwareError("%s failed: %s" % (" ".join(command), done.stderr.decode(errors="replace")),
                            "report-disk")
    return done.stdout
