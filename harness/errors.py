"""The harness's errors. Each carries a kind, set where it is raised, so
that reports and the matrix name the cause without reading the prose."""

# kind -> the cause in a few words, as the matrix's cells say it
KINDS = {
    "usage": "the command line is wrong",
    "missing": "a file it needs is missing",
    "firmware-file": "the firmware file cannot be booted",
    "image-file": "an image or driver is not one to start here",
    "qemu-refused": "device refused by QEMU",
    "qemu-exited": "QEMU exited",
    "qemu-hung": "QEMU stopped answering",
    "no-shell": "firmware did not reach the Shell",
    "secure-boot": "Secure Boot is active",
    "driver": "a driver did not load",
    "boot-manager": "boot manager did not start the image",
    "uboot-script": "U-Boot did not start the image",
    "not-started": "firmware did not start the image",
    "hang": "the firmware hung",
    "report-disk": "the Shell left no record",
    "interrupted": "interrupted",
    "not-judged": "not every check could be judged",
    "stick": "the stick could not be read",
    "capture": "the console capture holds no whole report",
    "runner": "the stick's runner did not finish",
}


class FirmwareError(Exception):
    """The firmware run did not go as the harness expected; the message says
    what was expected, what was seen and where the full log is."""

    def __init__(self, message, kind="hang"):
        assert kind in KINDS, kind
        super().__init__(message)
        self.kind = kind


class Interrupted(KeyboardInterrupt):
    """Ctrl-C or SIGTERM while a boot was followed; runs: the image's starts
    (harness.follow.Run) followed to their return before it, whose screens
    are judged, though what they printed and returned was never read."""

    def __init__(self, runs=()):
        super().__init__()
        self.runs = tuple(runs)


class NoVerdict(FirmwareError):
    """Not the firmware's fault as far as anyone can tell, but no verdict
    either: a wrong option, a missing file, a refused device."""
