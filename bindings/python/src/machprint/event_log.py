"""The firmware's TCG event log, for the server: the same reading as the
anchor library's (src/anchor/event_log.h), so that a server replays the log
a client sends without trusting the client's reading of it.

The crypto-agile format (TCG PC Client Platform Firmware Profile, 10.2): a
first event in the SHA-1 layout (TCG_PCR_EVENT) whose data is the log's
header naming the digest algorithms and their sizes, then
TCG_PCR_EVENT2 records, each with exactly one digest per algorithm of the
header. Little-endian throughout. Every length is checked against what is
left and every count against its limit; a log that breaks a rule raises
:class:`EventLogError` with a reason code (its ``reason``):

``too_large``, ``truncated``, ``not_crypto_agile``, ``bad_algorithms``,
``bad_digests``, ``bad_pcr_index``, ``bad_startup_locality``.

:func:`replay` gives the PCR values each bank replays to (SHA-1, SHA-256,
SHA-384; EV_NO_ACTION is not extended; PCR 0 starts at the locality of a
StartupLocality event). :func:`secure_boot` reads PCR 7's
EV_EFI_VARIABLE_DRIVER_CONFIG events; an event's data counts only when its
SHA-256 digest in the log is the digest of that data (the PCR binds the
digest, not the data beside it).
"""
import hashlib
import struct
from typing import Dict, List, NamedTuple, Optional

__all__ = ["ALG_SHA1", "ALG_SHA256", "ALG_SHA384", "Event", "EventLog", "EventLogError", "SecureBoot",
           "parse_event_log", "replay", "secure_boot"]

ALG_SHA1 = 0x0004
ALG_SHA256 = 0x000B
ALG_SHA384 = 0x000C
ALG_SHA512 = 0x000D
ALG_SM3 = 0x0012
_KNOWN_SIZES = {ALG_SHA1: 20, ALG_SHA256: 32, ALG_SHA384: 48, ALG_SHA512: 64, ALG_SM3: 32}
HASHES = {ALG_SHA1: "sha1", ALG_SHA256: "sha256", ALG_SHA384: "sha384"}

EV_NO_ACTION = 0x00000003
EV_SEPARATOR = 0x00000004
EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001

MAX_LOG_BYTES = 8 << 20
MAX_EVENTS = 16384
MAX_EVENT_DATA = 1 << 20
MAX_ALGORITHMS = 8
MAX_DIGEST = 64
PCR_COUNT = 24

_LOG_HEADER_SIGNATURE = b"Spec ID Event03\x00"
_STARTUP_LOCALITY = b"StartupLocality\x00"
_GLOBAL_VARIABLE = bytes.fromhex("61dfe48bca93d211aa0d00e098032b8c")
_SECURITY_DATABASE = bytes.fromhex("cbb219d73a3d9645a3bcdad00e67656f")


class EventLogError(ValueError):
    def __init__(self, reason: str, offset: int = 0):
        super().__init__(f"event log refused at byte {offset}: {reason}")
        self.reason = reason
        self.offset = offset


class Event(NamedTuple):
    offset: int
    pcr: int
    type: int
    digests: Dict[int, bytes]
    data: bytes


class EventLog(NamedTuple):
    algorithms: Dict[int, int]  # algorithm: digest size, in the header's order
    startup_locality: int
    events: List[Event]


class SecureBoot(NamedTuple):
    measured: bool  # the SecureBoot variable was measured
    enabled: bool
    pk: Optional[bytes]  # SHA-256 of each variable's data, None when not measured
    kek: Optional[bytes]
    db: Optional[bytes]
    dbx: Optional[bytes]


class _Cursor:
    def __init__(self, data: bytes, offset: int = 0):
        self.data = data
        self.offset = offset

    def take(self, count: int, reason: str = "truncated") -> bytes:
        if count > len(self.data) - self.offset:
            raise EventLogError(reason)
        out = self.data[self.offset:self.offset + count]
        self.offset += count
        return out

    def u8(self, reason="truncated") -> int:
        return self.take(1, reason)[0]

    def u16(self, reason="truncated") -> int:
        return struct.unpack("<H", self.take(2, reason))[0]

    def u32(self, reason="truncated") -> int:
        return struct.unpack("<I", self.take(4, reason))[0]


def _spec_id(data: bytes) -> Dict[int, int]:
    reason = "not_crypto_agile"
    cursor = _Cursor(data)
    if cursor.take(16, reason) != _LOG_HEADER_SIGNATURE:
        raise EventLogError(reason)
    cursor.u32(reason)  # platform class
    cursor.u8(reason)  # minor version
    major = cursor.u8(reason)
    cursor.u8(reason)  # errata
    uintn = cursor.u8(reason)
    if major != 2 or uintn not in (1, 2):
        raise EventLogError(reason)
    count = cursor.u32(reason)
    if count == 0 or count > MAX_ALGORITHMS:
        raise EventLogError("bad_algorithms")
    algorithms: Dict[int, int] = {}
    for _ in range(count):
        algorithm, size = cursor.u16(reason), cursor.u16(reason)
        known = _KNOWN_SIZES.get(algorithm)
        if size == 0 or size > MAX_DIGEST or (known is not None and size != known) or algorithm in algorithms:
            raise EventLogError("bad_algorithms")
        algorithms[algorithm] = size
    vendor = cursor.u8(reason)
    cursor.take(vendor, reason)
    if cursor.offset != len(data):
        raise EventLogError(reason)
    return algorithms


def parse_event_log(data: bytes) -> EventLog:
    """Reads the whole log, or raises :class:`EventLogError`."""
    if len(data) > MAX_LOG_BYTES:
        raise EventLogError("too_large")
    cursor = _Cursor(bytes(data))
    pcr, kind, sha1, size = cursor.u32(), cursor.u32(), cursor.take(20), cursor.u32()
    if pcr != 0 or kind != EV_NO_ACTION or any(sha1):
        raise EventLogError("not_crypto_agile")
    if size > MAX_EVENT_DATA:
        raise EventLogError("too_large")
    try:
        algorithms = _spec_id(cursor.take(size))
    except EventLogError as error:
        raise EventLogError(error.reason, 0) from None
    events: List[Event] = []
    locality = 0
    locality_seen = pcr0_extended = False
    while cursor.offset < len(cursor.data):
        offset = cursor.offset
        try:
            if len(events) >= MAX_EVENTS:
                raise EventLogError("too_large")
            pcr, kind, count = cursor.u32(), cursor.u32(), cursor.u32()
            if pcr >= PCR_COUNT:
                raise EventLogError("bad_pcr_index")
            if count != len(algorithms):
                raise EventLogError("bad_digests")
            digests: Dict[int, bytes] = {}
            for _ in range(count):
                algorithm = cursor.u16()
                if algorithm not in algorithms or algorithm in digests:
                    raise EventLogError("bad_digests")
                digests[algorithm] = cursor.take(algorithms[algorithm])
            size = cursor.u32()
            if size > MAX_EVENT_DATA:
                raise EventLogError("too_large")
            event = Event(offset, pcr, kind, digests, cursor.take(size))
            if kind == EV_NO_ACTION and event.data[:16] == _STARTUP_LOCALITY:
                if len(event.data) != 17 or pcr != 0 or locality_seen or pcr0_extended:
                    raise EventLogError("bad_startup_locality")
                locality_seen = True
                locality = event.data[16]
            elif kind != EV_NO_ACTION and pcr == 0:
                pcr0_extended = True
        except EventLogError as error:
            raise EventLogError(error.reason, offset) from None
        events.append(event)
    return EventLog(algorithms, locality, events)


def replay(log: EventLog) -> Dict[int, List[bytes]]:
    """The 24 PCR values of each bank the log carries among SHA-1, SHA-256 and SHA-384."""
    banks: Dict[int, List[bytes]] = {}
    for algorithm, size in log.algorithms.items():
        name = HASHES.get(algorithm)
        if name is None:
            continue
        values = [bytes(size)] * PCR_COUNT
        values[0] = bytes(size - 1) + bytes([log.startup_locality])
        for event in log.events:
            if event.type != EV_NO_ACTION:
                values[event.pcr] = hashlib.new(name, values[event.pcr] + event.digests[algorithm]).digest()
        banks[algorithm] = values
    return banks


def secure_boot(log: EventLog) -> SecureBoot:
    """Secure Boot as PCR 7 measured it; raises :class:`EventLogError` (``no_sha256``,
    ``secure_boot_malformed``, ``secure_boot_digest_mismatch``, ``secure_boot_repeated``)."""
    if ALG_SHA256 not in log.algorithms:
        raise EventLogError("no_sha256")
    found: Dict[str, object] = {}
    for event in log.events:
        if event.pcr != 7 or event.type != EV_EFI_VARIABLE_DRIVER_CONFIG:
            continue
        data = event.data
        if len(data) < 32:
            raise EventLogError("secure_boot_malformed", event.offset)
        guid = data[:16]
        chars, value_size = struct.unpack("<QQ", data[16:32])
        left = len(data) - 32
        if chars > left // 2 or value_size != left - 2 * chars:
            raise EventLogError("secure_boot_malformed", event.offset)
        if hashlib.sha256(data).digest() != event.digests[ALG_SHA256]:
            raise EventLogError("secure_boot_digest_mismatch", event.offset)
        name = data[32:32 + 2 * chars]
        value = data[32 + 2 * chars:]
        key = None
        if guid == _GLOBAL_VARIABLE and name in ("SecureBoot".encode("utf-16-le"), "PK".encode("utf-16-le"),
                                                   "KEK".encode("utf-16-le")):
            key = name.decode("utf-16-le")
        elif guid == _SECURITY_DATABASE and name in ("db".encode("utf-16-le"), "dbx".encode("utf-16-le")):
            key = name.decode("utf-16-le")
        if key is None:
            continue
        if key in found:
            raise EventLogError("secure_boot_repeated", event.offset)
        found[key] = value == b"\x01" if key == "SecureBoot" else hashlib.sha256(value).digest()
    return SecureBoot("SecureBoot" in found, found.get("SecureBoot") is True, found.get("PK"), found.get("KEK"),
                      found.get("db"), found.get("dbx"))
