"""Boots Debian's UEFI firmware in QEMU with a GrayRamp image and watches it.

A Machine owns one QEMU process, its temporary directory, a QMP socket and
the serial console. Everything has a hard deadline: a machine that hangs is
killed and its serial log is put into the error. Nothing is left running.

The UEFI Shell runs the image from startup.nsh. The script writes sentinel
bytes straight to the serial port's data register with the Shell's `mm`
command, so they reach the harness without being drawn on the screen that is
being checked.
"""

import functools
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

START_MARK = "#GR>"
RETURN_MARK = "#GR<"
EXIT_PREFIX = "GRAYRAMP-EXIT "
FAILURE_LINE = "Loading Graphics_Output_Protocol error!"
ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


class FirmwareError(Exception):
    """The firmware run did not go as the harness expected."""


@dataclass(frozen=True)
class Arch:
    name: str
    qemu: str
    code: str
    vars: str
    machine: tuple
    boot_file: str
    # The Shell's `mm` arguments that write one byte to the serial port's
    # data register, with the byte's value inserted at {value}.
    serial_poke: str
    display: tuple  # the default display device
    kvm: bool = False  # KVM if this host can run it (kvm_usable), else TCG
    # A display device that takes xres/yres, for other modes and as the first
    # of two displays, and the device to add as the second display.
    sized_display: str = "VGA"
    second_display: str = "secondary-vga"


ARCHES = {
    "ia32": Arch(
        name="ia32",
        qemu="qemu-system-i386",
        code="/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
        vars="/usr/share/OVMF/OVMF32_VARS_4M.fd",
        # Debian's only IA32 build needs SMM, which KVM lacks here: TCG.
        machine=("-machine", "q35,smm=on", "-accel", "tcg",
                 "-global", "driver=cfi.pflash01,property=secure,value=on"),
        boot_file="BOOTIA32.EFI",
        serial_poke="mm 0x3F8 {value} -IO -w 1 -n",
        display=("-device", "VGA,id=display0"),
    ),
    "x64": Arch(
        name="x64",
        qemu="qemu-system-x86_64",
        code="/usr/share/OVMF/OVMF_CODE_4M.fd",
        vars="/usr/share/OVMF/OVMF_VARS_4M.fd",
        # This build needs no SMM, so KVM can run it where it is usable.
        machine=("-machine", "q35"),
        kvm=True,
        boot_file="BOOTX64.EFI",
        serial_poke="mm 0x3F8 {value} -IO -w 1 -n",
        display=("-device", "VGA,id=display0"),
    ),
    "aa64": Arch(
        name="aa64",
        qemu="qemu-system-aarch64",
        code="/usr/share/AAVMF/AAVMF_CODE.fd",  # already padded to the 64 MiB flash
        vars="/usr/share/AAVMF/AAVMF_VARS.fd",
        machine=("-machine", "virt", "-cpu", "max", "-accel", "tcg"),
        boot_file="BOOTAA64.EFI",
        # The virt board's PL011 has its data register at the start of its page.
        serial_poke="mm 0x09000000 {value} -MMIO -w 1 -n",
        display=("-device", "ramfb,id=display0"),
        # AAVMF drives no VGA. ramfb has no mode options, and with ramfb and a
        # virtio-gpu together the Shell fails to start, so both are virtio-gpu.
        sized_display="virtio-gpu-pci",
        second_display="virtio-gpu-pci",
    ),
    # X64 with Secure Boot on and Debian's snakeoil test keys enrolled (PK,
    # KEK and db), so it starts only images signed with PkKek-1-snakeoil.
    # The variable store is guarded by SMM, hence smm=on and secure flash.
    "x64-secureboot": Arch(
        name="x64-secureboot",
        qemu="qemu-system-x86_64",
        code="/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd",
        vars="/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
        machine=("-machine", "q35,smm=on", "-accel", "tcg",
                 "-global", "driver=cfi.pflash01,property=secure,value=on"),
        boot_file="BOOTX64.EFI",
        serial_poke="mm 0x3F8 {value} -IO -w 1 -n",
        display=("-device", "VGA,id=display0"),
    ),
}


def strip_escapes(text):
    return ESCAPE_SEQUENCE.sub("", text).replace("\r", "")


def poke_lines(arch, mark):
    return [arch.serial_poke.format(value=hex(ord(c))) for c in mark]


def shell_quote(argument):
    return '"' + argument.replace('"', '^"') + '"'


def run_lines(arch, arguments=(), hold_seconds=2):
    """Shell lines for one start of the image: mark the start, run it, save
    %lasterror%, mark the return, hold the screen still for a moment, then
    report the saved status."""
    command = " ".join(["GrayRamp.efi"] + [shell_quote(a) for a in arguments])
    lines = poke_lines(arch, START_MARK) + [command, "set -v rc %lasterror%"]
    lines += poke_lines(arch, RETURN_MARK)
    if hold_seconds:
        lines.append("stall %d" % (hold_seconds * 1000000))
    return lines + ["echo " + EXIT_PREFIX + "%rc%"]


def shell_script(lines):
    """A startup.nsh that runs lines from the FAT drive, then powers off. It
    is written in UCS-2 with a byte order mark, so arguments may hold any
    character."""
    text = "\r\n".join(["@echo -off", "fs0:", *lines, "reset -s"]) + "\r\n"
    return "\ufeff".encode("utf-16-le") + text.encode("utf-16-le")


def startup_script(arch, *, arguments=(), runs=1, hold_seconds=2):
    return shell_script(run_lines(arch, arguments, hold_seconds) * runs)


@dataclass
class Frame:
    """One screendump: its size and what the harness made of its pixels."""
    width: int
    height: int
    kind: str  # "solid", "tear" (a fill caught mid-way) or "other"
    levels: tuple  # solid: (level,); tear: (new, old); other: ()
    gray: bool
    digest: str = ""  # identifies the exact pixels
    elapsed: float = 0.0  # machine seconds since the image started
    taken: float = 0.0  # Machine.clock() when the dump was taken

    @property
    def level(self):
        return self.levels[0] if self.kind == "solid" else None


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    # P6, width, height, maxval, one whitespace byte, then RGB triplets.
    fields = []
    position = 0
    while len(fields) < 4:
        while data[position:position + 1].isspace():
            position += 1
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise FirmwareError("unexpected screendump format in %s" % path)
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[position + 1:position + 1 + width * height * 3]


def _prefix_run(pixels, pixel):
    """How many bytes at the start of pixels repeat the 3-byte pixel."""
    pattern = pixel * (len(pixels) // 3)
    if pixels == pattern:
        return len(pixels)
    low, high = 0, len(pixels) // 3  # in pixels: low matches, high does not
    while high - low > 1:
        middle = (low + high) // 2
        if pixels[:middle * 3] == pattern[:middle * 3]:
            low = middle
        else:
            high = middle
    return low * 3


def classify(width, height, pixels):
    first = pixels[:3]
    run = _prefix_run(pixels, first)
    is_gray = lambda p: p[0] == p[1] == p[2]
    if run == len(pixels):
        return Frame(width, height, "solid", (first[0],), is_gray(first))
    rest = pixels[run:]
    second = rest[:3]
    if _prefix_run(rest, second) == len(rest):
        # Fills paint from the top: newer level above, older below.
        return Frame(width, height, "tear", (first[0], second[0]),
                     is_gray(first) and is_gray(second))
    # Keep a little of what was seen, for the failure message.
    colours = sorted({pixels[i:i + 3] for i in range(0, len(pixels), 3 * 251)})
    return Frame(width, height, "other", tuple(c.hex() for c in colours[:6]), False)


# A BIOS image whose reset vector runs FNINIT and then writes to
# isa-debug-exit, which ends QEMU with status 3. Some nested hosts offer
# /dev/kvm but cannot run x87 instructions under it, and OVMF needs them.
KVM_PROBE_CODE = bytes.fromhex("9bdbe3" "b001" "e6f4" "f4")  # fninit; mov al,1; out 0xf4,al; hlt


@functools.lru_cache(maxsize=None)
def kvm_usable():
    if not os.access("/dev/kvm", os.R_OK | os.W_OK) or not shutil.which("qemu-system-x86_64"):
        return False
    rom = bytearray(b"\xf4" * 65536)  # hlt everywhere else
    rom[0xFFF0:0xFFF0 + len(KVM_PROBE_CODE)] = KVM_PROBE_CODE
    with tempfile.TemporaryDirectory(prefix="grayramp-kvm-") as directory:
        path = os.path.join(directory, "probe.rom")
        with open(path, "wb") as f:
            f.write(rom)
        try:
            done = subprocess.run(
                ["qemu-system-x86_64", "-accel", "kvm", "-bios", path, "-nodefaults",
                 "-display", "none", "-device", "isa-debug-exit,iobase=0xf4,iosize=4"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                timeout=5)  # killed on expiry: a failing KVM leaves QEMU stopped, not exited
        except subprocess.TimeoutExpired:
            return False
    return done.returncode == 3


class Qmp:
    def __init__(self, path, deadline):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise FirmwareError("QMP socket never came up")
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb", buffering=0)
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise FirmwareError("QEMU closed the QMP connection")
        return json.loads(line)

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.file.write(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise FirmwareError("QMP %s failed: %s" % (command, reply["error"]))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Machine:
    """One firmware boot. Use as a context manager:

        with Machine("ia32", files={...}) as machine:
            machine.wait_for(...)
    """

    def __init__(self, arch="ia32", *, files=None, disk=None, displays=None, timeout=180, extra_args=(),
                 name="machine", window=False):
        self.arch = ARCHES[arch]
        self.files = files  # path in the FAT drive -> bytes or a host path
        self.disk = disk  # or a disk image, attached as a USB stick
        self.displays = self.arch.display if displays is None else tuple(displays)
        self.timeout = timeout
        self.extra_args = tuple(extra_args)
        self.name = name
        self.window = window  # show the screen in a QEMU window as well
        self.serial = bytearray()
        self.serial_lock = threading.Condition()
        self.process = None
        self.qmp = None
        self.dir = None
        self.frames_dir = None
        self.paused_seconds = 0.0

    # -- lifetime ---------------------------------------------------------
    def __enter__(self):
        # Short: unix socket paths are limited to about 100 bytes.
        self.dir = tempfile.mkdtemp(prefix="grayramp-")
        self.frames_dir = os.path.join(self.dir, "frames")
        os.makedirs(self.frames_dir)
        self.deadline = time.monotonic() + self.timeout
        fat = os.path.join(self.dir, "fat")
        for path, content in (self.files or {}).items():
            target = os.path.join(fat, *path.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(content, (bytes, str)) and not (
                    isinstance(content, str) and os.path.isfile(content)):
                with open(target, "wb") as f:
                    f.write(content.encode() if isinstance(content, str) else content)
            else:
                shutil.copyfile(content, target)
        vars_copy = os.path.join(self.dir, "vars.fd")
        shutil.copyfile(self.arch.vars, vars_copy)
        qmp_path = os.path.join(self.dir, "qmp.sock")
        serial_path = os.path.join(self.dir, "serial.sock")
        command = [
            self.arch.qemu, *self.arch.machine, *self.accel_args(), "-m", "256",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + self.arch.code,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
            *self.drive_args(fat),
            "-nodefaults", "-nic", "none", "-display", "gtk" if self.window else "none",
            *self.displays,
            "-chardev", "socket,id=serial0,path=%s,server=on,wait=on" % serial_path,
            "-serial", "chardev:serial0",
            "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
            "-no-reboot", *self.extra_args,
        ]
        self.command = command
        self.stderr = open(os.path.join(self.dir, "qemu.stderr"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)
        try:
            self.serial_sock = self._connect(serial_path)
            self.reader = threading.Thread(target=self._read_serial, daemon=True)
            self.reader.start()
            self.qmp = Qmp(qmp_path, self.deadline)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, kind, value, traceback):
        if self.qmp:
            self.qmp.close()
        if getattr(self, "serial_sock", None):
            self.serial_sock.close()
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.stderr.close()
        if self.dir:
            with open(os.path.join(self.dir, "serial.log"), "wb") as f:
                f.write(bytes(self.serial))
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def accel_args(self):
        if not self.arch.kvm:
            return ()  # the machine arguments say
        return ("-accel", "kvm" if kvm_usable() else "tcg")

    def drive_args(self, fat):
        if self.disk:
            return ("-drive", "if=none,id=stick,format=raw,readonly=on,file=" + self.disk,
                    "-device", "qemu-xhci", "-device", "usb-storage,drive=stick,removable=on")
        return ("-drive", "if=none,id=fat,format=raw,readonly=on,file=fat:" + fat,
                "-device", "virtio-blk-pci,drive=fat")

    def _connect(self, path):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            if self.process.poll() is not None:
                raise FirmwareError("QEMU exited at start:\n%s" % self.qemu_stderr())
            try:
                sock.connect(path)
                return sock
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > self.deadline:
                    raise FirmwareError("serial socket never came up")
                time.sleep(0.02)

    def _read_serial(self):
        while True:
            try:
                chunk = self.serial_sock.recv(65536)
            except OSError:
                chunk = b""
            with self.serial_lock:
                if not chunk:
                    self.serial_closed = True
                    self.serial_lock.notify_all()
                    return
                self.serial += chunk
                self.serial_lock.notify_all()

    def qemu_stderr(self):
        try:
            with open(os.path.join(self.dir, "qemu.stderr"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    # -- serial console ---------------------------------------------------
    def text(self, start=0, end=None):
        with self.serial_lock:
            data = bytes(self.serial[start:end])
        return data.decode("latin-1")

    def fail(self, message):
        log = strip_escapes(self.text())
        raise FirmwareError("%s\n--- serial console (%s) ---\n%s\n--- end ---\n%s" % (
            message, self.name, log[-6000:], self.qemu_stderr()[-2000:]))

    def wait_for(self, needle, start=0, timeout=None):
        """Waits until needle shows on the serial console at or after byte
        offset start; returns the offset just past it and when it arrived."""
        limit = self.deadline if timeout is None else min(self.deadline, time.monotonic() + timeout)
        needle = needle.encode("latin-1")
        with self.serial_lock:
            while True:
                index = self.serial.find(needle, start)
                if index >= 0:
                    return index + len(needle), time.monotonic()
                if getattr(self, "serial_closed", False):
                    self.serial_lock.release()
                    try:
                        self.fail("console closed before %r showed" % needle)
                    finally:
                        self.serial_lock.acquire()
                remaining = limit - time.monotonic()
                if remaining <= 0:
                    self.serial_lock.release()
                    try:
                        self.fail("timed out waiting for %r" % needle)
                    finally:
                        self.serial_lock.acquire()
                self.serial_lock.wait(min(remaining, 0.5))

    def has(self, needle, start=0):
        with self.serial_lock:
            return self.serial.find(needle.encode("latin-1"), start) >= 0

    def send(self, data):
        self.serial_sock.sendall(data)

    def skip_countdown(self):
        """Answers the Shell's 'Press ESC in 5 seconds' prompt with a key."""
        offset, _ = self.wait_for("startup.nsh")
        self.send(b" ")
        return offset

    def power_off(self):
        try:
            self.qmp.execute("quit")
        except FirmwareError:
            pass  # QEMU may close the connection before it answers
        self.wait_exit(timeout=10)

    def wait_exit(self, timeout=None):
        """Waits for QEMU to power off, which startup.nsh asks for last."""
        limit = self.deadline if timeout is None else min(self.deadline, time.monotonic() + timeout)
        while self.process.poll() is None:
            if time.monotonic() > limit:
                self.fail("QEMU did not power off in time")
            time.sleep(0.05)

    # -- screen -----------------------------------------------------------
    def screendump(self, path=None, device=None, fmt="ppm"):
        path = path or os.path.join(self.frames_dir, "%d.ppm" % time.monotonic_ns())
        arguments = {"filename": path}
        if device:
            arguments["device"] = device
        if fmt != "ppm":
            arguments["format"] = fmt
        self.qmp.execute("screendump", **arguments)
        return path

    def frame(self, device=None, pause=True):
        """The screen now, classified. Paused, the machine stands still while
        the dump is taken (its clock stops too, and the time is added up in
        paused_seconds); unpaused, a fill may be caught half-way."""
        taken = self.clock()
        if not pause:
            path = self.screendump(device=device)
        else:
            self.qmp.execute("stop")
            stopped = time.monotonic()
            taken = self.clock()
            try:
                path = self.screendump(device=device)
            finally:
                self.qmp.execute("cont")
                self.paused_seconds += time.monotonic() - stopped
        width, height, pixels = read_ppm(path)
        frame = classify(width, height, pixels)
        frame.digest = hashlib.sha1(pixels).hexdigest()
        frame.taken = taken
        os.unlink(path)
        return frame

    def clock(self):
        """Seconds that the machine has been running: wall time less the
        time it stood paused for screendumps, when its clocks stop too."""
        return time.monotonic() - self.paused_seconds


@dataclass
class Run:
    """What one start of the image from the Shell showed."""
    before: Frame  # the screen just before the image started
    samples: list  # frames sampled while it ran, in order
    after: Frame  # the screen once it had returned
    console: str  # what it printed, escape codes stripped
    status: str  # %lasterror% as the Shell reported it
    duration: float  # seconds from the start mark to the return mark
    serial_offset: int


def run_from_shell(machine, *, start=0, sample=True, final_png=None, devices=(None,)):
    """Follows one start of the image from the marks startup.nsh writes:
    samples the screen while it runs and looks at it once it returns."""
    screen = bool(machine.displays)  # no display device: nothing to look at
    begin, _ = machine.wait_for(START_MARK, start)
    started = machine.clock()
    before = machine.frame(devices[0]) if screen else None
    after_before = {d: machine.frame(d) for d in devices[1:]}
    samples = []
    while screen and sample and not machine.has(RETURN_MARK, begin):
        frame = machine.frame(devices[0])
        frame.elapsed = frame.taken - started
        if machine.has(RETURN_MARK, begin):
            break  # may have been taken after the return: leave it out
        samples.append(frame)
    end, _ = machine.wait_for(RETURN_MARK, begin)
    running = machine.clock() - started
    after = machine.frame(devices[0]) if screen else None
    if screen and final_png:
        machine.screendump(final_png, device=devices[0], fmt="png")
    others = {d: (after_before[d], machine.frame(d)) for d in devices[1:]}
    status_end, _ = machine.wait_for("\n", machine.wait_for(EXIT_PREFIX, end)[0])
    status_start = machine.text().index(EXIT_PREFIX, end) + len(EXIT_PREFIX)
    status = strip_escapes(machine.text(status_start, status_end)).strip()
    console = strip_escapes(machine.text(begin, end - len(RETURN_MARK)))
    run = Run(before, samples, after, console, status, running, status_end)
    run.others = others
    return run


def run_from_boot_manager(machine):
    """Follows the image started by the firmware's boot manager, with no
    shell: from BdsDxe's "starting" line to the next line it prints, which
    it does once the image has returned (naming the failure, if any)."""
    starting, _ = machine.wait_for("BdsDxe: starting ")
    begin, _ = machine.wait_for("\n", starting)
    started = machine.clock()
    before = machine.frame()
    samples = []
    while not machine.has("BdsDxe: ", begin):
        frame = machine.frame()
        frame.elapsed = frame.taken - started
        if machine.has("BdsDxe: ", begin):
            break  # may show what the boot manager drew next: leave it out
        samples.append(frame)
    end, _ = machine.wait_for("BdsDxe: ", begin)
    running = machine.clock() - started
    # The boot manager moves on to its next option at once and draws over
    # the screen: the last sample is the last look at what the image left.
    after = samples[-1] if samples else before
    line_end, _ = machine.wait_for("\n", end)
    report = strip_escapes(machine.text(end - len("BdsDxe: "), line_end)).strip()
    failed = "failed" in report
    console = strip_escapes(machine.text(begin, end - len("BdsDxe: ")))
    run = Run(before, samples, after, console, report if failed else "no failure reported",
              running, line_end)
    run.others = {}
    return run
