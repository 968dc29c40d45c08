"""Shared fixtures: the cases of bindings/testing/cases.json and
verdicts.json, the stand-in library and the machprint tool of the build
under test.

Environment (scripts/checks/packages sets it):
  MACHPRINT_LIBRARY        the library under test (unset: the wheel's own copy)
  MACHPRINT_FAKE_LIBRARY   the stand-in library (bindings/testing/fake_machprint.c)
  MACHPRINT_TOOL           the machprint tool of the same build
"""
import json
import os
import subprocess
from pathlib import Path
from typing import Any, Dict, List

import pytest

REPOSITORY = Path(__file__).resolve().parents[3]


def _required_path(variable: str) -> str:
    value = os.environ.get(variable)
    if not value or not Path(value).is_file():
        pytest.fail(f"{variable} must name a file of the build under test (scripts/checks/packages sets it)")
    return value


@pytest.fixture(scope="session")
def cases() -> Dict[str, Any]:
    return json.loads((REPOSITORY / "bindings" / "testing" / "cases.json").read_text())


@pytest.fixture(scope="session")
def fake_library() -> str:
    return _required_path("MACHPRINT_FAKE_LIBRARY")


@pytest.fixture(scope="session")
def tool() -> str:
    return _required_path("MACHPRINT_TOOL")


def run_tool(tool: str, *args: str) -> str:
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def expand_snapshot(short: Dict[str, Any], key: str = "3c") -> Dict[str, Any]:
    """The short form of cases.json as the snapshot JSON the tool writes."""
    components: List[Dict[str, Any]] = [
        {"kind": kind, "index": index, "present": digest is not None,
         "digest": digest * 16 if digest is not None else None, "warnings": []}
        for kind, index, digest in short["components"]]
    return {"format": 1, "key_fingerprint": key * 16, "identifier": short["identifier"] * 16,
            "components": components, "warnings": []}


def load_verdicts() -> Dict[str, Any]:
    """The weighted same-machine verdicts every package gives alike."""
    return json.loads((REPOSITORY / "bindings" / "testing" / "verdicts.json").read_text())


def expand_verdict_snapshot(short: Dict[str, Any]) -> Dict[str, Any]:
    """The short form of verdicts.json as the snapshot JSON the tool writes."""
    snapshot = {"format": 1, "key_fingerprint": "3c" * 16, "identifier": short["identifier"] * 16,
                "components": [{"kind": kind, "index": index, "present": digest is not None,
                                "digest": digest * 16 if digest is not None else None}
                               for kind, index, digest in short["components"]]}
    if "platform" in short:
        snapshot["platform"] = short["platform"]
    if "environment" in short:
        snapshot["environment"] = {"verdict": short["environment"]}
    return snapshot
