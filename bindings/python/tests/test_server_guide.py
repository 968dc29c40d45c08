"""The Python example of docs/SERVER.md, run as written over the guide's own
table of cases and a few malformed inputs it must refuse."""
import re

from conftest import REPOSITORY

GUIDE = (REPOSITORY / "docs" / "SERVER.md").read_text()


def guide_example():
    namespace = {}
    exec(re.search(r"```python\n(.*?)```", GUIDE, re.S).group(1), namespace)
    return namespace["indicator_of"]


def guide_cases():
    """(identifier, status, positions, indicator or None) of the table of cases."""
    rows = re.findall(r"^\| `([0-9a-f]{32})` \| `([0-9a-f]{4})` \| `([0-9,]+)` \| (.*?) \|$", GUIDE, re.M)
    assert len(rows) >= 2
    for identifier, status, positions, answer in rows:
        indicator = int(answer.split()[1]) if answer.startswith("indicator ") else None
        yield identifier, status, tuple(int(p) for p in positions.split(",")), indicator


def test_the_example_answers_the_table():
    indicator_of = guide_example()
    for identifier, status, positions, indicator in guide_cases():
        assert indicator_of(identifier, status, positions) == indicator, (identifier, status, positions)


def test_the_example_refuses_malformed_values():
    indicator_of = guide_example()
    good = "cd08030db8cdf4926083e3073da7312e"
    assert indicator_of(good, "87e5") == 2
    for identifier, status in [(good[:-2] + " 2", "87e5"), (good + "00", "87e5"), (good, "87e"),
                               (good, "0x87"), ("", ""), ("0" * 32, "0100")]:
        assert indicator_of(identifier, status) is None, (identifier, status)


def clones_chapter():
    """The section "Clones and containers" and the namespace its example makes."""
    start = GUIDE.index("\n## Clones and containers\n")
    end = GUIDE.find("\n## ", start + 1)
    section = GUIDE[start:end if end != -1 else None]
    namespace = {}
    exec(re.search(r"```python\n(.*?)```", section, re.S).group(1), namespace)
    return section, namespace


def test_the_clones_example_judges_the_shared_comparison_cases(cases):
    from conftest import expand_snapshot
    judge = clones_chapter()[1]["judge"]
    judged = set()
    for case in cases["snapshot_cases"]:
        before = expand_snapshot(case.get("before", cases["snapshot_before"]))
        after = expand_snapshot(case["after"])
        expected = ("another identifier" if not case["same_identifier"]
                    else "clone" if not case["same_instance"] else "same instance")
        assert judge(before, after) == expected, case["name"]
        judged.add(expected)
        if case["same_identifier"]:
            assert judge(before, after, also_online_elsewhere=True) == "clone", case["name"]
    assert judged == {"another identifier", "clone", "same instance"}


def test_the_clones_example_takes_a_first_container_id_for_the_same_instance(cases):
    """A pod reported without a container ID by an earlier release and with
    one now is the same instance; another ID, or one seen elsewhere at the
    same time, is still a clone."""
    from conftest import expand_snapshot
    judge = clones_chapter()[1]["judge"]
    base = cases["snapshot_before"]["components"]
    def snapshot(container, extra=()):
        return expand_snapshot({"identifier": "11", "components": base + [[13, 0, container]] + list(extra)})
    assert judge(snapshot(None), snapshot("c1")) == "same instance"
    assert judge(snapshot(None), snapshot("c1"), also_online_elsewhere=True) == "clone"
    assert judge(snapshot("c1"), snapshot("c2")) == "clone"
    assert judge(snapshot("c1"), snapshot(None)) == "clone"
    # Another instance component changed beside it: not the upgrade alone.
    assert judge(snapshot(None, [[12, 0, "b1"]]), snapshot("c1", [[12, 0, "b2"]])) == "clone"


def test_the_clones_example_finds_thin_identifiers():
    import json
    thin = clones_chapter()[1]["thin"]
    table = json.loads((REPOSITORY / "bindings" / "testing" / "snapshots.json").read_text())
    snapshot = json.loads(next(c["text"] for c in table["cases"]
                               if c["name"] == "the environment and what the identifier rests on"))
    assert not thin(snapshot)  # firmware and a disk as well
    for rests_on, expected in ((["computer name", "machine SID"], True), (["machine SID"], True), ([], True),
                               (["firmware", "machine SID"], False)):
        snapshot["identifier_rests_on"] = rests_on
        assert thin(snapshot) is expected, rests_on
    del snapshot["identifier_rests_on"]
    assert not thin(snapshot)  # a tool that did not say

