"""The tables of bindings/README.md, as far as they concern this package:
each name in the Python column exists with the parameters written there,
and each operation and error named there is called here over the shared
cases (bindings/testing/cases.json, and verdicts.json for the weighted
decision) through the names of the table."""
import builtins
import inspect
import json
import re

import pytest

import machprint
from conftest import REPOSITORY, expand_snapshot, expand_verdict_snapshot, load_verdicts

COLUMN = 1  # Operation | Python | Node | .NET


def table_rows():
    """{key: [cells]} of every row of bindings/README.md's tables that starts with a `key`."""
    rows = {}
    for line in (REPOSITORY / "bindings" / "README.md").read_text(encoding="utf-8").splitlines():
        if line.startswith("| `"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            rows[re.match(r"`(\w+)`", cells[0]).group(1)] = cells
    return rows


def names(cell):
    """The callables and values a cell names: [(name, parameters or None)], return types left out."""
    cell = re.sub(r"→[^;]*", "", cell)
    return [(m.group(1), None if m.group(2) is None else m.group(3))
            for m in re.finditer(r"`([A-Za-z_][\w.]*)(\((.*?)\))?`", cell)]


ROWS = table_rows()


def named(key):
    """The package's object of each name in the row's Python cell (all must exist)."""
    found = []
    for name, parameters in names(ROWS[key][COLUMN]):
        assert hasattr(machprint, name), f"bindings/README.md names machprint.{name}, which does not exist"
        value = getattr(machprint, name)
        if parameters is not None:
            written = [p.split("=")[0].strip() for p in parameters.split(",") if p.strip() not in ("", "*")]
            actual = list(inspect.signature(value).parameters)
            assert written == actual, f"{name}: the table says ({parameters}), the package has {actual}"
        found.append(value)
    assert found, f"no Python name in the row {key}"
    return found


def error(key):
    """The exception class (or the value) the errors table names for this package."""
    (name, _), = names(ROWS[key][COLUMN])
    if name == "None":
        return None
    return getattr(machprint, name, None) or getattr(builtins, name)


def run_get_hwid(cases, fake_library, monkeypatch, tmp_path):
    for get_hwid in named("get_hwid"):
        identity = get_hwid(fake_library)
        assert (identity.id, identity.indicator, identity.virtual_machine) == \
            ("000102030405060708090a0b0c0d0e0f", 0, False)
        # The stand-in masks with the build's positions.
        assert machprint.unmask(identity.id, identity.status, machprint.MASK_POSITIONS) == 0


def unmask_arguments(cases, case):
    """A case's arguments; its positions, or the cases' default ones (a build may have others)."""
    return [case["id"], case["status"], case["positions"] or cases["default_mask_positions"]]


def run_unmask(cases, *_):
    for unmask in named("unmask"):
        for case in cases["unmask"]:
            arguments = unmask_arguments(cases, case)
            assert unmask(*arguments) == case["indicator"], case
            assert unmask(bytes.fromhex(case["id"]), bytes.fromhex(case["status"]), *arguments[2:]) == \
                case["indicator"], case


def run_parse_snapshot(cases, *_):
    before = expand_snapshot(cases["snapshot_before"])
    for parse in named("parse_snapshot"):
        for form in (before, json.dumps(before), json.dumps(before).encode()):
            assert parse(form).identifier == "11" * 16
        for case in cases["bad_snapshots"]:
            with pytest.raises(error("not_a_snapshot")):
                parse(case["snapshot"])


def run_load_snapshot(cases, fake_library, monkeypatch, tmp_path):
    path = tmp_path / "snapshot.json"
    path.write_text(json.dumps(expand_snapshot(cases["snapshot_before"])))
    for load in named("load_snapshot"):
        assert load(path).identifier == "11" * 16
        assert load(str(path)).identifier == "11" * 16
        with pytest.raises(error("not_a_snapshot")):
            load(tmp_path / "missing.json")


def run_compare_snapshots(cases, *_):
    for compare in named("compare_snapshots"):
        for case in cases["snapshot_cases"]:
            before = expand_snapshot(case.get("before", cases["snapshot_before"]))
            after = expand_snapshot(case["after"])
            for a, b in ((before, after), (json.dumps(before), json.dumps(after)),
                         (machprint.parse_snapshot(before), machprint.parse_snapshot(after))):
                result = compare(a, b)
                assert [[c.component, c.change] for c in result.changes] == case["changes"], case["name"]
                assert (result.same_identifier, result.same_instance) == \
                    (case["same_identifier"], case["same_instance"]), case["name"]
        other_key = expand_snapshot(cases["snapshot_before"], key="4d")
        with pytest.raises(error("not_a_snapshot")):
            compare(expand_snapshot(cases["snapshot_before"]), other_key)


def run_same_machine(cases, *_):
    for same_machine in named("same_machine"):
        for case in cases["snapshot_cases"]:
            before = expand_snapshot(case.get("before", cases["snapshot_before"]))
            after = expand_snapshot(case["after"])
            assert same_machine(before, after) == case["same_machine"], case["name"]
            assert same_machine(machprint.parse_snapshot(before), json.dumps(after)) == case["same_machine"]


def run_weigh_same_machine(cases, *_):
    verdicts = load_verdicts()
    for weigh in named("weigh_same_machine"):
        for case in verdicts["cases"]:
            options = {"anchor": case.get("anchor")}
            if "threshold" in case:
                options["threshold"] = case["threshold"]
            before, after = expand_verdict_snapshot(case["before"]), expand_verdict_snapshot(case["after"])
            for a, b in ((before, after), (json.dumps(before), json.dumps(after)),
                         (machprint.parse_snapshot(before), machprint.parse_snapshot(after))):
                verdict = weigh(a, b, **options)
                assert (verdict.answer, verdict.score, verdict.weights) == \
                    (case["answer"], case["score"], case["weights"]), case["name"]
        snapshot = expand_verdict_snapshot(verdicts["cases"][0]["before"])
        with pytest.raises(error("malformed")):
            weigh(snapshot, snapshot, threshold=0)
        with pytest.raises(error("not_a_snapshot")):
            weigh(snapshot, dict(snapshot, key_fingerprint="4d" * 16))


def run_mask_positions(cases, fake_library, *_):
    identity = machprint.get_hwid(fake_library)  # its pair masked with the build's positions
    for positions in named("mask_positions"):
        assert len(set(positions)) == 6 and all(0 <= p <= 15 for p in positions)
        assert machprint.unmask(identity.id, identity.status, positions) == 0


def check_no_identifier(cases, fake_library, monkeypatch, tmp_path):
    monkeypatch.setenv("MACHPRINT_FAKE", "fail")
    with pytest.raises(error("no_identifier")):
        machprint.get_hwid(fake_library)
    monkeypatch.delenv("MACHPRINT_FAKE")
    with pytest.raises(error("no_identifier")):
        machprint.get_hwid(tmp_path / "missing" / "libmachprint.so.1")


def check_malformed(cases, *_):
    good_id, good_status = cases["unmask"][0]["id"], cases["unmask"][0]["status"]
    for arguments in ((good_id[:-1], good_status), (good_id, "08x7"), (int(good_id, 16), good_status),
                      (good_id, good_status, [0, 1, 2, 3, 4, 16]), (good_id, good_status, [0, 1, 2])):
        with pytest.raises(error("malformed")):
            machprint.unmask(*arguments)


def check_not_a_snapshot(cases, *_):
    for text in ("", "not json", "[]"):
        with pytest.raises(error("not_a_snapshot")):
            machprint.parse_snapshot(text)
    assert issubclass(error("not_a_snapshot"), error("no_identifier"))


def check_refused(cases, *_):
    refused = [c for c in cases["unmask"] if c["indicator"] is None]
    assert refused
    for case in refused:
        assert machprint.unmask(*unmask_arguments(cases, case)) is error("refused")


RUNNERS = {
    "get_hwid": run_get_hwid, "unmask": run_unmask, "parse_snapshot": run_parse_snapshot,
    "load_snapshot": run_load_snapshot, "compare_snapshots": run_compare_snapshots,
    "same_machine": run_same_machine, "weigh_same_machine": run_weigh_same_machine,
    "mask_positions": run_mask_positions,
    "no_identifier": check_no_identifier, "malformed": check_malformed, "not_a_snapshot": check_not_a_snapshot,
    "refused": check_refused,
}


def test_every_row_of_the_tables_is_called_here():
    assert set(ROWS) == set(RUNNERS)


@pytest.mark.parametrize("key", sorted(RUNNERS))
def test_each_row_over_the_shared_cases(key, cases, fake_library, monkeypatch, tmp_path):
    monkeypatch.delenv("MACHPRINT_FAKE", raising=False)
    RUNNERS[key](cases, fake_library, monkeypatch, tmp_path)
