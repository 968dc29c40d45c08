import json
import os
from pathlib import Path

import pytest

import machprint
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
    ("/nonexistent/libmachprint.so.1", "cannot load"),
    ("libc.so.6", "does not export GetHwid"),
])
def test_unusable_libraries_raise(library, message):
    with pytest.raises(machprint.MachprintError, match=message):
        machprint.get_hwid(library)
