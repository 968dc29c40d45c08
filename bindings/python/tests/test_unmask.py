import pytest

import machprint


def test_cases(cases):
    for case in cases["unmask"]:
        positions = case["positions"] or cases["default_mask_positions"]
        assert machprint.unmask(case["id"], case["status"], positions) == case["indicator"], case
        assert machprint.unmask(bytes.fromhex(case["id"]), bytes.fromhex(case["status"]), positions) \
            == case["indicator"], case


def test_default_positions_are_the_builds():
    assert len(machprint.MASK_POSITIONS) == 6 and len(set(machprint.MASK_POSITIONS)) == 6
    identifier = bytes(range(16))
    a, b, c, d, e, f = machprint.MASK_POSITIONS
    status = bytes([1 ^ ((identifier[a] + identifier[b]) % 256) ^ identifier[c],
                    4 ^ ((identifier[d] - identifier[e]) % 256) ^ identifier[f]])
    assert machprint.unmask(identifier, status) == 4


@pytest.mark.parametrize("identifier, status, positions", [
    ("00" * 15, "0807", (3, 11, 7, 14, 0, 9)),          # 15 bytes
    ("zz" * 16, "0807", (3, 11, 7, 14, 0, 9)),          # not hex
    ("00 " * 10 + "00", "0807", (3, 11, 7, 14, 0, 9)),  # 32 characters, spaces among them
    ("00" * 16, "0 7 ", (3, 11, 7, 14, 0, 9)),
    (bytes(17), b"\x08\x07", (3, 11, 7, 14, 0, 9)),
    ("00" * 16, "08", (3, 11, 7, 14, 0, 9)),
    ("00" * 16, "0807", (3, 11, 7, 14, 0)),              # five positions
    ("00" * 16, "0807", (3, 11, 7, 14, 0, 16)),          # beyond the identifier
    ("00" * 16, "0807", (3, 11, 7, 14, 0, -1)),
    (16, b"\x01\x00", (3, 11, 7, 14, 0, 9)),             # a length, not bytes
    (10**11, 2, (3, 11, 7, 14, 0, 9)),                   # not a memory error
    ([0] * 16, b"\x01\x00", (3, 11, 7, 14, 0, 9)),
    (bytes(16), 2, (3, 11, 7, 14, 0, 9)),
    (None, "0100", (3, 11, 7, 14, 0, 9)),
])
def test_malformed_arguments_raise(identifier, status, positions):
    with pytest.raises(ValueError):
        machprint.unmask(identifier, status, positions)


def test_the_failure_value_is_refused():
    # All zeros is what a failed call returns: every mask is zero, so any pair
    # would "unmask"; the tool refuses it, and so does the package.
    for identifier in ("00" * 16, bytes(16), bytearray(16)):
        assert machprint.unmask(identifier, "0100") is None
        assert machprint.unmask(identifier, b"\x01\x07", (0, 1, 2, 3, 4, 5)) is None
