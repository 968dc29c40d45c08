import json

import pytest

import machprint
from conftest import expand_snapshot, run_tool


def test_comparison_cases(cases):
    before = expand_snapshot(cases["snapshot_before"])
    for case in cases["snapshot_cases"]:
        after = expand_snapshot(case["after"])
        result = machprint.compare_snapshots(before, json.dumps(after))
        got = [[c.component, c.change] for c in result.changes]
        assert got == case["changes"], case["name"]
        for kind in ("changed", "added", "removed"):
            assert getattr(result, kind) == [name for name, change in case["changes"] if change == kind]
        assert result.identifier_changed == (case["after"]["identifier"] != cases["snapshot_before"]["identifier"])
        assert machprint.same_machine(before, after) == case["same_machine"], case["name"]


def test_same_machine_takes_the_number_of_matches(cases):
    before = expand_snapshot(cases["snapshot_before"])
    replaced = next(c for c in cases["snapshot_cases"] if c["name"] == "second disk replaced")
    after = expand_snapshot(replaced["after"])
    assert machprint.same_machine(before, after, min_matching=5)
    assert not machprint.same_machine(before, after, min_matching=6)
    with pytest.raises(ValueError):
        machprint.same_machine(before, after, min_matching=0)


def test_bad_snapshots_are_refused(cases):
    for case in cases["bad_snapshots"]:
        with pytest.raises(machprint.SnapshotError):
            machprint.parse_snapshot(case["snapshot"])
    for text in ("", "not json", b"\xff"):
        with pytest.raises(machprint.SnapshotError):
            machprint.parse_snapshot(text)


def test_snapshots_of_builds_with_other_keys_are_not_compared(cases):
    before = expand_snapshot(cases["snapshot_before"])
    other = expand_snapshot(cases["snapshot_before"], key="3d")
    for compare in (machprint.compare_snapshots, machprint.same_machine):
        with pytest.raises(machprint.SnapshotError, match="different digest keys"):
            compare(before, other)


def test_a_snapshot_of_the_tool(tool, tmp_path):
    path = tmp_path / "snapshot.json"
    run_tool(tool, "explain", "--save", str(path))
    snapshot = machprint.load_snapshot(path)
    assert snapshot.identifier == machprint.get_hwid().id
    saved = json.loads(path.read_text())["components"]
    assert [c.name for c in snapshot.components] == [c["name"] for c in saved]
    assert machprint.compare_snapshots(path.read_text(), snapshot).changes == ()
    assert machprint.same_machine(snapshot, snapshot)
