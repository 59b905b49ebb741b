"""startup.nsh for the UEFI Shell: quoting, the serial sentinels and the
sequence of one start of the image.

The serial console carries only short sentinels. Each is written straight
to the serial port's data register with `mm`, so it reaches the harness
without passing through the firmware's console drivers and without being
drawn on the screen under test. Everything longer (what the image printed,
its exit status, memory maps) goes to files on the writable report disk
(harness.disks), which the harness reads after power-off.

After each return the script waits at `pause` for a key from the harness,
which sends it once it has looked at the screen: the screen is never
looked at against a clock.
"""

from harness.disks import REPORT_TAG

START_MARK = "#GR>"  # the image is about to start
RETURN_MARK = "#GR<"  # the image has returned
READY_MARK = "#GR!"  # the script has found its drives
RUNS_FILE = "RUNS.TXT"  # each start: its number, what it printed, its status
IMAGE = "GrayRamp.efi"


# The Shell stops a script at its first error and waits at its prompt; a
# Shell that will not start says so in the boot manager's words.
ABORT_ON = {"Script Error Status:": "no-shell", "No bootable option or device was found": "no-shell"}


def skip_countdown(machine, timeout):
    """Answers the Shell's 'Press ESC in 5 seconds' prompt with a key, so
    that startup.nsh starts at once; returns the console offset past it."""
    offset = machine.wait_for("startup.nsh", timeout=timeout, what="the UEFI Shell's startup.nsh prompt",
                              kind="no-shell")
    machine.send(b" ")
    return offset


def poke_lines(arch, mark):
    return [arch.serial_poke.format(value=hex(ord(c))) for c in mark]


def shell_quote(argument):
    """One argument in double quotes, a double quote in it escaped with the
    Shell's ^."""
    return '"' + argument.replace('"', '^"') + '"'


def to_report(name, append=True, ascii=False):
    """A redirection of a command's output, as UCS-2 (or ASCII), to a report file."""
    return "%s%s %%grreport%%\\%s" % (">>" if append else ">", "a" if ascii else "", name)


def run_lines(arch, arguments=(), number=1, hold=True, image=IMAGE, output=None):
    """Shell lines for one start of the image: mark the start, run it with
    its console written to the runs file (or appended, as ASCII, to the
    report file output), keep %lasterror%, mark the return, record the
    status, and wait for the harness's key."""
    command = " ".join([image] + [shell_quote(a) for a in arguments])
    lines = ["echo [run %d] %s" % (number, to_report(RUNS_FILE))]
    lines += poke_lines(arch, START_MARK)
    redirect = to_report(output, ascii=True) if output else to_report(RUNS_FILE)
    lines += ["%s %s" % (command, redirect), "set -v grrc %lasterror%"]
    lines += poke_lines(arch, RETURN_MARK)
    lines += ["echo [status %d %%grrc%%] %s" % (number, to_report(RUNS_FILE))]
    if hold:
        lines.append("pause " + to_report("PAUSE.TXT", append=False))
    return lines


def find_drives_lines(arch, mark=True):
    """Finds the drive holding the image and the report disk by what is on
    them, since the Shell's fsN numbering follows device order."""
    lines = ["for %d in fs0 fs1 fs2 fs3 fs4 fs5 fs6 fs7"]
    lines += ["  if exist %%d:\\%s then" % REPORT_TAG, "    set -v grreport %d:", "  endif"]
    lines += ["  if exist %%d:\\%s then" % IMAGE, "    set -v grfiles %d:", "  endif"]
    lines += ["endfor", "%grfiles%"]
    return lines + (poke_lines(arch, READY_MARK) if mark else [])


def connect_lines(arch):
    """Connects every driver to every controller. That takes the drives
    away and back, and may number them anew: map them again and find ours.
    Their output goes to the console: the Shell cannot redirect it."""
    return ["connect -r", "map -r"] + find_drives_lines(arch, mark=False)


def shell_script(arch, lines):
    """A startup.nsh that finds its drives, runs lines, then powers off. It
    is written in UCS-2 with a byte order mark, so arguments may hold any
    character."""
    text = "\r\n".join(["@echo -off", *find_drives_lines(arch), *lines, "reset -s"]) + "\r\n"
    return "\ufeff".encode("utf-16-le") + text.encode("utf-16-le")


def startup_script(arch, *, arguments=(), runs=1, hold=True, before=(), after=()):
    lines = list(before)
    for number in range(1, runs + 1):
        lines += run_lines(arch, arguments, number, hold)
    return shell_script(arch, lines + list(after))
