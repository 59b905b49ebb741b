"""What one boot is asked to do and what it showed: the data the session
layer (harness.session), the firmware families and the commands pass
between them. Nothing here boots anything."""

from dataclasses import dataclass, field

from harness.arches import display_args


@dataclass(frozen=True)
class Display:
    device: str  # a QEMU -device name
    mode: tuple = None  # (width, height) asked of it, if any


@dataclass
class Plan:
    """One boot: the firmware, the machine's displays, what to start and how
    to follow it."""
    arch: object  # a harness.arches.Arch
    image: str  # GrayRamp (or another application) to start
    firmware: object = None  # a harness.arches.Firmware; default: the architecture's first
    vars: str = None  # the user's own variable store, else the build's template or a blank one
    boot: str = "shell"  # "shell": from the UEFI Shell's startup.nsh; "loader": as the boot file
    arguments: tuple = ()
    displays: tuple = None  # Display entries, the located one first; None: the default; (): none
    drivers: tuple = ()  # driver images the Shell loads and connects first
    probe: str = None  # GopProbe image the Shell runs before the image
    exerciser: str = None  # GopExerciser image the Shell runs after the image, once per stage
    stages: tuple = ()  # the exerciser's arguments for each of its starts (harness.exerciser), if it runs
    # Secure Boot: an unsigned copy of the image, offered to the boot manager
    # before the signed one. A firmware that enforces Secure Boot refuses it.
    witness: str = None
    stick: str = None  # boot from this disk image, plugged in as a USB stick
    stick_writable: bool = False  # the firmware may write to the stick (the runner's reports)
    runs: int = 1  # starts from startup.nsh
    sample: bool = True  # sample the screen while the image runs
    thumbnails: bool = False
    final_screen: str = None  # a path for the whole screen after the last start, as a PPM screendump
    name: str = "machine"
    log_dir: str = None
    kvm_cache: str = None  # where harness.accel keeps this host's KVM probe; None: probed once a process
    window: bool = False
    # The Shell only: lines before and after the starts, extra report files
    # to read back, and how many starts to follow when the lines hold some.
    before: tuple = ()
    after: tuple = ()
    reports: tuple = ()
    expect_runs: int = None
    allow_reset: bool = True
    progress: object = None  # progress(text): told each step of the boot as it happens, for a person watching
    # The image's starts followed to their return so far, as the family
    # follows them: what an interrupted boot leaves to judge.
    followed: list = field(default_factory=list)

    def say(self, text):
        if self.progress:
            self.progress(text)

    def __post_init__(self):
        if self.firmware is None:
            self.firmware = self.arch.default_firmware
        if self.displays is None:
            self.displays = (Display(self.arch.display),)

    @property
    def display_args(self):
        if len(self.displays) == 1:
            return display_args(self.displays[0].device, self.displays[0].mode)
        return sum((display_args(d.device, d.mode, "display%d" % n) for n, d in enumerate(self.displays)), ())

    @property
    def screens(self):
        """The screendump device of each display, the located one first."""
        if len(self.displays) <= 1:
            return (None,)
        return tuple("display%d" % n for n in range(len(self.displays)))


@dataclass
class Session:
    """What one boot showed."""
    runs: list
    accel: str
    accel_why: str
    reports: dict = field(default_factory=dict)  # name -> bytes (None if missing)
    probe: dict = None  # GopProbe's facts, when the plan ran it
    log_dir: str = None
    plan: Plan = None  # what was booted
    stages: list = field(default_factory=list)  # StageRun of each of the exerciser's starts
    driver_loads: list = field(default_factory=list)  # the Shell's status of each driver's load, in order
    exercise: dict = None  # the exerciser's findings (harness.exerciser.parse_exercise), when it ran
    debug_log: str = ""  # the firmware's debug console, where it has one of its own (None: no log was kept)
    console: str = ""  # the serial console, escapes stripped
    # What the boot manager did with the plan's witness, in its own line:
    # (action, result, line); None where it said nothing of it.
    witness: tuple = None


@dataclass
class StageRun:
    """One start of the exerciser: its arguments, the start as followed,
    and the whole screen once it had returned, as (width, height, RGB)."""
    arguments: tuple
    run: object
    screen: tuple = None

    @property
    def name(self):
        return self.arguments[0]
