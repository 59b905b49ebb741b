"""report.json: the facts of a run it records (when, with which tool,
QEMU and firmware build), its suite's name and the file itself. junit.xml
is harness.junit's, the pictures harness.pictures', the terminal table
harness.table's."""

import datetime
import hashlib
import json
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


def suite_name(report, name=""):
    """The run's identity as a CI report names a suite: architecture,
    firmware, display device and mode, drivers and NAME (with the number
    of the output directory when another run held the one asked for), so
    that runs that differ, or run at once, never collide."""
    parts = [report["arch"], os.path.basename(report["firmware"] or "default"),
             report["asked"]["device"] or "no-display"]
    if report["asked"]["mode"]:
        parts.append("%dx%d" % tuple(report["asked"]["mode"]))
    parts += [os.path.splitext(os.path.basename(d))[0] for d in report["drivers"]]
    if report["asked"]["secureboot"]:
        parts.append("secureboot")
    if name:
        parts.append(name)
    return "grayramp.check." + ".".join(re.sub(r"[^A-Za-z0-9_+-]+", "_", p) for p in parts)



def write_json(path, report):
    with open(path, "w") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
