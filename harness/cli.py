"""What `make run` and `make check` take alike on their command lines."""

import argparse

from harness.machines import ARCHES


def run_arguments(doc, default_out):
    """A parser with the options of one run of the image."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--arch", default="ia32", choices=sorted(ARCHES))
    parser.add_argument("--image", help="the image (default build/<arch>/GrayRamp.efi)")
    parser.add_argument("--view", default="none", choices=("none", "window"))
    parser.add_argument("--gop", default="vga", choices=("vga", "none"))
    parser.add_argument("--args", default="", help="arguments for the image, shell-quoted")
    parser.add_argument("--boot", default="shell", choices=("shell", "loader"))
    parser.add_argument("--out", help="output directory (default %s)" % default_out)
    return parser
