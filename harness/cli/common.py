"""What the subcommands share: the options of one run of the image, how
the tools around a run are reached (so that tests can stand in for them),
the output directory, and how a command ends."""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from harness import REPO, expectations, interrupts, session as sessions
from harness.arches import ARCHES, DEVICES, TEST_CERT, TEST_KEY, TEST_KEY_PASSPHRASE
from harness.errors import NoVerdict
from harness.families import family_of
from harness.outdir import claim
from harness.stick.boot import stick_report

# This host's KVM probe, kept for every command (harness.accel).
KVM_CACHE = os.path.join(REPO, "build", "kvm-probe.json")


# Exit statuses: the verdict.
PASS, FAIL, NO_VERDICT, INTERRUPTED = 0, 1, 2, 130

# NAME= becomes part of a directory's name and of a CI suite's: one path
# component, never one that climbs out of the output directory or hides.
NAME_RULE = re.compile(r"^[A-Za-z0-9_+][A-Za-z0-9._+-]*$")


class UsageError(Exception):
    """A wrong command line: the message says what was wrong and what to do."""


class Parser(argparse.ArgumentParser):
    """argparse that raises UsageError instead of exiting, so that a
    command called in-process returns its status."""

    def error(self, message):
        raise UsageError("%s: %s" % (self.prog, message))

    def exit(self, status=0, message=None):  # --help
        if message:
            print(message, file=sys.stderr)
        raise SystemExit(status)


@dataclass
class Tools:
    """What a command reaches outside the harness. Tests replace these."""
    session: object = sessions.run  # boots and follows a plan: harness.session.run
    ensure: object = None  # ensure(packages): installs what is missing
    build: object = None  # build(build_dir, arch, targets): make's images
    sign: object = None  # sign(key, cert, image, out, env): tools/sign
    stick: object = None  # stick(build_dir, arch, log_dir): a fresh stick's report of one boot
    environ: dict = field(default_factory=lambda: os.environ)
    shipped: tuple = None  # the lists of known faults that apply by themselves: Debian 12's


    def __post_init__(self):
        self.ensure = self.ensure or ensure_packages
        self.build = self.build or make_images
        self.sign = self.sign or sign_image
        self.stick = self.stick or (lambda build, arch, log_dir: stick_report(REPO, build, arch, log_dir, KVM_CACHE))
        if self.shipped is None:
            self.shipped = (os.path.join(REPO, expectations.SHIPPED),)


def ensure_packages(packages):
    done = subprocess.run([os.path.join(REPO, "tools", "ensure-packages"), *packages], stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise NoVerdict("the Debian packages it needs are missing (see above): %s" % " ".join(packages),
                        "missing")


def make_images(build, arch, targets):
    """Has make build targets (relative to build/ARCH/)."""
    paths = [os.path.join(build, arch.name, t) for t in targets]
    done = subprocess.run(["make", "-C", REPO, "--no-print-directory", "-s", "BUILD=" + os.path.abspath(build),
                           "ARCH=" + arch.name] + [os.path.abspath(p) for p in paths], stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise NoVerdict("make could not build %s (see above)" % ", ".join(paths), "missing")


def sign_image(key, cert, image, out, env):
    done = subprocess.run([os.path.join(REPO, "tools", "sign"), key, cert, image, out], env=env)
    if done.returncode != 0:
        raise NoVerdict("signing failed (see above); nothing was booted", "usage")


def exit_statuses(doc):
    """The paragraph of a command's docstring that gives its exit statuses,
    for its --help."""
    paragraph = next(p for p in doc.split("\n\n") if "Exit status" in p)
    return paragraph[paragraph.index("Exit status"):]


def run_options(prog, description, default_out, epilog=None):
    """A parser with the options of one run of the image, named as make's
    variables are."""
    parser = Parser(prog=prog, description=description, epilog=epilog)
    parser.add_argument("--arch", default="ia32", metavar="ARCH",
                        help="the architecture: %s (default ia32)" % ", ".join(ARCHES))
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory")
    parser.add_argument("--image", help="the image (default BUILD/ARCH/GrayRamp.efi, built first); check's "
                        "probe and exerciser come from BUILD/ARCH/ whatever --image says, built first")
    parser.add_argument("--view", default="none", help="window: also show the screen in a QEMU window")
    parser.add_argument("--gop", default="vga", help="none: boot with no display device")
    parser.add_argument("--args", default="", help="arguments for the image, shell-quoted")
    parser.add_argument("--boot", default="", help="shell: from the UEFI Shell; loader: from the boot manager "
                        "(default: shell where the architecture's firmware has one, else loader)")
    parser.add_argument("--name", default="", help="write to OUT-NAME, so that runs keep apart")
    parser.add_argument("--out", help="output directory (default %s)" % default_out)
    return parser


def choice(option, value, valid):
    if value not in valid:
        raise UsageError("--%s %s is unknown (valid: %s)" % (option, value, " ".join(valid)))
    return value


def parse_arch(name, option="--arch "):
    """The Arch called name; option: how the command line gave it."""
    if name not in ARCHES:
        raise UsageError("%s%s is not an architecture here (valid: %s)" % (option, name, " ".join(ARCHES)))
    return ARCHES[name]


def parse_drivers(text):
    """--driver's comma-separated files, as absolute paths."""
    drivers = tuple(os.path.abspath(d) for d in text.split(",") if d)
    for driver in drivers:
        if os.path.isdir(driver):
            raise UsageError("--driver (DRIVER=) %s is a directory: a driver is an .efi file (comma-separate "
                             "several)" % rel(driver))
    return drivers


def parse_res(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
        if width <= 0 or height <= 0:
            raise ValueError
    except ValueError:
        raise UsageError("--res must be WIDTHxHEIGHT, e.g. 1024x768 (not %r)" % text)
    return width, height


def parse_run(options, environ):
    """Checks the shared options, before anything is installed, built or
    booted; fills in options.arch (an Arch) and options.arguments."""
    options.arch = parse_arch(options.arch)
    if options.name and not NAME_RULE.match(options.name):
        raise UsageError("--name (NAME=) %r is not one name: use letters, digits, '.', '_', '-' and '+', not "
                         "starting with '.' or '-'" % options.name)
    choice("view", options.view, ("none", "window"))
    choice("gop", options.gop, ("vga", "none"))
    if getattr(options, "secureboot", None) == "0":
        options.secureboot = ""  # off, as when not given
    if getattr(options, "secureboot", None) and options.boot == "shell":
        raise UsageError("--secureboot (SECUREBOOT=) starts the image from the boot manager: drop --boot shell "
                         "(BOOT=shell)")
    # Unless asked, the way the architecture's own firmware starts an image first.
    options.boot_given = bool(options.boot)  # else the firmware's own way, once its build is known
    options.boot = options.boot or family_of(options.arch.default_firmware).BOOTS[0]
    choice("boot", options.boot, ("shell", "loader"))
    if options.view == "window" and not environ.get("DISPLAY") and not environ.get("WAYLAND_DISPLAY"):
        raise UsageError("--view window (VIEW=window) needs a desktop session, and neither DISPLAY nor "
                         "WAYLAND_DISPLAY is set: use --view none")
    try:
        options.arguments = tuple(shlex.split(options.args))
    except ValueError as error:
        raise UsageError("--args (ARGS) is not shell-quoted right (%s): %r" % (error, options.args))
    if options.boot == "loader" and options.arguments:
        raise UsageError("--boot loader (BOOT=loader) takes no --args: the boot manager passes no arguments "
                         "(drop ARGS or use BOOT=shell)")
    if getattr(options, "device", None) is not None:
        if options.device not in DEVICES:
            raise UsageError("--device %s is not a display device here (valid: %s)" % (
                options.device, " ".join(DEVICES)))
    return options


def display(options):
    """The plan's displays: none, or the one device asked for (or the
    architecture's default) in the mode asked for."""
    if options.gop == "none":
        for option, value in (("device", getattr(options, "device", None)), ("res", getattr(options, "res", None))):
            if value:
                raise UsageError("--gop none (GOP=none) attaches no display, so --%s (%s=) has nothing to apply "
                                 "to: drop one of them" % (option, option.upper()))
        return ()
    device = getattr(options, "device", None) or options.arch.display
    res = getattr(options, "res", None)
    if res and not DEVICES[device].sized:
        raise UsageError("--res (RES=) cannot be asked of %s: it takes no mode (devices that do: %s)" % (
            device, " ".join(d.name for d in DEVICES.values() if d.sized)))
    return (sessions.Display(device, res),)


def secure_boot_options(parser):
    parser.add_argument("--secureboot", nargs="?", const="1", default="",
                        help="1 (or no value): sign the image and start it from the boot manager of firmware "
                        "with Secure Boot on; 0: off, as when not given")
    parser.add_argument("--key", help="signing key for --secureboot (default: Debian's test key)")
    parser.add_argument("--cert", help="its certificate")


def known_fault_options(parser):
    """--expect, --strict and --record: the lists of known faults a verdict
    applies (harness.expectations)."""
    parser.add_argument("--expect", action="append", default=[], metavar="FILE",
                        help="also accept the known faults listed in FILE (EXPECT=); Debian 12's apply by "
                        "themselves where the firmware's sha256 matches")
    parser.add_argument("--strict", action="store_true",
                        help="apply no list of known faults: every failure fails (STRICT=1)")
    parser.add_argument("--record", metavar="FILE",
                        help="write this run's failures to FILE as a list of known faults (RECORD=); onto a list "
                        "already there, add only what it does not hold, keeping every entry as written")


def parse_known_faults(options, tools):
    """The entries the run applies, read before anything boots; a wrong
    list is a usage error naming the file and entry."""
    if options.strict and options.expect:
        raise UsageError("--strict (STRICT=1) applies no list of known faults: drop --expect (EXPECT=) or --strict")
    for path in options.expect:
        if not os.path.isfile(path):
            raise UsageError("--expect (EXPECT=) %s: no such file" % path)
    if options.record:
        problem = expectations.check_record_path(options.record)
        if problem:
            raise UsageError("--record (RECORD=) %s: %s" % (options.record, problem))
    try:
        return expectations.load(expectations.lists(options.expect, options.strict, tools.shipped), REPO)
    except expectations.ExpectationError as error:
        raise UsageError(str(error))


def print_recorded(path, count, unseen, indent="  "):
    """What --record wrote: the cases it added, and the entries already in
    the list that no run showed (kept as written, for the team to judge)."""
    print("%srecorded: %d new failing case%s as known faults in %s: check each, then --expect %s" % (
        indent, count, "" if count == 1 else "s", path, path))
    if unseen:
        print("%srecorded: kept as written, though not seen here: %s" % (indent, "; ".join(unseen)))


def parse_secure_boot(options):
    """Checks --secureboot and its key; a Secure Boot run starts the image
    from the boot manager."""
    if not options.secureboot:
        if options.key or options.cert:
            raise UsageError("--key and --cert (KEY, CERT) sign for --secureboot (SECUREBOOT=1): give that too")
        return
    if options.secureboot != "1":
        raise UsageError("--secureboot (SECUREBOOT=) takes 1 or no value (on) or 0 (off), not %r"
                         % options.secureboot)
    if bool(options.key) != bool(options.cert):
        raise UsageError("give both --key and --cert (KEY and CERT), or neither for Debian's test key")
    if options.arguments:
        raise UsageError("--secureboot starts the image from the boot manager, which passes no arguments")
    options.boot = "loader"


def progress_lines(stream=None):
    """A plan's progress (harness.session.Plan.progress) as lines on
    standard error, with the seconds since the first: the report itself
    goes to standard output once the run is over."""
    started = []

    def say(text):
        started[:] = started or [time.monotonic()]
        print("  [%5.1f s] %s" % (time.monotonic() - started[0], text), file=stream or sys.stderr, flush=True)
    return say


def sign_for_secure_boot(image, options, tools, out):
    """The image signed (into the output directory out) with the given
    key, or Debian's test key, whose certificate the Secure Boot firmware
    has enrolled."""
    key, cert = options.key, options.cert
    env = dict(tools.environ)
    if not key:
        key, cert = TEST_KEY, TEST_CERT
        # Through the environment: not even a published passphrase goes on a command line.
        env.setdefault("GRAYRAMP_KEY_PASSPHRASE", TEST_KEY_PASSPHRASE)
        print("Signing with Debian's Secure Boot test key (%s), which this firmware trusts" % TEST_KEY)
    signed = os.path.join(out, "GrayRamp.signed.efi")
    tools.sign(key, cert, image, signed, env)
    return signed


def built(options, name):
    """BUILD/ARCH/name: where make puts the images."""
    return os.path.join(os.path.abspath(options.build), options.arch.name, name)


def default_image(options, tools, targets, helpers=()):
    """The image to start: the one given, or BUILD/ARCH/GrayRamp.efi,
    which make builds first (with the rest of targets). The helpers (the
    probe, the exerciser) are make's whatever the image is, so built first
    either way."""
    if options.image:
        if helpers:
            tools.build(options.build, options.arch, helpers)
        return os.path.abspath(options.image)
    tools.build(options.build, options.arch, tuple(targets) + tuple(helpers))
    return built(options, "GrayRamp.efi")


def rel(path):
    path = os.path.abspath(path)
    return os.path.relpath(path, os.getcwd()) if path.startswith(os.getcwd() + os.sep) else path


def output_directory(options, kind):
    out = options.out or os.path.join(options.build, kind, options.arch.name)
    suffixes = [options.name] if options.name else []
    if getattr(options, "secureboot", None) and not options.out:
        suffixes.append("secureboot")  # beside the ordinary run's, not over it
    return "-".join([out] + suffixes)


def claim_output(options, kind):
    """(directory, lock) for the run's outputs: its own, or the next free
    one when another run holds it, which is said."""
    base = output_directory(options, kind)
    try:
        out, lock = claim(base)
    except OSError as error:
        raise UsageError("cannot write the results to %s (%s): give --out DIR (or BUILD=DIR) somewhere "
                         "you can write" % (base, error.strerror or error))
    if out != base:
        print("note: %s is in use by another run; writing to %s" % (rel(base), rel(out)), flush=True)
    return out, lock


def clear(directory, names):
    for name in names:
        path = os.path.join(directory, name)
        if os.path.exists(path):
            os.unlink(path)


def print_error(error):
    first, _, rest = str(error).partition("\n")
    print("error: %s" % first, file=sys.stderr)
    if rest:
        print(rest, file=sys.stderr)


def command(body, argv, tools=None):
    """Runs body(argv, tools) -> status as a command does (tools: the real
    ones unless a test gives its own): a wrong command line is status 2
    with one line saying so, Ctrl-C or SIGTERM is 130 once body has cleaned
    up (QEMU stopped, temporary files removed)."""
    previous = {}
    if _main_thread():
        interrupts.reset()
        previous = {s: signal.signal(s, interrupts.request) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        return body(argv, tools or Tools())
    except SystemExit as done:  # --help
        return done.code or 0
    except UsageError as error:
        print("error: %s" % error, file=sys.stderr)
        return NO_VERDICT
    except KeyboardInterrupt:
        print("\ninterrupted: QEMU stopped, temporary files removed", file=sys.stderr)
        return INTERRUPTED
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _main_thread():
    return threading.current_thread() is threading.main_thread()

