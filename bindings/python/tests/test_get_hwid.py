import ctypes
import json
import os
from pathlib import Path

import pytest

import machprint
from machprint import native
from conftest import run_tool

IDENTIFIER = bytes(range(16)).hex()  # what the stand-in library returns


def test_identity_is_the_one_the_tool_prints(tool):
    assert machprint.get_hwid().as_dict() == json.loads(run_tool(tool, "--json"))


def test_the_library_comes_from_the_environment_or_the_package():
    found = Path(machprint.find_library())
    if os.environ.get("MACHPRINT_LIBRARY"):
        assert found == Path(os.environ["MACHPRINT_LIBRARY"])
    else:  # an installed wheel uses the library it carries
        assert found.parent == Path(machprint.__file__).resolve().parent
    assert found.is_file()


@pytest.mark.parametrize("mode, indicator", [("", 0), ("vm", 3)])
def test_results_of_the_stand_in_library(fake_library, monkeypatch, mode, indicator):
    monkeypatch.setenv("MACHPRINT_FAKE", mode)
    identity = machprint.get_hwid(fake_library)
    assert identity.id == IDENTIFIER
    assert machprint.unmask(identity.id, identity.status) == indicator
    assert (identity.indicator, identity.virtual_machine) == (indicator, indicator != 0)


@pytest.mark.parametrize("mode, message, indicator", [
    ("fail", "could not compute", 5),
    # 0x100 in the result register: the one-byte result is false.
    ("wide-false", "could not compute", 5),
    ("other-mask", "other positions", None),
])
def test_failures_raise(fake_library, monkeypatch, mode, message, indicator):
    monkeypatch.setenv("MACHPRINT_FAKE", mode)
    with pytest.raises(machprint.MachprintError, match=message) as caught:
        machprint.get_hwid(fake_library)
    assert caught.value.indicator == indicator


def test_other_positions_can_be_given(fake_library, monkeypatch):
    monkeypatch.setenv("MACHPRINT_FAKE", "other-mask")
    assert machprint.get_hwid(fake_library, positions=(0, 1, 2, 3, 4, 5)).indicator == 0


@pytest.mark.parametrize("library, message", [
    ("/nonexistent/libmachprint.so.1", "tried /nonexistent/libmachprint.so.1: no such file"),
    ("libc.so.6", r"tried libc.so.6 \(the system's search\): does not export GetHwid"),
    (Path(__file__), r"test_get_hwid.py: cannot be loaded: "),  # not a library at all
])
def test_unusable_libraries_raise(library, message):
    with pytest.raises(machprint.MachprintError, match=message):
        machprint.get_hwid(library)


def test_the_package_copy_comes_first_then_the_system_search(monkeypatch):
    monkeypatch.delenv("MACHPRINT_LIBRARY", raising=False)
    assert native.library_candidates() == [str(native.bundled_library()), native.library_name()]
    assert native.library_candidates("/x/lib.so") == ["/x/lib.so"]


class _RecordingCDLL:
    """Stands for ctypes.CDLL: records what is loaded, with a GetHwid."""
    loaded: list = []

    def __init__(self, path):
        self.loaded.append(path)
        self.GetHwid = type("Function", (), {})()


def test_windows_wheels_load_their_dll_with_cdecl(tmp_path, monkeypatch):
    # 32- and 64-bit Windows Pythons both say sys.platform == "win32"; the
    # win32 and win_amd64 wheels each carry their machprint.dll there.
    (tmp_path / "machprint.dll").write_bytes(b"MZ")
    monkeypatch.delenv("MACHPRINT_LIBRARY", raising=False)
    monkeypatch.setattr(native.sys, "platform", "win32")
    monkeypatch.setattr(native, "_PACKAGE_DIR", tmp_path)
    monkeypatch.setattr(native, "_libraries", {})
    monkeypatch.setattr(_RecordingCDLL, "loaded", [])
    # CDLL: the C calling convention, also for the 32-bit DLL; WinDLL would be stdcall.
    monkeypatch.setattr(native.ctypes, "CDLL", _RecordingCDLL)
    monkeypatch.setattr(native.ctypes, "WinDLL", None, raising=False)
    path, library = native._load(native.library_candidates())
    assert path == str(tmp_path / "machprint.dll") == native.find_library()
    assert _RecordingCDLL.loaded == [path]
    assert library.GetHwid.restype is ctypes.c_bool
