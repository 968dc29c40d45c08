"""Calling GetHwid in the native library through ctypes."""
import ctypes
import os
import sys
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple, TypeVar, Union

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


def library_name(platform: Optional[str] = None) -> str:
    """The file name of the library on ``platform`` (default: this system's
    ``sys.platform``)."""
    return "machprint.dll" if (platform or sys.platform) == "win32" else "libmachprint.so.1"


def bundled_library(platform: Optional[str] = None) -> Path:
    """The copy of the library a wheel carries beside the modules for
    ``platform`` (default: this one): machprint.dll in the win32 and
    win_amd64 wheels, libmachprint.so.1 in the Linux one. It may be missing."""
    return _PACKAGE_DIR / library_name(platform)


def library_candidates(path: Union[str, "os.PathLike[str]", None] = None) -> List[str]:
    """The files :func:`get_hwid` tries, in order: ``path`` when given, else
    the file named by the MACHPRINT_LIBRARY environment variable, else the
    library bundled in this package and then the plain library name for the
    system's own search (on Windows, Python 3.8 and later search the
    program's directory, the system directories and those added with
    os.add_dll_directory, not PATH; on Linux the loader's paths)."""
    if path is not None:
        return [os.fspath(path)]
    named = os.environ.get(LIBRARY_ENVIRONMENT_VARIABLE)
    if named:
        return [named]
    return [str(bundled_library()), library_name()]


def find_library(path: Union[str, "os.PathLike[str]", None] = None) -> str:
    """Which library :func:`get_hwid` loads first (see
    :func:`library_candidates`): the bundled copy only when it exists."""
    candidates = library_candidates(path)
    if len(candidates) > 1 and not Path(candidates[0]).is_file():
        return candidates[1]
    return candidates[0]


_libraries: Dict[str, ctypes.CDLL] = {}
_libraries_lock = threading.Lock()


def _load_one(path: str) -> Union[ctypes.CDLL, str]:
    """The library, or why it cannot be used."""
    by_search = os.path.basename(path) == path  # a plain name: the system's search
    if not by_search and not os.path.isfile(path):
        return "no such file"
    try:
        # GetHwid uses the C calling convention, also on 32-bit Windows: CDLL, not WinDLL.
        library = ctypes.CDLL(path)
    except OSError as error:  # another architecture or platform, a missing dependency
        return f"cannot be loaded: {error}"
    try:
        function = library.GetHwid
    except AttributeError:
        return "does not export GetHwid, not a machprint library"
    function.argtypes = [ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(ctypes.c_ubyte)]
    # The result is one byte: only the low byte of the return register counts.
    function.restype = ctypes.c_bool
    return library


def _load(candidates: Sequence[str]) -> Tuple[str, ctypes.CDLL]:
    tried = []
    with _libraries_lock:
        for path in candidates:
            library = _libraries.get(path)
            if library is None:
                loaded = _load_one(path)
                if isinstance(loaded, str):
                    search = " (the system's search)" if os.path.basename(path) == path else ""
                    tried.append(f"{path}{search}: {loaded}")
                    continue
                library = _libraries[path] = loaded
            return path, library
    raise MachprintError("cannot load the machprint library; tried " + "; ".join(tried))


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
    path, loaded = _load(library_candidates(library))
    get = loaded.GetHwid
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

