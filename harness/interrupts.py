"""Ctrl-C and SIGTERM, never lost. Python raises KeyboardInterrupt wherever
the main thread is when the signal comes, and in a few places it prints
that exception and drops it ("Exception ignored in ..."): a callback run
around fork (subprocess starting a program), a finalizer. So a command's
handler also keeps the request here, and the waits of a boot (the
console, the screen, QEMU's exit) raise it again where it was dropped.
"""

_requested = False


def request(*_):
    """The signal handler: keeps the request, and raises it at once."""
    global _requested
    _requested = True
    raise KeyboardInterrupt


def reset():
    global _requested
    _requested = False


def raise_if_requested():
    """Raises KeyboardInterrupt once for a request that was dropped."""
    global _requested
    if _requested:
        _requested = False
        raise KeyboardInterrupt
