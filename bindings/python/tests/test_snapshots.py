import json
import os

import pytest

import machprint
from conftest import REPOSITORY, expand_snapshot, run_tool


def test_comparison_cases(cases):
    for case in cases["snapshot_cases"]:
        before = expand_snapshot(case.get("before", cases["snapshot_before"]))
        after = expand_snapshot(case["after"])
        result = machprint.compare_snapshots(before, json.dumps(after))
        got = [[c.component, c.change] for c in result.changes]
        assert got == case["changes"], case["name"]
        for kind in ("changed", "added", "removed"):
            assert getattr(result, kind) == [name for name, change in case["changes"] if change == kind]
        assert result.identifier_changed == (after["identifier"] != before["identifier"])
        assert result.same_identifier == case["same_identifier"], case["name"]
        assert result.same_instance == case["same_instance"], case["name"]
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


def _table():
    return json.loads((REPOSITORY / "bindings" / "testing" / "snapshots.json").read_text())


def _content(case) -> bytes:
    if "text" in case:
        return case["text"].encode("utf-8")
    if "hex" in case:
        return bytes.fromhex(case["hex"])
    return b"".join(text.encode("utf-8") * count for text, count in case["pieces"])


def test_the_shared_table_of_snapshot_texts(tmp_path):
    """bindings/testing/snapshots.json: the verdicts of every reader of snapshots."""
    table = _table()
    assert table["max_bytes"] == machprint.snapshots.MAX_SNAPSHOT_BYTES
    path = tmp_path / "snapshot.json"
    wrong = []
    for case in table["cases"]:
        content = _content(case)
        path.write_bytes(content)
        verdicts = set()
        for read in (lambda: machprint.load_snapshot(path), lambda: machprint.parse_snapshot(content)):
            try:
                read()
                verdicts.add("accepted")
            except machprint.SnapshotError:
                verdicts.add("refused")
        if verdicts != {case["verdict"]}:
            wrong.append((case["name"], sorted(verdicts)))
    assert wrong == []


def test_environment_and_identifier_rests_on_are_read_as_the_table_says():
    for case in _table()["cases"]:
        if "read" not in case:
            continue
        snapshot = machprint.parse_snapshot(case["text"])
        environment = snapshot.environment
        got = {"environment": None if environment is None else {
                   "verdict": environment.verdict, "evidence": list(environment.evidence),
                   "also_seen": list(environment.also_seen), "machine_id": environment.machine_id},
               "identifier_rests_on": None if snapshot.identifier_rests_on is None
               else list(snapshot.identifier_rests_on)}
        assert got == case["read"], case["name"]


def test_instance_components_are_listed_apart():
    cases = json.loads((REPOSITORY / "bindings" / "testing" / "cases.json").read_text())
    clone = next(c for c in cases["snapshot_cases"] if c["name"].startswith("two containers of one image"))
    snapshot = machprint.parse_snapshot(expand_snapshot(clone["after"]))
    assert [(c.kind, c.name) for c in snapshot.instance_components] == [(machprint.ComponentKind.CONTAINER_ID,
                                                                          "container ID")]
    assert machprint.INSTANCE_KINDS == {machprint.ComponentKind.VM_GENERATION_ID,
                                        machprint.ComponentKind.CONTAINER_ID}


def test_text_is_judged_as_its_utf8_bytes():
    table = _table()
    for case in table["cases"]:
        if "text" in case:
            try:
                machprint.parse_snapshot(case["text"])
                verdict = "accepted"
            except machprint.SnapshotError:
                verdict = "refused"
            assert verdict == case["verdict"], case["name"]
    with pytest.raises(machprint.SnapshotError, match="surrogate"):
        machprint.parse_snapshot('{"format": 1, "note": "\ud800"}')


def test_only_regular_files_are_read(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # nobody writes: an ordinary open would wait for ever
    for path, reason in ((fifo, "not a regular file"), ("/dev/zero", "not a regular file"),
                         (tmp_path, "directory"), (tmp_path / "missing", "No such file")):
        with pytest.raises(machprint.SnapshotError, match=reason):
            machprint.load_snapshot(path)


def test_comparison_pairs_equal_digests_in_order():
    """Each old disk takes the first new one with its digest; what is left is
    paired in order, as the tool does."""
    def snapshot(digests):
        return {"format": 1, "key_fingerprint": "3c" * 16, "identifier": "11" * 16,
                "components": [{"kind": 2, "index": i, "present": True, "digest": d * 16}
                               for i, d in enumerate(digests)]}
    comparison = machprint.compare_snapshots(snapshot(["a1", "a2", "a1", "b1"]), snapshot(["a1", "c1", "a1", "a1"]))
    assert [(c.component, c.change) for c in comparison.changes] == [("disk 2", "changed"), ("disk 4", "changed")]


class _CountingDigest(str):
    """A digest that counts how often it is compared."""
    comparisons = 0

    def __eq__(self, other):
        type(self).comparisons += 1
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = str.__hash__


def test_comparison_is_linear_in_the_number_of_components():
    """Disks listed in reverse order: pairing them by digest takes a number of
    comparisons in proportion to their number, not its square (the count of
    comparisons, not a time)."""
    count = 1000
    def snapshot(identifier, order):
        disks = tuple(machprint.snapshots.Component(machprint.ComponentKind.DISK, position,
                                                    _CountingDigest(f"{i:032x}"))
                      for position, i in enumerate(order))
        return machprint.snapshots.Snapshot("3c" * 16, identifier, disks)
    before, now = snapshot("11" * 16, range(count)), snapshot("22" * 16, reversed(range(count)))
    _CountingDigest.comparisons = 0
    assert machprint.compare_snapshots(before, now).changes == ()
    assert machprint.same_machine(before, now)
    assert _CountingDigest.comparisons < 10 * count
