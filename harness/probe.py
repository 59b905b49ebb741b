"""GopProbe's findings: what the firmware's Graphics Output looks like.
GopProbe.efi (probe/) prints key=value lines; the Shell writes them to the
report disk."""

import zlib

PROBE_IMAGE = "GopProbe.efi"
PROBE_FILE = "PROBE.TXT"
PIXEL_FORMATS = {"RGB": "PixelRedGreenBlueReserved8BitPerColor",
                 "BGR": "PixelBlueGreenRedReserved8BitPerColor",
                 "BitMask": "PixelBitMask", "BltOnly": "PixelBltOnly"}


# The display device and the driver behind the located Graphics Output, as
# the probe words them: display is "pci VVVV:DDDD:CCCCCC", "path TEXT" or
# "unknown"; display_path the device path's text; driver "fv GUID", "file
# \\PATH", "path TEXT" or "unknown"; driver_image "pe-SIZE-CRC32".
IDENTITY_KEYS = ("display", "display_path", "driver", "driver_image")


def image_of(data):
    """A driver's image as the probe names the one that holds the Graphics
    Output (driver_image=): its size and CRC-32, pe-SIZE-CRC32."""
    return "pe-%d-%08x" % (len(data), zlib.crc32(data))


def probe_lines(arch):
    return ["%s >a %%grreport%%\\%s" % (PROBE_IMAGE, PROBE_FILE)]


def _resolution(text):
    width, height = text.lower().split("x")
    return [int(width), int(height)]


def parse_probe(data):
    """The probe's facts as a dict for the report, or None when its output
    is missing or incomplete (no closing "end" line)."""
    if not data:
        return None
    lines = data.decode("latin-1").replace("\r", "").split("\n")
    values = {}
    modes = []
    complete = False
    for line in lines:
        if line == "end":
            complete = True
            break
        key, _, value = line.partition("=")
        if key.startswith("mode."):
            fields = value.split()
            mode = {"number": int(key[len("mode."):])}
            if fields and "x" in fields[0]:
                mode["resolution"] = _resolution(fields[0])
            for field in fields[1:]:
                name, _, setting = field.partition("=")
                mode[name] = setting if name != "pixels_per_scan_line" else int(setting)
            modes.append(mode)
        elif key:
            values[key] = value
    if not complete or values.get("grayramp-probe") != "1":
        return None
    facts = {"instances": int(values.get("instances", "0")), "modes": modes}
    # What is behind the located instance: None where the probe could not
    # tell (or, an older probe, did not say).
    facts.update({key: values.get(key) for key in IDENTITY_KEYS})
    if facts["instances"]:
        facts["located"] = values.get("located")
        # A Graphics Output with no Mode gives none of these, one with no
        # Mode->Info none from pixel_format on (probe/GopProbe.cpp).
        for key, read in (("max_mode", int), ("current_mode", int), ("resolution", _resolution),
                          ("pixel_format", lambda name: PIXEL_FORMATS.get(name, name)),
                          ("pixels_per_scan_line", int), ("frame_buffer_base", str), ("frame_buffer_size", str)):
            if key in values:
                facts[key] = read(values[key])
    return facts
