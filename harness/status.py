"""EFI_STATUS values by name (UEFI 2.10, appendix D), for reports: the
Shell's %lasterror% is a number, 32 or 64 bits wide with the architecture."""

ERRORS = {
    1: "EFI_LOAD_ERROR", 2: "EFI_INVALID_PARAMETER", 3: "EFI_UNSUPPORTED",
    4: "EFI_BAD_BUFFER_SIZE", 5: "EFI_BUFFER_TOO_SMALL", 6: "EFI_NOT_READY",
    7: "EFI_DEVICE_ERROR", 8: "EFI_WRITE_PROTECTED", 9: "EFI_OUT_OF_RESOURCES",
    10: "EFI_VOLUME_CORRUPTED", 11: "EFI_VOLUME_FULL", 12: "EFI_NO_MEDIA",
    13: "EFI_MEDIA_CHANGED", 14: "EFI_NOT_FOUND", 15: "EFI_ACCESS_DENIED",
    16: "EFI_NO_RESPONSE", 17: "EFI_NO_MAPPING", 18: "EFI_TIMEOUT",
    19: "EFI_NOT_STARTED", 20: "EFI_ALREADY_STARTED", 21: "EFI_ABORTED",
    22: "EFI_ICMP_ERROR", 23: "EFI_TFTP_ERROR", 24: "EFI_PROTOCOL_ERROR",
    25: "EFI_INCOMPATIBLE_VERSION", 26: "EFI_SECURITY_VIOLATION", 27: "EFI_CRC_ERROR",
    28: "EFI_END_OF_MEDIA", 31: "EFI_END_OF_FILE", 32: "EFI_INVALID_LANGUAGE",
    33: "EFI_COMPROMISED_DATA", 35: "EFI_HTTP_ERROR",
}
WARNINGS = {
    1: "EFI_WARN_UNKNOWN_GLYPH", 2: "EFI_WARN_DELETE_FAILURE", 3: "EFI_WARN_WRITE_FAILURE",
    4: "EFI_WARN_BUFFER_TOO_SMALL", 5: "EFI_WARN_STALE_DATA", 6: "EFI_WARN_FILE_SYSTEM",
    7: "EFI_WARN_RESET_REQUIRED",
}
# What the firmware's loader answers when it will not start an image at all
# (LoadImage and StartImage, UEFI 2.10 section 7.4). The image's own exit
# status is never one of these: its start-up layer returns EFI_SUCCESS or
# EFI_OUT_OF_RESOURCES.
NOT_STARTED = {"EFI_LOAD_ERROR", "EFI_UNSUPPORTED", "EFI_SECURITY_VIOLATION",
               "EFI_ACCESS_DENIED", "EFI_INVALID_PARAMETER", "EFI_NOT_FOUND"}


def parse(text):
    """The status as an integer, from %lasterror%'s "0x..." form."""
    return int(text.strip(), 16)


def name(text):
    """"EFI_UNSUPPORTED" for "0x80000003" or "0x8000000000000003"."""
    try:
        value = parse(text)
    except ValueError:
        return text.strip() or "no status"
    if value == 0:
        return "EFI_SUCCESS"
    error_bit = 1 << (63 if value >> 32 else 31)
    if value & error_bit:
        return ERRORS.get(value & ~error_bit, "an unknown error")
    return WARNINGS.get(value, "an unknown warning")


def describe(text):
    """"EFI_UNSUPPORTED (0x80000003)": the name, and the number as given."""
    return "%s (%s)" % (name(text), text.strip())


def shell_name(text):
    """A Shell command's status (SHELL_STATUS, UEFI Shell 2.2 section 3.3):
    the EFI error numbers without the error bit, SHELL_ for EFI_."""
    try:
        value = parse(text)
    except ValueError:
        return text.strip() or "no status"
    if value == 0:
        return "SHELL_SUCCESS"
    return "SHELL_" + ERRORS[value][len("EFI_"):] if value in ERRORS else "an unknown Shell status"
