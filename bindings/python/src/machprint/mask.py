"""The status-pair mask: what a server needs to read the virtual-machine flag.

GetHwid masks its two status bytes (the constant 1 and the indicator byte)
with bytes of the identifier at six positions a, b, c, d, e, f fixed by the
build::

    mask0 = ((id[a] + id[b]) mod 256) XOR id[c]
    mask1 = ((id[d] - id[e]) mod 256) XOR id[f]

Only :func:`unmask` needs the positions, and only on the server: a client
sends the identifier and the masked pair as they are.
"""
from typing import Optional, Sequence, Union

from ._build_config import MASK_POSITIONS

BytesOrHex = Union[bytes, bytearray, str]


def _to_bytes(value: BytesOrHex, length: int, what: str) -> bytes:
    if isinstance(value, str):
        if len(value) != 2 * length:
            raise ValueError(f"{what} must be {2 * length} hex digits, got {len(value)} characters")
        # bytes.fromhex skips spaces, so "0 1 2..." of the right length would
        # give fewer bytes than asked for: only hex digits are accepted.
        if not all(ch in "0123456789abcdefABCDEF" for ch in value):
            raise ValueError(f"{what} is not hexadecimal: {value!r}")
        return bytes.fromhex(value)
    # Only bytes themselves: bytes(16) would be 16 zero bytes, bytes(10**11)
    # a memory error.
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise ValueError(f"{what} must be {length} bytes or {2 * length} hex digits, got {type(value).__name__}")
    data = bytes(value)
    if len(data) != length:
        raise ValueError(f"{what} must be {length} bytes, got {len(data)}")
    return data


def _check_positions(positions: Sequence[int]) -> Sequence[int]:
    if len(positions) != 6 or any(isinstance(p, bool) or not isinstance(p, int) or not 0 <= p <= 15
                                  for p in positions):
        raise ValueError(f"mask positions must be six identifier byte positions 0-15, got {tuple(positions)!r}")
    return positions


def unmask(identifier: BytesOrHex, status: BytesOrHex,
           positions: Sequence[int] = MASK_POSITIONS) -> Optional[int]:
    """Unmasks a status pair that GetHwid returned with ``identifier``.

    ``identifier`` is 16 bytes or 32 hex digits, ``status`` 2 bytes or 4 hex
    digits. ``positions`` are the six mask positions of the build that made
    the library; the default is the positions of the build that made this
    package.

    Returns the indicator byte (0: no virtual machine indicated), or None when
    the pair does not belong to the identifier (byte 0 does not unmask to 1),
    which is also what a pair from a build with other positions gives, and
    for the all-zero identifier: what a failed call returns, whose pair is
    not masked (``machprint unmask`` refuses it too). Raises ValueError for
    malformed arguments: anything but hex text or bytes of the right length.
    """
    ident = _to_bytes(identifier, 16, "identifier")
    pair = _to_bytes(status, 2, "status")
    a, b, c, d, e, f = _check_positions(positions)
    if not any(ident):
        return None
    mask0 = ((ident[a] + ident[b]) % 256) ^ ident[c]
    mask1 = ((ident[d] - ident[e]) % 256) ^ ident[f]
    if pair[0] ^ mask0 != 1:
        return None
    return pair[1] ^ mask1
