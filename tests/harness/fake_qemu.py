#!/usr/bin/env python3
"""Stands in for qemu-system-*: opens the QMP socket named on its command
line, greets, and then behaves as FAKE_QEMU says: "hang" never answers a
command (as a QEMU stopped with SIGSTOP), "silent" answers until it has
been started and then no more, "exit" closes the connection, "refuse"
exits at once, as QEMU does on a device it does not know."""
import os
import socket
import sys
import time

arguments = sys.argv[1:]
if os.environ.get("FAKE_QEMU") == "refuse":
    sys.exit("qemu-system-i386: -device nosuch: not found")
qmp = arguments[arguments.index("-qmp") + 1].split(",")[0][len("unix:"):]
# The serial console's FIFOs, held open as QEMU's pipe chardev holds them.
serial = next(a for a in arguments if a.startswith("pipe,")).split("path=")[1]
fifos = [os.open(serial + suffix, os.O_RDWR) for suffix in (".in", ".out")]
server = socket.socket(socket.AF_UNIX)
server.bind(qmp)
server.listen(1)
connection, _ = server.accept()
connection.sendall(b'{"QMP": {"version": {}, "capabilities": []}}\n')
behaviour = os.environ.get("FAKE_QEMU", "hang")
if behaviour == "exit":
    sys.exit(1)
connection.recv(4096)  # qmp_capabilities
connection.sendall(b'{"return": {}}\n')
if behaviour == "silent":  # starts, then stops answering (as QEMU under SIGSTOP)
    connection.recv(4096)  # cont
    connection.sendall(b'{"return": {}}\n')
time.sleep(600)  # never answers again
