"""Calling GetHwid in the native library through ctypes."""
import ctypes
import os
import sys
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, Optional, Sequence, TypeVar, Union

from ._build_config import MASK_POSITIONS
from .errors import MachprintError
from .mask import unmask

#: An environment variable that names the library to load, when set.
LIBRARY_ENVIRONMENT_VARIABLE = "MACHPRINT_LIBRARY"

_PACKAGE_DIR = Path(__file__).resolve().parent
_T = TypeVar("_T")


@dataclass(frozen=True)
class Identity:
    """What GetHwid returned.

    ``id``: the identifier, 32 lowercase hex digits. ``status``: the masked
    status pair, 4 hex digits, as the client sends it to the server.
    ``indicator``: the unmasked virtual-machine indicator byte (0 = none
    indicated). ``virtual_machine``: whether the indicator is nonzero.
    """

    id: str
    status: str
    indicator: int
    virtual_machine: bool

    def as_dict(self) -> Dict[str, object]:
        """The fields as ``machprint --json`` prints them."""
        return {"id": self.id, "status": self.status, "indicator": self.indicator,
                "virtual_machine": self.virtual_machine}


def library_name() -> str:
    """The file name of the library on this system."""
    return "machprint.dll" if sys.platform == "win32" else "libmachprint.so.1"


def find_library(path: Union[str, "os.PathLike[str]", None] = None) -> str:
    """Which library :func:`get_hwid` loads: ``path`` when given, else the
    file named by the MACHPRINT_LIBRARY environment variable, else the library
    bundled in this package, else the plain library name for the system's own
    search (on Windows, Python 3.8 and later search the program's directory,
    the system directories and those added with os.add_dll_directory, not
    PATH; on Linux the loader's paths)."""
    if path is not None:
        return os.fspath(path)
    named = os.environ.get(LIBRARY_ENVIRONMENT_VARIABLE)
    if named:
        return named
    bundled = _PACKAGE_DIR / library_name()
    if bundled.is_file():
        return str(bundled)
    return library_name()


_libraries: Dict[str, ctypes.CDLL] = {}
_libraries_lock = threading.Lock()


def _load(path: str) -> ctypes.CDLL:
    with _libraries_lock:
        library = _libraries.get(path)
        if library is not None:
            return library
        try:
            # GetHwid uses the C calling convention: CDLL, not WinDLL.
            library = ctypes.CDLL(path)
            function = library.GetHwid
        except OSError as error:
            raise MachprintError(f"cannot load the machprint library {path}: {error}") from error
        except AttributeError:
            raise MachprintError(f"{path} does not export GetHwid: not a machprint library") from None
        function.argtypes = [ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(ctypes.c_ubyte)]
        # The result is one byte: only the low byte of the return register counts.
        function.restype = ctypes.c_bool
        _libraries[path] = library
        return library


def _in_com_apartment(call: Callable[[], _T]) -> _T:
    """Runs ``call`` on a thread that has entered COM, as GetHwid needs on
    Windows: enters the multithreaded apartment for the call when the thread
    is in none, and leaves it again afterwards. A thread already in an
    apartment (a single-threaded one, as in GUI programs) stays in it."""
    if sys.platform != "win32":
        return call()
    ole32 = ctypes.WinDLL("ole32")
    ole32.CoInitializeEx.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    ole32.CoInitializeEx.restype = ctypes.c_long
    entered = ole32.CoInitializeEx(None, 0) in (0, 1)  # S_OK, S_FALSE; else RPC_E_CHANGED_MODE
    try:
        return call()
    finally:
        if entered:
            ole32.CoUninitialize()


def get_hwid(library: Union[str, "os.PathLike[str]", None] = None,
             positions: Sequence[int] = MASK_POSITIONS) -> Identity:
    """Calls GetHwid and returns this machine's :class:`Identity`.

    ``library`` names the library file (see :func:`find_library` for the
    default). ``positions`` unmask the status pair for the ``indicator``
    field and must be those of the build that made the library; the default
    is the build that made this package. On Windows the library is 32-bit
    (machprint.dll of win32) or 64-bit (win64): it must match the Python.

    Raises :class:`MachprintError` when the library cannot be loaded, when
    GetHwid reports failure (no firmware or disk inventory could be read), or
    when the status pair does not unmask with ``positions``.
    """
    path = find_library(library)
    get = _load(path).GetHwid
    status = (ctypes.c_ubyte * 2)()
    ident = (ctypes.c_ubyte * 16)()
    if not _in_com_apartment(lambda: get(status, ident)):
        raise MachprintError("GetHwid could not compute the identifier (no firmware or disk inventory)",
                             indicator=status[1])
    id_bytes, pair = bytes(ident), bytes(status)
    indicator = unmask(id_bytes, pair, positions)
    if indicator is None:
        raise MachprintError(f"the status pair {pair.hex()} does not unmask with the mask positions "
                             f"{tuple(positions)}: {path} was built with other positions")
    return Identity(id=id_bytes.hex(), status=pair.hex(), indicator=indicator,
                    virtual_machine=indicator != 0)

