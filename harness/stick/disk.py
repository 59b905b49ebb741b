r"""Reading a stick's disk: the reports the runner wrote to
\GrayRamp\reports\NNNN.json, one a boot, found on a disk image, a
stick's block device or its mounted path (never written to), or printed
in a capture of the board's console (harness.capture). Their bytes only:
harness.stick.judge reads and judges each."""

import os
import re
import struct
import tempfile
import uuid

from harness import capture
from harness.disks import run_mtools
from harness.errors import NoVerdict

REPORTS = ("GrayRamp", "reports")  # \GrayRamp\reports\ on the stick's ESP
REPORT_NAME = re.compile(r"^(\d{4})\.json$", re.I)

SECTOR = 512
ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
MBR_ESP = 0xEF
MAX_ESP = 2 << 30  # copied whole to be read: a larger one is read from its mounted path


class StickError(NoVerdict):
    """A stick that could not be read: the message says what to do."""

    def __init__(self, message):
        super().__init__(message, "stick")


def read_reports(source):
    """[(name, bytes)] of every NNNN.json in \\GrayRamp\\reports\\, by number,
    from a mounted stick's directory, or a disk image or block device
    opened read-only; or of those in the reports directory itself, or of
    one report file, given directly; or of those printed in a capture of
    the board's console (harness.capture)."""
    if not os.path.exists(source):
        raise StickError("no stick at %s: give the image (make image writes build/GrayRamp.img), the stick's "
                         "block device (/dev/sdX), the path it is mounted at, or a capture of the board's console"
                         % source)
    if os.path.isdir(source):
        parent, name = os.path.split(os.path.abspath(source))
        # \GrayRamp\reports itself, by its reports or its name (FAT's, in any case).
        if any(REPORT_NAME.match(entry) for entry in os.listdir(source)) or \
                [os.path.basename(parent).lower(), name.lower()] == [n.lower() for n in REPORTS]:
            return _reports_of(source)
        return _reports_in_directory(source)
    if REPORT_NAME.match(os.path.basename(source)):
        return _reports_of(os.path.dirname(source) or ".", os.path.basename(source))
    if is_capture_file(source):
        with open(source, "rb") as f:
            found = capture.read_capture(f.read(), source)
        if not found:
            raise StickError("%s is no stick (no disk's boot sector) and no capture of a board's console with a "
                             "report in it (no \"%sbegin\" line)" % (source, capture.LAB.report_prefix))
        return found
    with tempfile.TemporaryDirectory(prefix="grayramp-stick-") as scratch:
        volume = _copy_esp(source, os.path.join(scratch, "esp.img"))
        return _reports_in_volume(volume, source)


def is_capture_file(source):
    """Whether source is a regular file holding a console capture, not a disk image."""
    if not os.path.isfile(source):
        return False
    with open(source, "rb") as f:
        return capture.is_capture(f.read(512))


def _child(directory, name):
    """directory's entry called name in any case (FAT's names), or None."""
    try:
        entries = os.listdir(directory)
    except OSError as error:
        raise StickError("cannot read %s: %s" % (directory, error.strerror))
    return next((os.path.join(directory, e) for e in entries if e.lower() == name.lower()), None)


def _reports_in_directory(root):
    directory = root
    for name in REPORTS:
        directory = _child(directory, name) if directory else None
    if not directory or not os.path.isdir(directory):
        raise StickError("no reports on %s (no \\GrayRamp\\reports\\): boot a board from the stick first" % root)
    return _reports_of(directory)


def _reports_of(directory, only=None):
    """[(name, bytes)] of the NNNN.json files in directory (or the one
    called only), by number."""
    found = []
    for entry in sorted(os.listdir(directory)) if only is None else [only]:
        if REPORT_NAME.match(entry):
            with open(os.path.join(directory, entry), "rb") as f:
                found.append((_report_name(entry), f.read()))
    return _by_number(found)


def _report_name(name):
    """NNNN.json, whatever case the FAT volume shows it in."""
    return name.upper().replace(".JSON", ".json")


def _by_number(found):
    return sorted(found, key=lambda item: int(REPORT_NAME.match(item[0]).group(1)))


def esp_extent(f, size):
    """(offset, length) in bytes of the EFI System Partition of the disk
    open in f: from its GPT, else its MBR, else the whole disk when it is
    one FAT volume."""
    head = f.read(34 * SECTOR)
    if head[SECTOR:SECTOR + 8] == b"EFI PART":
        entries_lba, count, entry_size = struct.unpack_from("<QII", head, SECTOR + 72)
        f.seek(entries_lba * SECTOR)
        entries = f.read(count * entry_size) if 0 < count <= 1024 and 128 <= entry_size <= 4096 else b""
        for i in range(len(entries) // entry_size if entries else 0):
            type_guid, _, first, last = struct.unpack_from("<16s16sQQ", entries, i * entry_size)
            if uuid.UUID(bytes_le=type_guid) == ESP_TYPE and last >= first:
                return first * SECTOR, (last - first + 1) * SECTOR
        raise StickError("its GPT has no EFI System Partition")
    if head[510:512] == b"\x55\xaa":
        for i in range(4):
            kind, first, sectors = struct.unpack_from("<4xB3xII", head, 446 + 16 * i)
            if kind == MBR_ESP and sectors:
                return first * SECTOR, sectors * SECTOR
        if head[82:87] == b"FAT32" or head[54:59] in (b"FAT16", b"FAT12"):
            return 0, size
    raise StickError("it holds neither a GPT nor an MBR with an EFI System Partition, nor a FAT volume")


def _copy_esp(source, target):
    """Copies the ESP of the disk at source (opened read-only) to target."""
    try:
        with open(source, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            f.seek(0)
            try:
                offset, length = esp_extent(f, size)
            except StickError as error:
                raise StickError("%s is no stick: %s" % (source, error))
            if length > MAX_ESP:
                raise StickError("the EFI System Partition on %s is %d MiB: mount it and give the mounted path"
                                 % (source, length >> 20))
            if offset + length > size:
                raise StickError("%s ends before its EFI System Partition does (%d of %d bytes): is the image "
                                 "whole?" % (source, size, offset + length))
            f.seek(offset)
            with open(target, "wb") as out:
                remaining = length
                while remaining:
                    chunk = f.read(min(remaining, 4 << 20))
                    if not chunk:
                        break
                    out.write(chunk)
                    remaining -= len(chunk)
    except PermissionError:
        raise StickError("cannot read %s: permission denied (a block device needs root, or a user in the "
                         "disk group)" % source)
    except IsADirectoryError:
        raise StickError("%s is a directory" % source)
    except OSError as error:
        raise StickError("cannot read %s: %s" % (source, error.strerror or error))
    return target


def _reports_in_volume(volume, source):
    folder = "::/" + "/".join(REPORTS)
    listing = run_mtools(["mdir", "-b", "-i", volume, folder])
    if listing.returncode != 0:
        said = listing.stderr.decode(errors="replace").strip()
        if "not found" in said.lower() or "no such" in said.lower():
            raise StickError("no reports on %s (no \\GrayRamp\\reports\\): boot a board from the stick first"
                             % source)
        raise StickError("cannot read the FAT volume on %s: %s" % (source, said))
    found = []
    for line in listing.stdout.decode(errors="replace").splitlines():
        name = line.strip().rsplit("/", 1)[-1]
        if REPORT_NAME.match(name):
            done = run_mtools(["mcopy", "-n", "-i", volume, "%s/%s" % (folder, name), "-"])
            if done.returncode != 0:
                raise StickError("cannot read %s from %s: %s" % (name, source, done.stderr.decode(errors="replace")))
            found.append((_report_name(name), done.stdout))
    return _by_number(found)
