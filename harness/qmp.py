"""A QMP connection (QEMU's machine protocol, JSON over a Unix socket) whose
every call waits at most until a deadline."""

import json
import socket
import threading
import time

from harness.errors import FirmwareError


class Qmp:
    def __init__(self, path, deadline, fail):
        """deadline: a callable giving the monotonic time to give up at;
        fail(message, kind): raises the caller's error, with its logs."""
        self.deadline = deadline
        self.fail = fail
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.buffer = b""
        self.lock = threading.Lock()  # one command at a time: callers may share it across threads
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
                    self.fail("QEMU's QMP socket never came up", "qemu-hung")
                time.sleep(0.05)
        self._read("the QMP greeting")
        self.execute("qmp_capabilities")

    def _read(self, what):
        while b"\n" not in self.buffer:
            remaining = self.deadline() - time.monotonic()
            if remaining <= 0:
                self.fail("QEMU did not answer %s in time (is it stopped or hung?)" % what, "qemu-hung")
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue  # the deadline check above reports it
            except ConnectionResetError:
                chunk = b""
            except OSError as error:
                self.fail("the QMP connection broke during %s: %s" % (what, error), "qemu-exited")
            if not chunk:
                self.fail("QEMU closed the QMP connection during %s" % what, "qemu-exited")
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
        except (BrokenPipeError, ConnectionResetError):
            # QEMU went away before reading it: as closed as an EOF on reading.
            self.fail("QEMU closed the QMP connection before QMP %s could be sent" % command, "qemu-exited")
        except OSError as error:
            self.fail("QMP %s could not be sent: %s" % (command, error), "qemu-exited")
        while True:
            reply = self._read("QMP %s" % command)
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise FirmwareError("QMP %s failed: %s" % (command, reply["error"].get("desc", reply)),
                                    "qemu-exited")

    def interrupt(self):
        """Ends a call waiting in another thread: its read sees the
        connection closed."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
