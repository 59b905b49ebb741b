"""Output directories that two runs at once never share: a run holds a
lock on its directory while it writes there, and a second run of the same
name takes the next free one (build/run/ia32, then build/run/ia32-2...)."""

import fcntl
import os


def claim(base):
    """(path, lock file) of the first of base, base-2, base-3... that no
    other run holds; keep the lock file open for as long as the run lasts."""
    number = 1
    while True:
        path = base if number == 1 else "%s-%d" % (base, number)
        os.makedirs(path, exist_ok=True)
        lock = open(os.path.join(path, ".lock"), "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return path, lock
        except BlockingIOError:
            lock.close()
            number += 1


def hold(path):
    """The lock file of path, held, or None where another run holds it."""
    lock = open(os.path.join(path, ".lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return lock
    except BlockingIOError:
        lock.close()
        return None
