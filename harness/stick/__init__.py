r"""The stick on a real board. Its boot file, the runner (runner/), starts
GopProbe, GrayRamp and GopExerciser from the stick with no Shell, watches
GrayRamp's fills through the Graphics Output's own Blt, judges them, and
writes what it saw and judged to \GrayRamp\reports\NNNN.json on the
stick, one report a boot. Three jobs, one module each:

    harness.stick.disk   the reports' bytes, read off a stick or out of a console capture
    harness.stick.judge  one report read and judged (./grayramp report's checks)
    harness.stick.boot   a stick booted under QEMU as a board boots it, its runner followed

The judge imports no booting and the disk reader no judging
(tests/harness/test_layers.py); this package itself holds nothing.
"""
