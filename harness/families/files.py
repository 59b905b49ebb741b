"""A firmware file the user names, read with a clear word when it cannot be."""

import os

from harness.errors import NoVerdict


def readable(path, what):
    """The bytes of the user's file path, or NoVerdict saying what is wrong."""
    if not os.path.exists(path):
        raise NoVerdict("%s %s does not exist" % (what, path), "firmware-file")
    if not os.path.isfile(path) or not os.access(path, os.R_OK):
        raise NoVerdict("%s %s is not a readable file" % (what, path), "firmware-file")
    with open(path, "rb") as f:
        return f.read()
