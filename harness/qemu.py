"""One QEMU process running UEFI firmware: its QMP socket, its serial
console and its deadline.

Everything waits against the machine's deadline: the console, every QMP
call and QEMU's exit. A machine that hangs, or a QEMU that stops answering
(even one stopped with SIGSTOP), fails at the deadline with the console's
last lines; QEMU is then killed, the console log is kept where log_dir says
and the temporary directory is removed.

The serial console is a pair of FIFOs (QEMU's pipe chardev), not a socket.
The emulated 16550 hands QEMU one byte at a time, and a Unix socket counts
each such write at its full buffer cost: a few hundred bytes unread are
enough to make QEMU's writes fail, the UART stalls, and the firmware's
serial driver gives up on the rest of the line it was writing. A FIFO holds
64 KiB of single-byte writes.
"""

import errno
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

from harness.disks import make_report_disk, read_report
from harness.errors import FirmwareError
from harness.machines import accelerator, arch as find_arch
from harness.screen import classify, read_ppm, thumbnail

# A QEMU that answers no QMP command for this long is stopped or hung.
QMP_SILENCE_SECONDS = 30
ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>c78]")


def strip_escapes(text, keep_carriage_returns=False):
    """Console text as a person would read it: no terminal escape codes, no
    carriage returns (unless asked to keep them, to compare with what an
    image printed)."""
    text = ESCAPE_SEQUENCE.sub("", text)
    return text if keep_carriage_returns else text.replace("\r", "")


class Qmp:
    """A QMP connection whose every call waits at most until deadline."""

    def __init__(self, path, deadline, fail):
        self.deadline = deadline
        self.fail = fail
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.buffer = b""
        self.lock = threading.Lock()  # one command at a time: the keep-awake thread shares it
        try:
            self._connect(path)
        except BaseException:
            self.close()
            raise

    def _connect(self, path):
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > self.deadline():
                    self.fail("QEMU's QMP socket never came up")
                time.sleep(0.05)
        self._read("the QMP greeting")
        self.execute("qmp_capabilities")

    def _read(self, what):
        while b"\n" not in self.buffer:
            remaining = self.deadline() - time.monotonic()
            if remaining <= 0:
                self.fail("QEMU did not answer %s in time (is it stopped or hung?)" % what)
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue  # the deadline check above reports it
            except ConnectionResetError:
                chunk = b""
            except OSError as error:
                self.fail("the QMP connection broke during %s: %s" % (what, error))
            if not chunk:
                self.fail("QEMU closed the QMP connection during %s" % what)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, *, timeout=None, **arguments):
        """Runs command; waits until the deadline, or timeout seconds if sooner."""
        outer = deadline = self.deadline
        if timeout is not None:
            limit = time.monotonic() + timeout
            deadline = lambda: min(outer(), limit)  # noqa: E731
        with self.lock:
            saved, self.deadline = self.deadline, deadline
            try:
                return self._execute(command, arguments)
            finally:
                self.deadline = saved

    def _execute(self, command, arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.sock.settimeout(max(0.001, self.deadline() - time.monotonic()))
        try:
            self.sock.sendall(json.dumps(message).encode() + b"\n")
        except OSError as error:
            self.fail("QMP %s could not be sent: %s" % (command, error))
        while True:
            reply = self._read("QMP %s" % command)
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise FirmwareError("QMP %s failed: %s" % (command, reply["error"].get("desc", reply)))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Machine:
    """One firmware boot. Use as a context manager:

        with Machine("ia32", files={...}, log_dir=...) as machine:
            machine.wait_for(...)
    """

    def __init__(self, arch="ia32", *, files=None, disk=None, displays=None, timeout=180,
                 extra_args=(), name="machine", window=False, log_dir=None, report_disk=False,
                 code=None, vars=None):
        self.arch = find_arch(arch) if isinstance(arch, str) else arch
        self.files = files  # path in the FAT drive -> bytes or a host path
        self.disk = disk  # or a disk image, attached as a USB stick
        self.displays = self.arch.display if displays is None else tuple(displays)
        self.timeout = timeout
        self.extra_args = tuple(extra_args)
        self.name = name
        self.window = window  # show the screen in a QEMU window as well
        self.log_dir = log_dir  # where serial.log (and the reports) are kept
        self.with_report_disk = report_disk
        self.code = code or self.arch.code
        self.vars = vars or self.arch.vars
        self.accel, self.accel_why = accelerator(self.arch)
        self.serial = bytearray()
        self.serial_lock = threading.Condition()
        self.serial_closed = False
        # Console text that means the awaited text will never come.
        self.abort_on = ()
        self.process = None
        self.qmp = None
        self.dir = None
        self.report_path = None
        self.command = None
        self.deadline = None
        self.reader = None
        self.console_in = None
        self.paused_seconds = 0.0
        self.stderr = None
        self.awake = None
        self.stopping = threading.Event()
        self.hung = None  # set when QEMU stops answering QMP

    # -- lifetime ---------------------------------------------------------
    def __enter__(self):
        self.deadline = time.monotonic() + self.timeout
        # Short: unix socket paths are limited to about 100 bytes.
        self.dir = tempfile.mkdtemp(prefix="grayramp-")
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        os.makedirs(os.path.join(self.dir, "frames"))
        fat = os.path.join(self.dir, "fat")
        os.makedirs(fat)
        for path, content in (self.files or {}).items():
            target = os.path.join(fat, *path.split("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if isinstance(content, bytes):
                with open(target, "wb") as f:
                    f.write(content)
            else:
                shutil.copyfile(content, target)
        vars_copy = os.path.join(self.dir, "vars.fd")
        shutil.copyfile(self.vars, vars_copy)
        serial = os.path.join(self.dir, "serial")
        os.mkfifo(serial + ".in")
        os.mkfifo(serial + ".out")
        qmp_path = os.path.join(self.dir, "qmp.sock")
        drives = self._drive_args(fat)
        if self.with_report_disk:
            self.report_path = os.path.join(self.dir, "report.img")
            make_report_disk(self.report_path)
            drives += ("-drive", "if=none,id=report,format=raw,file=" + self.report_path,
                       "-device", "virtio-blk-pci,drive=report")
        self.command = [
            self.arch.qemu, *self.arch.machine, *self._accel_args(), "-m", "256",
            "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + self.code,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
            *drives,
            "-nodefaults", "-nic", "none", "-display", "gtk" if self.window else "none",
            *self.displays,
            "-chardev", "pipe,id=serial0,path=" + serial,
            "-serial", "chardev:serial0",
            "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
            "-no-reboot", "-S", *self.extra_args,
        ]
        self.stderr = open(os.path.join(self.dir, "qemu.stderr"), "wb")
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)
        # Started paused: the console is connected before the firmware runs.
        while not os.path.exists(qmp_path):
            if self.process.poll() is not None:
                raise FirmwareError("QEMU refused to start (exit status %d): %s" % (
                    self.process.returncode, self.qemu_stderr().strip() or "(no message)"))
            if time.monotonic() > self.deadline:
                self.fail("QEMU did not start in time")
            time.sleep(0.02)
        self.qmp = Qmp(qmp_path, lambda: self.deadline, self.fail)
        try:
            out = os.open(serial + ".out", os.O_RDONLY | os.O_NONBLOCK)
            os.set_blocking(out, True)
            self.console_in = os.open(serial + ".in", os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            self.fail("QEMU did not open the serial console's FIFOs: %s" % error)
        self.reader = threading.Thread(target=self._read_serial, args=(out,), daemon=True)
        self.reader.start()
        self.qmp.execute("cont")
        self.awake = threading.Thread(target=self._keep_awake, daemon=True)
        self.awake.start()

    def __exit__(self, kind, value, traceback):
        self.stopping.set()
        if self.awake:
            self.awake.join(5)
        if self.qmp:
            self.qmp.close()
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                self.process.kill()  # a stopped QEMU ignores SIGTERM until continued
                self.process.wait()
        if self.reader:
            self.reader.join(10)
        if self.console_in is not None:
            os.close(self.console_in)
        if self.stderr:
            self.stderr.close()
        if self.log_dir:
            self.save_logs()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def save_logs(self):
        try:
            os.makedirs(self.log_dir, exist_ok=True)
            raw = bytes(self.serial)
            with open(os.path.join(self.log_dir, "serial.raw.log"), "wb") as f:
                f.write(raw)
            with open(os.path.join(self.log_dir, "serial.log"), "w") as f:
                f.write(strip_escapes(raw.decode("latin-1")))
            stderr = self.qemu_stderr()
            if stderr:
                with open(os.path.join(self.log_dir, "qemu.stderr"), "w") as f:
                    f.write(stderr)
            if self.report_path and os.path.exists(self.report_path):
                reports = os.path.join(self.log_dir, "report")
                shutil.rmtree(reports, ignore_errors=True)
                os.makedirs(reports)
                subprocess.run(["mcopy", "-s", "-n", "-i", self.report_path, "::/*", reports],
                               capture_output=True, timeout=30)
        except OSError:
            pass  # the logs are a help; failing to keep them must not hide the real error

    def _keep_awake(self):
        """Asks QEMU for its status twice a second. QEMU 7.2's main loop can
        miss the timer that ends a guest's early wait (seen on AAVMF under
        TCG in about 2% of boots: stuck after the banner, at one PC, until
        any monitor command arrives); a command now and then wakes it, and
        shows that QEMU still answers."""
        while not self.stopping.wait(0.5):
            try:
                self.qmp.execute("query-status", timeout=QMP_SILENCE_SECONDS)
            except Exception:
                if self.process.poll() is None and not self.stopping.is_set():
                    with self.serial_lock:
                        self.hung = "QEMU did not answer QMP for %d s: it is stopped or hung" % (
                            QMP_SILENCE_SECONDS)
                        self.serial_lock.notify_all()
                return  # or QEMU has gone: the waits in the main thread say so

    def _accel_args(self):
        if not self.arch.kvm:
            return ()  # the machine arguments say
        return ("-accel", self.accel)

    def _drive_args(self, fat):
        if self.disk:
            return ("-drive", "if=none,id=stick,format=raw,readonly=on,file=" + self.disk,
                    "-device", "qemu-xhci", "-device", "usb-storage,drive=stick,removable=on")
        return ("-drive", "if=none,id=fat,format=raw,readonly=on,file=fat:" + fat,
                "-device", "virtio-blk-pci,drive=fat")

    def _read_serial(self, fd):
        try:
            while True:
                try:
                    chunk = os.read(fd, 65536)
                except OSError as error:
                    if error.errno == errno.EINTR:
                        continue
                    chunk = b""
                with self.serial_lock:
                    if not chunk:
                        self.serial_closed = True
                        self.serial_lock.notify_all()
                        return
                    self.serial += chunk
                    self.serial_lock.notify_all()
        finally:
            os.close(fd)

    def qemu_stderr(self):
        try:
            with open(os.path.join(self.dir, "qemu.stderr"), "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, TypeError):
            return ""

    # -- deadline ---------------------------------------------------------
    def remaining(self):
        return self.deadline - time.monotonic()

    def check_deadline(self, what):
        if self.remaining() <= 0:
            self.fail("the %d s deadline passed while %s" % (self.timeout, what))

    def fail(self, message):
        if self.process is not None:
            try:
                self.process.wait(2)  # a QEMU that is going: let it say why
            except subprocess.TimeoutExpired:
                pass
            if self.process.returncode not in (None, 0):
                said = self.qemu_stderr().strip().splitlines()
                message = "QEMU exited with status %d: %s\n(%s)" % (
                    self.process.returncode, said[-1] if said else "(no message)", message)
        log = strip_escapes(self.text())
        lines = log.rstrip("\n").split("\n")[-25:]
        where = ""
        if self.log_dir:
            where = "\nfull console log: %s" % os.path.join(self.log_dir, "serial.log")
        stderr = self.qemu_stderr().strip()
        raise FirmwareError("%s\n--- last console lines (%s) ---\n%s\n--- end ---%s%s" % (
            message, self.name, "\n".join(lines), "\nQEMU said: " + stderr[-1500:] if stderr else "",
            where))

    # -- serial console ---------------------------------------------------
    def text(self, start=0, end=None):
        with self.serial_lock:
            data = bytes(self.serial[start:end])
        return data.decode("latin-1")

    def wait_for(self, needle, start=0, timeout=None, what=None):
        """Waits until needle shows on the serial console at or after byte
        offset start; returns the offset just past it."""
        limit = self.deadline if timeout is None else min(self.deadline, time.monotonic() + timeout)
        raw = needle.encode("latin-1")
        with self.serial_lock:
            while True:
                index = self.serial.find(raw, start)
                if index >= 0:
                    return index + len(raw)
                aborted = next((m for m in self.abort_on if self.serial.find(m.encode(), start) >= 0), None)
                if aborted or self.serial_closed or self.hung:
                    break
                remaining = limit - time.monotonic()
                if remaining <= 0:
                    break
                self.serial_lock.wait(min(remaining, 0.5))
        expected = what or "%r on the console" % needle
        if self.hung:
            self.fail("%s, while waiting for %s" % (self.hung, expected))
        if aborted:
            self.fail("%r on the console while waiting for %s" % (aborted, expected))
        if self.serial_closed:
            self.fail("QEMU ended before %s showed" % expected)
        self.fail("timed out waiting for %s (%.0f s)" % (
            expected, (timeout if timeout is not None else self.timeout)))

    def has(self, needle, start=0):
        with self.serial_lock:
            return self.serial.find(needle.encode("latin-1"), start) >= 0

    def send(self, data):
        try:
            os.write(self.console_in, data)
        except OSError as error:
            self.fail("could not type on the console: %s" % error)

    def skip_countdown(self, timeout=None):
        """Answers the Shell's 'Press ESC in 5 seconds' prompt with a key."""
        offset = self.wait_for("startup.nsh", timeout=timeout, what="the UEFI Shell's startup.nsh prompt")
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

    def report(self, name):
        """A file from the report disk, once QEMU has powered off."""
        if self.process.poll() is None:
            raise FirmwareError("the report disk is read only after power-off")
        return read_report(self.report_path, name)

    # -- screen -----------------------------------------------------------
    def screendump(self, path=None, device=None, fmt="ppm"):
        path = path or os.path.join(self.dir, "frames", "%d.ppm" % time.monotonic_ns())
        arguments = {"filename": path}
        if device:
            arguments["device"] = device
        if fmt != "ppm":
            arguments["format"] = fmt
        self.qmp.execute("screendump", **arguments)
        return path

    def frame(self, device=None, pause=True, keep_thumbnail=False):
        """The screen now, classified. Paused, the machine stands still while
        the dump is taken (its clock stops too, and the time is added up in
        paused_seconds); unpaused, a fill may be caught half-way."""
        self.check_deadline("looking at the screen")
        if self.hung:
            self.fail("%s, while looking at the screen" % self.hung)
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
        if keep_thumbnail:
            frame.thumbnail = thumbnail(width, height, pixels)
        os.unlink(path)
        return frame

    def clock(self):
        """Seconds that the machine has been running: wall time less the
        time it stood paused for screendumps, when its clocks stop too."""
        return time.monotonic() - self.paused_seconds
