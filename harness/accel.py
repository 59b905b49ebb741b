"""KVM or TCG: whether this host can run an architecture's firmware under
KVM. /dev/kvm being there is not enough: some nested hosts offer it but
cannot run x87 instructions under it, and OVMF needs them. So a tiny BIOS
image is run once per machine and kernel, and the answer kept in a cache
file the caller names (the commands: build/kvm-probe.json)."""

import json
import os
import shutil
import subprocess
import tempfile

# A BIOS image whose reset vector runs FNINIT and then writes to
# isa-debug-exit, which ends QEMU with status 3.
KVM_PROBE_CODE = bytes.fromhex("9bdbe3" "b001" "e6f4" "f4")  # fninit; mov al,1; out 0xf4,al; hlt
_kvm = None


def kvm_usable(cache=None):
    """(usable, why), probed once per machine and kernel, the answer kept in
    the file cache (none: once per process)."""
    global _kvm
    if _kvm is not None:
        return _kvm
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        _kvm = (False, "no usable /dev/kvm")
        return _kvm
    key = "%s %s" % (os.uname().release, os.stat("/dev/kvm").st_rdev)
    if cache is None:
        _kvm = _probe_kvm()
        return _kvm
    try:
        with open(cache) as f:
            cached = json.load(f)
        if cached.get("key") == key:
            _kvm = (cached["usable"], cached["why"])
            return _kvm
    except (OSError, ValueError, KeyError):
        pass
    _kvm = _probe_kvm()
    try:
        os.makedirs(os.path.dirname(cache) or ".", exist_ok=True)
        with open(cache + ".tmp", "w") as f:
            json.dump({"key": key, "usable": _kvm[0], "why": _kvm[1]}, f)
        os.replace(cache + ".tmp", cache)
    except OSError:
        pass  # a read-only tree probes again next time
    return _kvm


def _probe_kvm():
    if not shutil.which("qemu-system-x86_64"):
        return False, "qemu-system-x86_64 is missing"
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
            return False, "/dev/kvm cannot run x87 code (probe timed out)"
    if done.returncode == 3:
        return True, "/dev/kvm runs the probe"
    return False, "/dev/kvm refused the probe (QEMU exit %d)" % done.returncode


def accelerator(arch, cache=None):
    """("kvm" or "tcg", why) for an harness.arches.Arch; cache as kvm_usable's."""
    if not arch.kvm:
        return "tcg", arch.tcg_only or "%s is not run under KVM here" % arch.name
    usable, why = kvm_usable(cache)
    return ("kvm" if usable else "tcg"), why
