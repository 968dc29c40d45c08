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
