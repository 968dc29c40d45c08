"""The weighted same-machine decision, its shared verdict table, and the
fleet generator whose machines its weights were learnt from."""
import json
import sys
from collections import Counter

import pytest

import machprint
from machprint import matching
from conftest import REPOSITORY, expand_verdict_snapshot as expand, load_verdicts

sys.path.insert(0, str(REPOSITORY / "bindings" / "testing"))
import fleet  # noqa: E402

VERDICTS = load_verdicts()


def test_the_shared_verdict_table():
    wrong = []
    for case in VERDICTS["cases"]:
        options = {"anchor": case.get("anchor")}
        if "threshold" in case:
            options["threshold"] = case["threshold"]
        verdict = machprint.weigh_same_machine(expand(case["before"]), expand(case["after"]), **options)
        got = {"answer": verdict.answer, "score": verdict.score, "weights": verdict.weights}
        if got != {key: case[key] for key in got}:
            wrong.append((case["name"], got))
    assert wrong == []


def test_the_table_holds_the_packages_weights_and_threshold():
    assert VERDICTS["default_threshold"] == machprint.DEFAULT_THRESHOLD
    assert VERDICTS["weights"] == {column: [list(weights[kind]) for kind in matching.SCORED_KINDS]
                                   for column, weights in matching.MATCH_WEIGHTS.items()}


def test_the_weights_and_threshold_are_those_learnt_from_the_training_fleets():
    learnt = fleet.fit_weights()
    assert {column: {int(kind): w for kind, w in weights.items()} for column, weights in
            matching.MATCH_WEIGHTS.items()} == learnt
    assert fleet.fit_threshold(learnt) == machprint.DEFAULT_THRESHOLD


def test_the_old_rule_keeps_its_meaning_beside_the_new_one():
    # A VM clone: same_machine says True (equal identifiers), the weighted
    # rule asks for proof.
    case = next(c for c in VERDICTS["cases"] if c["name"].startswith("a Linux virtual machine seen again"))
    before, after = expand(case["before"]), expand(case["after"])
    assert machprint.same_machine(before, after) is True
    assert machprint.weigh_same_machine(before, after).answer == machprint.ASK_FOR_PROOF


@pytest.mark.parametrize("threshold", [0, -1, 1.5, True, "12"])
def test_a_threshold_that_is_not_a_whole_number_of_at_least_one_is_refused(threshold):
    snapshot = expand(VERDICTS["cases"][0]["before"])
    with pytest.raises(ValueError):
        machprint.weigh_same_machine(snapshot, snapshot, threshold=threshold)


@pytest.mark.parametrize("anchor", ["yes", 1, 0, {}])
def test_an_anchor_that_is_not_true_false_or_none_is_refused(anchor):
    snapshot = expand(VERDICTS["cases"][0]["before"])
    with pytest.raises(TypeError):
        machprint.weigh_same_machine(snapshot, snapshot, anchor=anchor)


def test_snapshots_of_other_keys_are_refused_as_by_compare_snapshots():
    before = expand(VERDICTS["cases"][0]["before"])
    other = dict(before, key_fingerprint="3d" * 16)
    with pytest.raises(machprint.SnapshotError, match="different digest keys"):
        machprint.weigh_same_machine(before, other)


@pytest.mark.parametrize("value,read", [("linux", "linux"), ("windows", "windows"), ("beos", "beos"), (7, None),
                                        (None, None), ([], None)])
def test_the_platform_member_is_read_leniently(value, read):
    snapshot = expand(VERDICTS["cases"][0]["before"])
    snapshot["platform"] = value
    assert machprint.parse_snapshot(snapshot).platform == read
    del snapshot["platform"]
    assert machprint.parse_snapshot(snapshot).platform is None


# --- The fleet generator -------------------------------------------------------


def _digests(snapshot, kind):
    return sorted(c["digest"] for c in snapshot["components"] if c["kind"] == kind and c["present"])


def test_a_seed_gives_the_same_fleet_and_another_seed_another():
    first = [fleet.snapshot(m) for m in fleet.FleetGenerator(5).fleet(300)]
    again = [fleet.snapshot(m) for m in fleet.FleetGenerator(5).fleet(300)]
    other = [fleet.snapshot(m) for m in fleet.FleetGenerator(6).fleet(300)]
    assert first == again
    assert first != other


def test_generated_snapshots_are_read_by_the_package_with_their_platform_and_environment():
    machines = fleet.FleetGenerator(5).fleet(3000)
    seen = Counter()
    for machine in machines:
        snapshot = machprint.parse_snapshot(json.dumps(fleet.snapshot(machine)))
        assert snapshot.platform == machine.platform
        assert snapshot.environment.verdict == machine.environment
        seen[fleet.column_of(machine)] += 1
    assert set(seen) == {"linux/host", "windows/host", "linux/virtual machine", "windows/virtual machine",
                         "linux/container"}


def test_every_kind_of_pair_of_distinct_machines_is_made():
    machines = fleet.FleetGenerator(5).fleet(3000)
    snapshots = [fleet.snapshot(m) for m in machines]
    categories = Counter(fleet.pair_category(machines[i], machines[j])
                         for i, j in fleet.pairs_sharing_digests(snapshots))
    assert set(categories) >= {fleet.VM_CLONES, fleet.CONTAINER_REPLICAS, fleet.GOLDEN_IMAGES}
    for i, j in fleet.pairs_sharing_digests(snapshots):
        category = fleet.pair_category(machines[i], machines[j])
        a, b = snapshots[i], snapshots[j]
        if category == fleet.VM_CLONES:
            assert a["identifier"] == b["identifier"]  # every fact the same
        elif category == fleet.GOLDEN_IMAGES:
            assert _digests(a, 9) == _digests(b, 9)
            assert _digests(a, 2) + _digests(a, 7) != _digests(b, 2) + _digests(b, 7)  # other hardware
        elif category == fleet.CONTAINER_REPLICAS:
            assert _digests(a, 13) != _digests(b, 13) and _digests(a, 2) == _digests(b, 2)
    # An identical-model fleet: the model's firmware, serials in sequence.
    model = fleet.FleetGenerator(8).identical_model_fleet("linux/host", 30, golden_share=0)
    assert len({m.firmware for m in model}) == 1
    assert len({m.disks[0][0] for m in model if m.disks} | {m.adapters[0] for m in model if m.adapters}) > 1
    assert len({m.sid for m in model}) == 30


def test_labelled_pairs_name_their_scenario_and_whether_it_is_one_machine():
    seen = Counter()
    for scenario, same, before, after in fleet.labelled_pairs(5, machines=1500, doubles=False):
        seen[(scenario, same)] += 1
        assert (scenario in fleet.PAIR_CATEGORIES) == (not same)
        assert before["platform"] == after["platform"] or not same
        if same and scenario in ("unchanged", "virtual machine seen again", "container seen again"):
            assert before == after
    assert {s for s, _ in seen} >= {"unchanged", *fleet.SINGLE_CHANGES, fleet.GOLDEN_IMAGES}
    assert all(seen[(c, True)] == seen[("unchanged", True)] for c in fleet.SINGLE_CHANGES)


# What each change moves, as kinds whose digests differ afterwards, on a
# Linux and a Windows host of two disks and two adapters.
MOVES = {
    "adapter added": {7}, "adapter removed": {7}, "disk swapped": {2, 3}, "disk added": {2, 3},
    "memory upgraded": {4}, "firmware updated": {1}, "host renamed": {8},
}


@pytest.mark.parametrize("platform", ["linux", "windows"])
@pytest.mark.parametrize("change", fleet.SINGLE_CHANGES)
def test_each_change_moves_what_it_names(platform, change):
    generator = fleet.FleetGenerator(9)
    machine = generator.unit(generator.model(f"{platform}/host"))
    machine.disks = [("disk model|S1", "1000"), ("disk model|S2", "2000")]
    machine.adapters = ["02-00-00-00-00-01", "02-00-00-00-00-02"]
    machine.firmware = "vendor|1.0"
    before, after = fleet.snapshot(machine), fleet.snapshot(generator.later(machine, (change,)))
    moved = {k for k in range(1, 14) if _digests(before, k) != _digests(after, k)}
    if change == "USB dock":
        assert moved == ({7} if platform == "windows" else set())  # Linux leaves USB adapters out
    elif change == "OS reinstalled":
        assert 9 in moved and moved <= {8, 9}
    elif change == "disk swapped":
        assert 2 in moved and moved <= {2, 3}
    else:
        assert moved == MOVES[change]
    assert (before["identifier"] == after["identifier"]) == (not moved)
    assert machprint.weigh_same_machine(before, after).answer == machprint.SAME_MACHINE


def test_no_distinct_machines_of_an_unseen_fleet_are_taken_for_one():
    """The goal of the default threshold, on a fleet of a seed the weights
    were not learnt on (the bench measures it at scale)."""
    assert 7 not in fleet.TRAINING_SEEDS
    machines = fleet.FleetGenerator(7).fleet(2000)
    snapshots = [fleet.snapshot(m) for m in machines]
    parsed = [machprint.parse_snapshot(s) for s in snapshots]
    answers = Counter()
    for i, j in fleet.pairs_sharing_digests(snapshots):
        answers[(fleet.pair_category(machines[i], machines[j]),
                 machprint.weigh_same_machine(parsed[i], parsed[j]).answer)] += 1
    assert [key for key in answers if key[1] == machprint.SAME_MACHINE] == []


def test_the_weights_table_of_the_docs_is_the_packages():
    text = (REPOSITORY / "docs" / "MATCHING.md").read_text()
    header = next(line for line in text.splitlines() if line.startswith("| kind |"))
    columns = [c.strip() for c in header.strip("|").split("|")][1:]
    names = ["firmware", "disk", "disk size", "memory", "processor count", "processor identification", "adapter",
             "computer name", "machine SID"]
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if cells[0] in names and len(cells) == len(columns) + 1:
            rows[cells[0]] = cells[1:]
    documented = {column: [tuple(int(x) for x in rows[name][n].split(" / ")) for name in names]
                  for n, column in enumerate(columns)}
    assert documented == {column: [weights[kind] for kind in matching.SCORED_KINDS]
                          for column, weights in matching.MATCH_WEIGHTS.items()}
