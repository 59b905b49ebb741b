"""Firmware families: how each kind of firmware boots, starts an image,
is followed and is judged. Each is one module with the same interface:

    NAME, LABEL            its key in the architecture table, and its name in words
    BOOTS                  the ways it starts an image ("shell", "loader")
    SETS_ITS_OWN_MODE      whether it ignores the mode asked of a display device
    recognises(data)       whether a firmware file's bytes are one of its builds
    check_file(path, arch) refuses a firmware file it cannot boot (harness.errors.NoVerdict)
    check_plan(plan)       refuses a plan it cannot carry out
    flash(plan, scratch)   (code, vars) flash images for QEMU
    prepare(plan, scratch) (QEMU drive arguments, follow(machine) -> Session)
    timeout(plan)          seconds the whole boot may take
    judge(run, plan, probe, fill_ms) the verdict's checks on GrayRamp's start
    drawn_over_by(plan)    what draws over the screen once the image returns, if anything
    judge_beyond_start(session, plan, picture_dir)
                           the checks beyond GrayRamp's start: the exerciser's, the debug log, Secure Boot
    needs_smm(path)        optional: whether a build needs SMM (True, False, or None: cannot tell)

A new family is one module and one line below.
"""

from harness.families import uboot, uefi

# In the order a firmware file is recognised: the most particular first.
FAMILIES = {f.NAME: f for f in (uboot, uefi)}


def family_of(firmware):
    """The family module of a harness.arches.Firmware."""
    return FAMILIES[firmware.family]


def recognise(data):
    """The family whose builds look like data (a firmware file's bytes), or
    None."""
    return next((f for f in FAMILIES.values() if f.recognises(data)), None)

