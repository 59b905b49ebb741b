"""Following one start of the image: the screen just before it, samples
of the screen while it runs, and the screen once it has returned. Each
firmware family (harness.families) says where a start begins and ends on
its console; the following itself is written once, here.

Run time, everywhere: machine seconds from the console mark just before
the image starts to the one just after it returned, less the time the
machine stood paused for screendumps.
"""

from dataclasses import dataclass, field

from harness.checks import drawn_by_the_image

# How long each phase may take before the harness gives up on the firmware.
BOOT_SECONDS = 240  # power-on to the Shell's startup.nsh, or to the boot manager's start
RUN_SECONDS = 90  # one start of the image, from its start mark to its return
EXIT_SECONDS = 60  # the rest of the script and power-off
# Machine seconds between looks at the screen while the image runs. The
# machine stands still while each look is taken and read, so it runs on by
# about this much between two, however busy the host: the shortest sweep
# here (320x240, 255 fills and their 5 ms pauses, about 1.4 s) is looked at
# some 40 times, well over the levels a sweep must show (checks.MIN_LEVELS_SEEN).
LOOK_EVERY = 0.03


@dataclass
class Run:
    """What one start of the image showed."""
    before: object  # Frame: the screen just before the image started (None: no display)
    samples: list  # frames sampled while it ran, in order
    after: object  # Frame: the screen once it had returned (or the last look at it)
    duration: float  # run time (see above)
    serial_offset: int  # where on the console the next start's marks begin
    console: str = ""  # what it printed
    status: str = ""  # its exit status, "0x..." as the Shell's %lasterror% has it
    others: dict = field(default_factory=dict)  # device id -> (before, after)
    number: int = 1
    # Whether the samples are looks at the screen as the run went, as many as
    # the host had time for; False: one a fill, the fill's own readback (the stick).
    looked: bool = True


def sample_until(machine, mark, begin, started, device=None, what="the image", thumbnails=False):
    """Frames of device until mark shows on the console after offset begin.
    A frame taken after the mark showed may show what came after the
    image, so it is left out."""
    samples = []
    while not machine.has(mark, begin):
        if machine.clock() - started > RUN_SECONDS:
            machine.fail("%s did not return within %d s" % (what, RUN_SECONDS))
        frame = machine.frame(device, keep_thumbnail=thumbnails, since=started)
        if machine.has(mark, begin):
            break
        samples.append(frame)
        machine.run_for(LOOK_EVERY, lambda: machine.has(mark, begin))
    return samples


def follow_start(machine, begin, end_mark, *, what, sample=True, devices=(None,), thumbnails=False,
                 drawn_over=False, final_screen=None, number=1, seconds=RUN_SECONDS, say=None, followed=None):
    """Follows a start whose image begins at console offset begin and has
    returned once end_mark shows after it. drawn_over: the firmware draws
    over the screen as soon as the image returns, so the last sample is
    the last look at what it left. seconds: how long it may take (when it
    is not sampled). say(text), if given, is told when it started and
    returned; followed, if given, has the Run appended before the latter.
    Returns the Run (console and status
    are the family's to fill in) and the offset where end_mark begins."""
    screen = bool(machine.displays)  # no display device: nothing to look at
    # From the start mark's arrival to the end mark's: both come through the
    # same console, so a follower busy with the screen when one came delays neither.
    started = machine.arrived(begin - 1)
    if say:
        say("%s started" % what)
    located, others = devices[0], devices[1:]
    before = machine.frame(located, keep_thumbnail=thumbnails, since=started) if screen else None
    others_before = {d: machine.frame(d) for d in others}
    samples = []
    if screen and (sample or drawn_over):
        samples = sample_until(machine, end_mark, begin, started, located, what, thumbnails)
    if drawn_over:
        samples = drawn_by_the_image(samples)
    end = machine.wait_for(end_mark, begin, timeout=seconds,
                           what="%s to return (%r on the console)" % (what, end_mark))
    duration = machine.arrived(end - 1) - started
    if not screen:
        after = None
    elif drawn_over:
        after = samples[-1] if samples else before
    else:
        after = machine.frame(located, keep_thumbnail=thumbnails, since=started)
        if final_screen:  # the whole screen, as a PPM screendump
            machine.screendump(final_screen, device=located)
    others = {d: (others_before[d], machine.frame(d)) for d in others}
    run = Run(before, samples, after, duration, end, others=others, number=number)
    if followed is not None:
        followed.append(run)
    if say:  # once the run is kept: an interrupt after this line leaves it to judge
        say("%s returned after %.1f s" % (what, duration))
    return run, end - len(end_mark)
