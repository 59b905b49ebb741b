"""One QEMU process: its command line, its serial console, its QMP socket,
its deadline and its screen. It knows nothing of what the guest runs: the
disks it is given are QEMU arguments (harness.disks makes them), and what
to wait for on the console is the caller's.

Everything waits against the machine's deadline: the console, every QMP
call and QEMU's exit. A machine that hangs, or a QEMU that stops answering
(even one stopped with SIGSTOP), fails at the deadline with the console's
last lines; QEMU is then stopped (SIGTERM, then SIGKILL), the console log
and the command line are kept where log_dir says, and the temporary
directory is removed.

QEMU runs in a session of its own, so that a Ctrl-C at the terminal reaches
the harness, which then stops QEMU and cleans up; and it is killed if the
harness dies without doing so.

The serial console is a pair of FIFOs (QEMU's pipe chardev), not a socket.
The emulated 16550 hands QEMU one byte at a time, and a Unix socket counts
each such write at its full buffer cost: a few hundred bytes unread are
enough to make QEMU's writes fail, the UART stalls, and the firmware's
serial driver gives up on the rest of the line it was writing. A FIFO holds
64 KiB of single-byte writes.
"""

import bisect
import ctypes
import errno
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from harness import interrupts
from harness.accel import accelerator
from harness.errors import FirmwareError
from harness.qmp import Qmp
from harness.screen import read_frame

# A QEMU that answers no QMP command for this long is stopped or hung.
QMP_SILENCE_SECONDS = 30
# A firmware that has printed nothing this long after power-on is likely
# one that cannot run here (most often one built for another architecture).
SILENT_FIRMWARE_SECONDS = 20
DEBUG_LOG = "firmware-debug.log"  # the firmware's debug console, kept beside serial.log
ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>c78]")
PR_SET_PDEATHSIG = 1


def strip_escapes(text, keep_carriage_returns=False):
    """Console text as a person would read it: no terminal escape codes, no
    carriage returns (unless asked to keep them, to compare with what an
    image printed)."""
    text = ESCAPE_SEQUENCE.sub("", text)
    return text if keep_carriage_returns else text.replace("\r", "")


# Held back while QEMU is forked (see Machine._start).
INTERRUPTS = {signal.SIGINT, signal.SIGTERM}


def _die_with_parent():
    """In the child, before exec: SIGKILL when the harness's thread ends;
    Ctrl-C and SIGTERM as a program has them by default, then let through
    (a Ctrl-C held back since the fork ends the child here, as it should)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
    for number in INTERRUPTS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, INTERRUPTS)


class Machine:
    """One firmware boot. Use as a context manager:

        with Machine(arch, code=..., vars=..., drives=[...], log_dir=...) as machine:
            machine.wait_for(...)

    arch: a harness.arches.Arch (its QEMU binary, machine and accelerator
    rule); code and vars: the flash images (vars is copied, the firmware
    writes it); or, with bios, no flash: QEMU loads bios, which starts code
    (`-bios` and `-kernel`), and vars is None; or, with neither vars nor
    bios, code is one image holding its own store, loaded whole (`-bios`);
    drives and displays: QEMU arguments.
    """

    def __init__(self, arch, *, code, vars, bios=None, drives=(), displays=(), timeout=180, extra_args=(),
                 name="machine", window=False, log_dir=None, kvm_cache=None):
        self.arch = arch
        self.code = code
        self.vars = vars
        self.bios = bios
        self.drives = tuple(drives)
        self.displays = tuple(displays)
        self.timeout = timeout
        self.extra_args = tuple(extra_args)
        self.name = name
        self.window = window  # show the screen in a QEMU window as well
        self.log_dir = log_dir  # where serial.log, qemu.cmdline (and the caller's files) are kept
        self.accel, self.accel_why = accelerator(arch, kvm_cache)  # kvm_cache: harness.accel's cache
        self.serial = bytearray()
        # (end offset, machine clock) of each chunk as it came: when a byte
        # was printed, as near as the host can tell, whenever it is looked for.
        self.arrivals = []
        self.serial_lock = threading.Condition()
        self.serial_closed = False
        # Console text that means the awaited text will never come, and the
        # kind of error it is.
        self.abort_on = {}
        self.process = None
        self.qmp = None
        self.dir = None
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

    def command_line(self, vars_copy, serial, qmp_path):
        """QEMU's arguments, each explained."""
        if self.bios:  # a first stage, which starts the firmware's code: no flash
            firmware = ("-bios", self.bios, "-kernel", self.code)
        elif not self.vars:  # code and store in one image (OVMF.fd), loaded whole: no flash
            firmware = ("-bios", self.code)
        else:  # the firmware's code, read-only as on a board, and its own copy of the store
            firmware = ("-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + self.code,
                        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy)
        return [
            self.arch.qemu, *self.arch.machine, *self._accel_args(),
            "-m", "256",  # the firmware and the Shell need little
            *firmware,
            *self.drives,
            # Only the devices asked for: no default VGA, network or serial.
            "-nodefaults", "-nic", "none",
            "-display", "gtk" if self.window else "none",
            *self.displays,
            # The console, through the FIFO pair (see above).
            "-chardev", "pipe,id=serial0,path=" + serial,
            "-serial", "chardev:serial0",
            "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
            # The firmware's debug output, where it has a port of its own (see harness.arches).
            *(a.format(path=self.debug_path) for a in self.arch.debug_console),
            # A reset is a power-off (unless extra_args let it reset), and
            # the CPU waits, stopped, until the console is connected.
            "-no-reboot", "-S", *self.extra_args,
        ]

    @property
    def debug_path(self):
        return os.path.join(self.dir, DEBUG_LOG)

    def debug_text(self):
        """What the firmware wrote to its debug console so far: "" where it
        has none or wrote nothing, None where it has one that QEMU kept no
        log of."""
        if not self.arch.debug_console:
            return ""
        try:
            with open(self.debug_path, "rb") as f:
                return f.read().decode("latin-1")
        except (OSError, TypeError):
            return None

    def _start(self):
        vars_copy = os.path.join(self.dir, "vars.fd")
        try:
            if self.vars:
                shutil.copyfile(self.vars, vars_copy)
        except OSError as error:
            raise FirmwareError("the variable store could not be copied: %s" % error, "missing")
        serial = os.path.join(self.dir, "serial")
        os.mkfifo(serial + ".in")
        os.mkfifo(serial + ".out")
        qmp_path = os.path.join(self.dir, "qmp.sock")
        self.command = self.command_line(vars_copy, serial, qmp_path)
        self._write_cmdline()
        self.stderr = open(os.path.join(self.dir, "qemu.stderr"), "wb")
        # Ctrl-C held back while forking: Python runs callbacks around a
        # fork (in the child too, before exec), and a KeyboardInterrupt
        # raised in one is printed as a traceback and dropped. Let through
        # once the child is on its own, it is raised here, in the parent.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
        try:
            self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self.stderr,
                                            stderr=self.stderr, start_new_session=True,
                                            preexec_fn=_die_with_parent)
        except OSError as error:
            raise FirmwareError("QEMU could not be started: %s\ncommand: %s" % (error, self.cmdline()),
                                "missing")
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        while not os.path.exists(qmp_path):
            if self.process.poll() is not None:
                raise FirmwareError("QEMU refused to start (exit status %d): %s\ncommand: %s" % (
                    self.process.returncode, self.qemu_stderr().strip() or "(no message)", self.cmdline()),
                    "qemu-refused")
            if time.monotonic() > self.deadline:
                self.fail("QEMU did not start in time", "qemu-hung")
            time.sleep(0.02)
        self.qmp = Qmp(qmp_path, lambda: self.deadline, self.fail)
        try:
            out = os.open(serial + ".out", os.O_RDONLY | os.O_NONBLOCK)
            os.set_blocking(out, True)
            self.console_in = os.open(serial + ".in", os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            self.fail("QEMU did not open the serial console's FIFOs: %s" % error, "qemu-exited")
        self.reader = threading.Thread(target=self._read_serial, args=(out,), daemon=True)
        self.reader.start()
        self.qmp.execute("cont")
        self.awake = threading.Thread(target=self._keep_awake, daemon=True)
        self.awake.start()

    def cmdline(self):
        return " ".join(shlex.quote(a) for a in self.command or ())

    def _write_cmdline(self):
        """qemu.cmdline beside the logs: the machine, to rerun by hand (its
        files are in a temporary directory that goes with the run)."""
        if not self.log_dir:
            return
        try:
            os.makedirs(self.log_dir, exist_ok=True)
            with open(os.path.join(self.log_dir, "qemu.cmdline"), "w") as f:
                f.write(self.cmdline() + "\n")
        except OSError:
            pass

    def __exit__(self, kind, value, traceback):
        self.stopping.set()
        if self.qmp:
            self.qmp.interrupt()  # a status call QEMU left unanswered ends now
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(3)
            except subprocess.TimeoutExpired:
                self.process.kill()  # a stopped QEMU ignores SIGTERM until continued
                self.process.wait()
        if self.awake:
            self.awake.join(5)
        if self.qmp:
            self.qmp.close()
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
            if self.arch.debug_console and os.path.exists(self.debug_path):
                shutil.copyfile(self.debug_path, os.path.join(self.log_dir, DEBUG_LOG))
            stderr = self.qemu_stderr()
            if stderr:
                with open(os.path.join(self.log_dir, "qemu.stderr"), "w") as f:
                    f.write(stderr)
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
            return ()  # the machine arguments say, or QEMU's default: TCG
        return ("-accel", self.accel)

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
                    self.arrivals.append((len(self.serial), self.clock()))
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

    def fail(self, message, kind="hang"):
        """Raises FirmwareError: message, QEMU's own reason first if it has
        exited, the console's last lines and where the logs are."""
        if self.process is not None:
            try:
                # A QEMU that is going (its console closed, or QMP): let it
                # say why. One that hangs, or whose guest is slow, is not.
                going = self.serial_closed or kind not in ("hang", "qemu-hung")
                self.process.wait(2 if going else 0)
            except subprocess.TimeoutExpired:
                pass
            if self.process.returncode not in (None, 0):
                said = self.qemu_stderr().strip().splitlines()
                last = said[-1] if said else "(no message)"
                message = "QEMU exited with status %d: %s\n(%s)" % (self.process.returncode, last, message)
                # QEMU names the -device option it would not take.
                kind = "qemu-refused" if ": -device " in last else "qemu-exited"
        if self.hung and kind == "hang":
            kind = "qemu-hung"
        log = strip_escapes(self.text())
        lines = log.rstrip("\n").split("\n")[-25:]
        where = ""
        if self.log_dir:
            where = "\nfull console log: %s\nQEMU command line: %s" % (
                os.path.join(self.log_dir, "serial.log"), os.path.join(self.log_dir, "qemu.cmdline"))
        stderr = self.qemu_stderr().strip()
        raise FirmwareError("%s\n--- last console lines (%s) ---\n%s\n--- end ---%s%s" % (
            message, self.name, "\n".join(lines), "\nQEMU said: " + stderr[-1500:] if stderr else "",
            where), kind)

    # -- serial console ---------------------------------------------------
    def text(self, start=0, end=None):
        with self.serial_lock:
            data = bytes(self.serial[start:end])
        return data.decode("latin-1")

    silence_told = False  # whether the firmware's silence has been pointed out

    def tell_silence(self, limit):
        """Says once, on stderr, that the firmware has printed nothing
        SILENT_FIRMWARE_SECONDS after power-on, while the wait goes on until
        limit: a firmware whose file could not show its architecture may be
        one for another, which runs nothing and prints nothing."""
        started = self.deadline - self.timeout
        if self.silence_told or self.serial or time.monotonic() - started < SILENT_FIRMWARE_SECONDS:
            return
        self.silence_told = True
        sys.stderr.write("no output from the firmware after %g s: is it a firmware for %s? "
                         "(still waiting, up to %.0f s)\n" % (SILENT_FIRMWARE_SECONDS, self.arch.name,
                                                              max(0, limit - time.monotonic())))
        sys.stderr.flush()

    def wait_for(self, needle, start=0, timeout=None, what=None, kind="hang"):
        """Waits until needle shows on the serial console at or after byte
        offset start; returns the offset just past it. kind: the error it
        is if it never shows."""
        limit = self.deadline if timeout is None else min(self.deadline, time.monotonic() + timeout)
        raw = needle.encode("latin-1")
        with self.serial_lock:
            while True:
                interrupts.raise_if_requested()
                index = self.serial.find(raw, start)
                if index >= 0:
                    return index + len(raw)
                aborted = next((m for m in self.abort_on if self.serial.find(m.encode(), start) >= 0), None)
                if aborted or self.serial_closed or self.hung:
                    break
                remaining = limit - time.monotonic()
                if remaining <= 0:
                    break
                self.tell_silence(limit)
                self.serial_lock.wait(min(remaining, 0.5))
        expected = what or "%r on the console" % needle
        if self.hung:
            self.fail("%s, while waiting for %s" % (self.hung, expected), "qemu-hung")
        if aborted:
            self.fail("%r on the console while waiting for %s" % (aborted, expected), self.abort_on[aborted])
        if self.serial_closed:
            self.fail("QEMU ended before %s showed" % expected, kind)
        self.fail("timed out waiting for %s (%.0f s)" % (
            expected, (timeout if timeout is not None else self.timeout)), kind)

    def arrived(self, offset):
        """The machine clock when the console byte at offset came in."""
        with self.serial_lock:
            index = bisect.bisect_right(self.arrivals, (offset, float("inf")))
            return self.arrivals[index][1] if index < len(self.arrivals) else self.clock()

    def has(self, needle, start=0):
        with self.serial_lock:
            return self.serial.find(needle.encode("latin-1"), start) >= 0

    def send(self, data):
        try:
            os.write(self.console_in, data)
        except OSError as error:
            self.fail("could not type on the console: %s" % error)

    def power_off(self):
        try:
            self.qmp.execute("quit")
        except FirmwareError:
            pass  # QEMU may close the connection before it answers
        self.wait_exit(timeout=10)

    def wait_exit(self, timeout=None):
        """Waits for QEMU to end, as the guest powers the machine off."""
        limit = self.deadline if timeout is None else min(self.deadline, time.monotonic() + timeout)
        while self.process.poll() is None:
            interrupts.raise_if_requested()
            if time.monotonic() > limit:
                self.fail("QEMU did not power off in time")
            self.tell_silence(limit)
            time.sleep(0.05)

    def exited(self):
        return self.process is not None and self.process.poll() is not None

    # -- screen -----------------------------------------------------------
    def screendump(self, path=None, device=None, fmt="ppm"):
        path = path or os.path.join(self.dir, "%d.ppm" % time.monotonic_ns())
        arguments = {"filename": path}
        if device:
            arguments["device"] = device
        if fmt != "ppm":
            arguments["format"] = fmt
        self.qmp.execute("screendump", **arguments)
        return path

    def frame(self, device=None, pause=True, keep_thumbnail=False, since=None):
        """The screen now, as a whole Frame. Paused, the machine stands still
        while the dump is taken and read (its clock stops too, and the time
        is added up in paused_seconds), so however slowly a busy host reads
        it, the machine has not run on meanwhile; unpaused, a fill may be
        caught half-way. since: the machine clock a frame's elapsed time
        counts from."""
        interrupts.raise_if_requested()
        self.check_deadline("looking at the screen")
        if self.hung:
            self.fail("%s, while looking at the screen" % self.hung, "qemu-hung")
        if not pause:
            return self._read_dump(self.screendump(device=device), self.clock(), since, keep_thumbnail)
        # Counted as paused: only while the machine surely stands still,
        # from stop's answer to the moment cont is sent. Counting up to
        # cont's answer would take the time the machine runs while that
        # answer is on its way (long on a busy host) off its clock.
        self.qmp.execute("stop")
        stopped = time.monotonic()
        try:
            return self._read_dump(self.screendump(device=device), self.clock(), since, keep_thumbnail)
        finally:
            self.paused_seconds += time.monotonic() - stopped
            self.qmp.execute("cont")

    @staticmethod
    def _read_dump(path, taken, since, keep_thumbnail):
        try:
            return read_frame(path, taken=taken, since=since, keep_thumbnail=keep_thumbnail)
        finally:
            os.unlink(path)

    def run_for(self, seconds, until):
        """Lets the machine run for seconds of its clock, or until until()."""
        end = self.clock() + seconds
        while not until():
            left = end - self.clock()
            if left <= 0:
                return
            time.sleep(min(left, 0.005))

    def clock(self):
        """Seconds that the machine has been running: wall time less the
        time it stood paused for screendumps, when its clocks stop too."""
        return time.monotonic() - self.paused_seconds
