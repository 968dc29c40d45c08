"""The package's exceptions."""
from typing import Optional


class MachprintError(Exception):
    """GetHwid could not give an identifier, or the library could not be used.

    ``indicator`` is the virtual-machine indicator byte that a failed call
    reports (unmasked), when the library was called at all.
    """

    def __init__(self, message: str, indicator: Optional[int] = None) -> None:
        super().__init__(message)
        self.indicator = indicator


class SnapshotError(MachprintError, ValueError):
    """A snapshot cannot be read, is damaged, or cannot be compared with another."""
