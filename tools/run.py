#!/usr/bin/env python3
"""Runs GrayRamp once on emulated UEFI firmware and reports what it did.

    run.py [--arch ia32] [--view none|window] [--gop vga|none]
           [--args "..."] [--boot shell|loader]

Writes build/run/<arch>/final.png (the screen once the image returned) and
build/run/<arch>/ramp.svg (the gray level seen on the screen against time).
"""

import argparse
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness.errors import FirmwareError  # noqa: E402
from harness.follow import PAUSES_SECONDS, run_from_boot_manager, shell_session  # noqa: E402
from harness.machines import ARCHES, REPO  # noqa: E402
from harness.qemu import Machine  # noqa: E402
from harness.screen import describe  # noqa: E402


def ramp_svg(samples, duration, title):
    """The level seen on the screen against time, with the time the pauses
    alone take marked, and the white that the sweep must never reach."""
    width, height, left, right, top, bottom = 720, 360, 60, 20, 40, 50
    span = max([duration, PAUSES_SECONDS] + [s.elapsed for s in samples]) * 1.05
    x = lambda t: left + (width - left - right) * t / span
    y = lambda level: height - bottom - (height - top - bottom) * level / 255
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="14">%s</text>' % (left, title)]
    # Axes and ticks.
    out.append('<path d="M%d %d V%d H%d" fill="none" stroke="black"/>' % (
        left, top, height - bottom, width - right))
    for level in (0, 50, 100, 150, 200, 254):
        out.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (left - 6, y(level) + 4, level))
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (
            left, width - right, y(level), y(level)))
    step = 0.5 if span <= 5 else 1 if span <= 10 else 5
    tick = 0.0
    while tick <= span:
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (
            x(tick), height - bottom + 16, tick))
        tick += step
    out.append('<text x="%d" y="%d" text-anchor="middle">seconds since the image started</text>' % (
        (left + width - right) / 2, height - 12))
    out.append('<text x="14" y="%d" transform="rotate(-90 14 %d)" text-anchor="middle">'
               'gray level on screen</text>' % ((top + height - bottom) / 2, (top + height - bottom) / 2))
    # White, never to be reached, and the floor that the pauses set.
    out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="red" stroke-dasharray="6 4"/>' % (
        left, width - right, y(255), y(255)))
    out.append('<text x="%d" y="%.1f" fill="red">255: white, never to be drawn</text>' % (
        left + 8, y(255) - 5))
    out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="blue" stroke-dasharray="6 4"/>' % (
        x(PAUSES_SECONDS), x(PAUSES_SECONDS), top, height - bottom))
    out.append('<text x="%.1f" y="%d" fill="blue">1.275 s: the pauses alone</text>' % (
        x(PAUSES_SECONDS) + 4, top + 40))
    points = " ".join("%.1f,%.1f" % (x(s.elapsed), y(s.levels[0]))
                      for s in samples if s.kind in ("solid", "tear"))
    if points:
        out.append('<polyline points="%s" fill="none" stroke="black" stroke-width="2"/>' % points)
        for s in samples:
            if s.kind in ("solid", "tear"):
                out.append('<circle cx="%.1f" cy="%.1f" r="2" fill="#555"/>' % (x(s.elapsed), y(s.levels[0])))
    out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="green"/>' % (
        x(duration), x(duration), top, height - bottom))
    out.append('<text x="%.1f" y="%d" text-anchor="end" fill="green">returned at %.2f s</text>' % (
        x(duration) - 4, top + 70, duration))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(ARCHES))
    parser.add_argument("--image")
    parser.add_argument("--view", default="none", choices=("none", "window"))
    parser.add_argument("--gop", default="vga", choices=("vga", "none"))
    parser.add_argument("--args", default="", help="arguments for the image, shell-quoted")
    parser.add_argument("--boot", default="shell", choices=("shell", "loader"))
    options = parser.parse_args()

    arch = ARCHES[options.arch]
    image = options.image or os.path.join(REPO, "build", arch.name, "GrayRamp.efi")
    out = os.path.join(REPO, "build", "run", arch.name)
    os.makedirs(out, exist_ok=True)
    for old in ("final.png", "ramp.svg", "serial.log"):
        if os.path.exists(os.path.join(out, old)):
            os.unlink(os.path.join(out, old))
    if options.view == "window" and not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit("error: VIEW=window needs a desktop session (no DISPLAY is set)")
    arguments = shlex.split(options.args)
    if options.boot == "loader" and arguments:
        sys.exit("error: the boot manager passes no arguments; drop ARGS or use BOOT=shell")
    displays = () if options.gop == "none" else None
    final = os.path.join(out, "final.png")

    print("Booting %s firmware (%s) with %s..." % (arch.name, os.path.basename(arch.code),
                                                 os.path.relpath(image, REPO)), flush=True)
    try:
        if options.boot == "loader":
            # No final.png: the boot manager draws over the screen as soon
            # as the image returns. The samples show the run.
            files = {"EFI/BOOT/" + arch.boot_file: image}
            with Machine(arch, files=files, displays=displays, name="run-" + arch.name,
                         window=options.view == "window", log_dir=out, timeout=400) as machine:
                run = run_from_boot_manager(machine)
                machine.power_off()
        else:
            session = shell_session(arch, image, arguments=arguments, displays=displays,
                                    final_png=final if displays != () else None,
                                    name="run-" + arch.name, log_dir=out,
                                    window=options.view == "window")
            run = session.runs[0]
    except FirmwareError as error:
        sys.exit("error: %s" % error)

    shown = [s for s in run.samples if s.kind in ("solid", "tear")]
    if displays != ():
        with open(os.path.join(out, "ramp.svg"), "w") as f:
            f.write(ramp_svg(run.samples, run.duration, "GrayRamp on %s firmware: gray level against time"
                             % arch.name))
    status = run.status + (" (EFI_SUCCESS)" if run.status == "0x0" else "")
    print()
    print("GrayRamp on %s (%s)" % (arch.name, "started by the boot manager" if options.boot == "loader"
                                   else "started from the UEFI Shell"))
    print("  console:     %s" % (repr(run.console.rstrip("\n")) if run.console.strip() else "(nothing printed)"))
    print("  exit status: %s" % status)
    print("  ran for:     %.2f s (the 255 pauses alone take %.3f s)" % (run.duration, PAUSES_SECONDS))
    last = "last seen" if options.boot == "loader" else "after"
    print("  screen:      before %s; %s %s" % (describe(run.before), last, describe(run.after)))
    if shown:
        print("  sampled:     %d screendumps, levels %d to %d" % (
            len(shown), min(s.levels[0] for s in shown), max(s.levels[0] for s in shown)))
    if displays != ():
        pictures = [os.path.join(out, "ramp.svg")]
        if options.boot != "loader":
            pictures.insert(0, final)
        print("  pictures:    %s" % "\n               ".join(os.path.relpath(p, REPO) for p in pictures))
    print("  serial log:  %s" % os.path.relpath(os.path.join(out, "serial.log"), REPO))


if __name__ == "__main__":
    main()
