"""The firmware harness: boots UEFI firmware in QEMU with a GrayRamp image,
watches what it does and judges it.

    arches     one table per architecture (and the display devices, the test key)
    grayramp   GrayRamp's own constants, read from its source
    plan       Plan, Display, Session, StageRun: what a boot is asked and what it showed
    session    run(plan): the one way to boot, start, follow, power off
    families   each kind of firmware (the Shell's UEFI, U-Boot) and their registry
    qemu, qmp  one QEMU process, and its QMP connection
    disks      the FAT tree, the USB stick and the report disk
    shell      startup.nsh and the Shell's countdown
    follow     following one start of the image: the sampling loop
    screen     screendumps: a Frame and what it shows
    checks     the verdict: each check's name and rule
    firmware_volumes  reading a UEFI flash image's volumes, files and code
    report     report.json and the facts of a run it records
    junit, pictures, table  junit.xml; ramp.svg and the PNGs; the terminal table
    matrix     make matrix's cells, table and page
    cli        ./grayramp: one module per subcommand
"""

import os

# The repository: tools/, the Makefile, the sources GrayRamp's constants are read from.
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
