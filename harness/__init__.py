"""The firmware harness: boots Debian's UEFI firmware in QEMU with a
GrayRamp image and watches what it does.

    machines  what each architecture boots: QEMU, firmware, devices
    qemu      one QEMU process: its QMP socket, serial console and deadline
    disks     the writable FAT disk that the Shell leaves its reports on
    shell     startup.nsh: quoting, serial sentinels, the run sequence
    screen    screendumps: reading PPM and saying what a frame shows
    follow    following a start of the image, and the one-call session
"""
