"""The one exception the harness raises."""


class FirmwareError(Exception):
    """The firmware run did not go as the harness expected; the message says
    what was expected, what was seen and where the full log is."""
