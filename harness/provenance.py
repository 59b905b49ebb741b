"""What a run's results record of what judged what, and when: the time,
the harness's version, QEMU's, and the firmware build's digest."""

import datetime
import hashlib
import os
import re
import subprocess


def timestamp():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()


def tool_version(repo):
    """The checkout at repo's `git describe`, so a report says which harness judged."""
    try:
        done = subprocess.run(["git", "-C", repo, "describe", "--always", "--dirty", "--tags"],
                              capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown (no git)"
    return done.stdout.strip() if done.returncode == 0 else "unknown (not a git checkout)"


def qemu_version(binary):
    try:
        done = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    first = done.stdout.splitlines()[0] if done.stdout else ""
    found = re.search(r"version (\S+)", first)
    return found.group(1) if found else first or None


def sha256(path):
    if not path or not os.path.isfile(path):
        return None
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
