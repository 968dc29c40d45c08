#!/usr/bin/env python3
"""Derives the expected results of the identifier corpus from docs/FORMAT.md.

Written from the format document alone, without the library's code: the
record layout (FORMAT.md sections 2 and 3), the inventory text (4), the host
facts (5), the adapter table (6), OCB 2.0 over AES-128 (7) with AES-128 from
FIPS-197, and the status mask (8). SHA-256 is Python's hashlib.

    derive.py            check that every case file and record dump holds
                         what the facts give (exit 1 and a list otherwise)
    derive.py --write    write the "expected" part of every case and the dumps

Each case under cases/ gives the facts as the platform's sources hand them
to the library (for a Linux tree: as docs/linux-sources.md says the Linux
sources read the tree); see README.md for the case format.
"""

import argparse
import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FORMAT = 1

# The two builds every case is given for.
BUILDS = [
    {"key": "331d78c29a510b12f58fb08780211813", "positions": [3, 11, 7, 14, 0, 9]},
    {"key": "2b7e151628aed2a6abf7158809cf4f3c", "positions": [15, 0, 8, 1, 12, 6]},
]

# --------------------------------------------------------------------------
# AES-128 encryption (FIPS-197): S-box from the multiplicative inverse in
# GF(2^8) and the affine map, key expansion, and the round functions.


def _gmul(a, b):
    product = 0
    while b:
        if b & 1:
            product ^= a
        a = ((a << 1) ^ (0x1B if a & 0x80 else 0)) & 0xFF
        b >>= 1
    return product


def _make_sbox():
    sbox = []
    for x in range(256):
        inverse = 0
        if x:
            inverse = next(y for y in range(1, 256) if _gmul(x, y) == 1)
        s = inverse
        for shift in range(1, 5):
            s ^= ((inverse << shift) | (inverse >> (8 - shift))) & 0xFF
        sbox.append(s ^ 0x63)
    return sbox


SBOX = _make_sbox()


def aes128_round_keys(key):
    words = [list(key[4 * i:4 * i + 4]) for i in range(4)]
    rcon = 1
    for i in range(4, 44):
        temp = list(words[i - 1])
        if i % 4 == 0:
            temp = temp[1:] + temp[:1]
            temp = [SBOX[b] for b in temp]
            temp[0] ^= rcon
            rcon = _gmul(rcon, 2)
        words.append([words[i - 4][j] ^ temp[j] for j in range(4)])
    return [sum(words[4 * r:4 * r + 4], []) for r in range(11)]


def aes128_encrypt(round_keys, block):
    # The state as 16 bytes in input order: byte 4c + r is row r, column c.
    s = [block[i] ^ round_keys[0][i] for i in range(16)]
    for rnd in range(1, 11):
        s = [SBOX[b] for b in s]
        s = [s[(i + 4 * (i % 4)) % 16] for i in range(16)]  # ShiftRows
        if rnd != 10:
            mixed = []
            for c in range(4):
                a = s[4 * c:4 * c + 4]
                mixed += [
                    _gmul(a[0], 2) ^ _gmul(a[1], 3) ^ a[2] ^ a[3],
                    a[0] ^ _gmul(a[1], 2) ^ _gmul(a[2], 3) ^ a[3],
                    a[0] ^ a[1] ^ _gmul(a[2], 2) ^ _gmul(a[3], 3),
                    _gmul(a[0], 3) ^ a[1] ^ a[2] ^ _gmul(a[3], 2),
                ]
            s = mixed
        s = [s[i] ^ round_keys[rnd][i] for i in range(16)]
    return bytes(s)


# --------------------------------------------------------------------------
# OCB 2.0 tag, FORMAT.md section 7.


def _double(block):
    value = int.from_bytes(block, "big") << 1
    if value >> 128:
        value = (value ^ 0x87) & ((1 << 128) - 1)
    return value.to_bytes(16, "big")


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def ocb_tag(key, message, nonce=bytes(16)):
    keys = aes128_round_keys(key)

    def encrypt(block):
        return aes128_encrypt(keys, block)

    n = len(message)
    m = max(1, -(-n // 16))
    delta = encrypt(nonce)
    checksum = bytes(16)
    for i in range(m - 1):
        block = message[16 * i:16 * i + 16]
        delta = _double(delta)
        checksum = _xor(checksum, block)
    last = message[16 * (m - 1):]
    r = len(last)
    delta = _double(delta)
    y = encrypt(_xor(bytes(15) + bytes([8 * r]), delta))
    checksum = _xor(checksum, last + y[r:])
    delta = _xor(delta, _double(delta))
    return encrypt(_xor(checksum, delta))


def self_test():
    """FIPS-197 appendix C.1 and the published OCB 2.0 AES-128 vectors with an
    empty header (key and nonce 00 01 .. 0f, message 00 01 .. of the length)."""
    counting = bytes(range(16))
    assert aes128_encrypt(aes128_round_keys(counting), bytes.fromhex("00112233445566778899aabbccddeeff")) \
        == bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a"), "AES-128 known answer"
    for length, tag in [(0, "bf3108130773ad5ec70ec69e7875a7b0"),
                        (8, "a45f5fdea5c088d1d7c8be37cabc8c5c"),
                        (16, "f7ee49ae7aa5b5e6645db6b3966136f9")]:
        assert ocb_tag(counting, bytes(range(length)), counting) == bytes.fromhex(tag), "OCB vector %d" % length


# --------------------------------------------------------------------------
# The record, FORMAT.md sections 1 to 6.

RECORD_SIZE = 8576
HEADER_SIZE = 384
TEXT_FIELD_SIZE = 8192

FIRMWARE_ENTRIES = [("Name", "@NA"), ("Manufacturer", "@MA"), ("BuildNumber", "@BN"),
                    ("SerialNumber", "@SN"), ("Version", "@VE")]
DISK_ENTRIES = [("Model", "@MO"), ("SerialNumber", "@DSN")]
DISK_SIZE_ENTRY = ("Size", "@SI")


def value_text(value):
    """The text a property gives, or None for no entry. A value is a JSON
    string (a text), null (VT_NULL) or {"kind", "text", "repeat"}; a missing
    property cannot be read."""
    if value is None:
        return None
    if isinstance(value, str):
        text = value
    else:
        kind = value.get("kind", "string")
        if kind in ("null", "empty"):
            return None
        if kind not in ("string", "other"):
            raise ValueError("unknown property kind %r" % kind)
        text = value["text"] * value.get("repeat", 1)
    text = text.split("\0", 1)[0]  # cut before the first zero character
    # The corpus's narrow encoding is UTF-8 (the Linux one, and a Windows
    # system whose ANSI code page is UTF-8).
    return text.encode("utf-8")


def entries(obj, table):
    out = b""
    for prop, tag in table:
        if prop not in obj:
            continue  # the read fails: no entry
        text = value_text(obj[prop])
        if text is not None:
            out += tag.encode("ascii") + text + b"\n"
    return out


def inventory_text(inventory, indicator):
    text = b""
    if inventory.get("firmware") is not None:
        text += b"@BIO"
        for obj in inventory["firmware"]:
            text += entries(obj, FIRMWARE_ENTRIES)
    if inventory.get("disks") is not None:
        table = DISK_ENTRIES + ([DISK_SIZE_ENTRY] if indicator == 0 else [])
        for obj in inventory["disks"]:
            text += b"@DIS\n" + entries(obj, table)
    return text


def le32(value):
    return (value & 0xFFFFFFFF).to_bytes(4, "little")


def accepted(adapter):
    address = bytes.fromhex(adapter["address"].replace("-", ""))
    length = adapter.get("length", len(address))
    if length != 6:
        return None
    if address[0] == 0x00 and (address[1] == 0xFF or address[:6] == bytes(6) or address[1:3] == b"\x55\x56"):
        return None
    if adapter["type"] not in (6, 9, 15):
        return None
    return address[:6] + b"\0\0"


def adapter_table(adapters):
    used = []
    for adapter in adapters or []:
        if len(used) == 32:
            break
        entry = accepted(adapter)
        if entry is not None:
            used.append(entry)
    # Ascending by the entry as a 64-bit little-endian integer; a stable sort,
    # though equal entries are equal bytes anyway.
    used.sort(key=lambda entry: int.from_bytes(entry, "little"))
    return b"".join(used).ljust(256, b"\0")


def header_text(text, field_size):
    data = text.encode("utf-8")
    return data.ljust(field_size, b"\0") if len(data) < field_size else bytes(field_size)


def derive_record(facts):
    """The record and its digested length, or None when the call fails."""
    indicator = facts["indicator"]
    inventory = facts["inventory"]
    if not inventory.get("connects", True):
        return None
    text = inventory_text(inventory, indicator)
    stored = min(len(text), TEXT_FIELD_SIZE)

    host = facts["host"]
    record = bytearray(RECORD_SIZE)
    memory = host.get("memory_bytes")
    record[4:8] = le32((memory >> 20) if memory is not None else 0)
    record[8:12] = le32(host["processors"])
    leaf0 = [int(word, 16) for word in host["cpuid"].get("0", ["0"] * 4)]
    leaf1 = [int(word, 16) for word in host["cpuid"].get("1", ["0"] * 4)]
    record[12:28] = b"".join(le32(word) for word in leaf0)
    record[28:44] = le32(leaf1[0]) + bytes(12)
    record[48:304] = adapter_table(facts.get("adapters"))
    record[304:320] = header_text(host["computer_name"], 16)
    if host.get("sid") is not None:
        record[320:384] = header_text(host["sid"], 64)
    record[384:384 + stored] = text[:stored]  # the terminator and padding are zero
    if indicator != 0:
        record[4:304] = bytes(300)
    record[0] = 1
    record[1] = indicator
    return bytes(record), HEADER_SIZE + stored


def mask(status, ident, positions):
    a, b, c, d, e, f = positions
    mask0 = ((ident[a] + ident[b]) % 256) ^ ident[c]
    mask1 = ((ident[d] - ident[e]) % 256) ^ ident[f]
    return bytes([status[0] ^ mask0, status[1] ^ mask1])


def derive_expected(name, case):
    facts = case["facts"]
    derived = derive_record(facts)
    expected = {"succeeds": derived is not None}
    builds = []
    if derived is None:
        for build in BUILDS:
            builds.append(dict(build, id="00" * 16, status=bytes([1, facts["indicator"]]).hex()))
        expected["builds"] = builds
        return expected, None
    record, length = derived
    digested = record[:length]
    expected["digested_length"] = length
    expected["record_sha256"] = hashlib.sha256(digested).hexdigest()
    expected["record_dump"] = "records/%s.txt" % name
    for build in BUILDS:
        ident = ocb_tag(bytes.fromhex(build["key"]), digested)
        status = mask(bytes([1, facts["indicator"]]), ident, build["positions"])
        builds.append(dict(build, id=ident.hex(), status=status.hex()))
    expected["builds"] = builds
    return expected, digested


# --------------------------------------------------------------------------
# Files.


def dump_text(name, digested):
    lines = ["# %s: the %d digested record bytes (384 + S), derived by derive.py from" % (name, len(digested)),
             "# docs/FORMAT.md. Offset, 16 bytes, the bytes as ASCII. The rest of the",
             "# 8576-byte record is zero."]
    for offset in range(0, len(digested), 16):
        row = digested[offset:offset + 16]
        hexes = " ".join("%02x" % b for b in row[:8])
        if len(row) > 8:
            hexes += "  " + " ".join("%02x" % b for b in row[8:])
        ascii_ = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in row)
        lines.append("%04x  %-49s |%s|" % (offset, hexes, ascii_))
    return "\n".join(lines) + "\n"


def to_json(value, indent=0):
    """JSON with two-space indentation; arrays of scalars, and short objects
    of scalars, on one line."""
    pad = "  " * indent
    if isinstance(value, dict):
        if all(not isinstance(v, (dict, list)) for v in value.values()):
            line = json.dumps(value, ensure_ascii=False)
            if len(line) <= 72:
                return line
        items = ["%s  %s: %s" % (pad, json.dumps(k, ensure_ascii=False), to_json(v, indent + 1))
                 for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + pad + "}"
    if isinstance(value, list):
        if all(not isinstance(v, (dict, list)) for v in value):
            return "[" + ", ".join(json.dumps(v, ensure_ascii=False) for v in value) + "]"
        items = ["%s  %s" % (pad, to_json(v, indent + 1)) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + pad + "]"
    return json.dumps(value, ensure_ascii=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--write", action="store_true", help="write the expected results and dumps")
    args = parser.parse_args()
    self_test()

    problems = []
    case_dir = os.path.join(HERE, "cases")
    for file_name in sorted(os.listdir(case_dir)):
        if not file_name.endswith(".json"):
            continue
        name = file_name[:-5]
        path = os.path.join(case_dir, file_name)
        with open(path, encoding="utf-8") as f:
            case = json.load(f)
        if case.get("format") != FORMAT:
            problems.append("%s: not a case of identifier format %d" % (file_name, FORMAT))
            continue
        expected, digested = derive_expected(name, case)
        dump_name = "records/%s.txt" % name
        dump_path = os.path.join(HERE, dump_name)
        if args.write:
            case["expected"] = expected
            with open(path, "w", encoding="utf-8") as f:
                f.write(to_json(case) + "\n")
            if digested is not None:
                with open(dump_path, "w", encoding="ascii") as f:
                    f.write(dump_text(name, digested))
            continue
        if case.get("expected") != expected:
            problems.append("%s: the expected results differ from what the facts give:\n  file:    %s\n  derived: %s"
                            % (file_name, json.dumps(case.get("expected")), json.dumps(expected)))
        if digested is not None:
            try:
                with open(dump_path, encoding="ascii") as f:
                    dump = f.read()
            except OSError:
                dump = None
            if dump != dump_text(name, digested):
                problems.append("%s: differs from the record the facts give" % dump_name)

    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print("derive.py: every case of identifier format %d matches its facts" % FORMAT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
