"""machprint.event_log, the server's reading of a firmware event log, over
the logs the anchor library's parser is fuzzed from (fuzz/corpus/
event_log_fuzzer/: crypto-agile, SHA-1, SHA-256 and SHA-384 banks, Secure
Boot on and off); and machprint.quote's qualifying-data layout. The quote
itself is tested against a software TPM by tests/anchor/quote_swtpm_test.py."""
import hashlib
import struct
from pathlib import Path

import pytest

from machprint import event_log

CORPUS = Path(__file__).resolve().parents[3] / "fuzz" / "corpus" / "event_log_fuzzer"


def _log(name):
    return (CORPUS / name).read_bytes()


@pytest.mark.parametrize("name,enabled", [("boot_secure_on", True), ("boot_secure_off", False)])
def test_secure_boot_state_and_replay(name, enabled):
    log = event_log.parse_event_log(_log(name))
    assert list(log.algorithms) == [event_log.ALG_SHA1, event_log.ALG_SHA256, event_log.ALG_SHA384]
    state = event_log.secure_boot(log)
    assert state.measured and state.enabled is enabled
    assert state.db == hashlib.sha256(b"allowed signatures").digest()
    banks = event_log.replay(log)
    # PCR 7 by hand: the five variables and the separator, from zero.
    value = bytes(32)
    for event in log.events:
        if event.pcr == 7:
            value = hashlib.sha256(value + hashlib.sha256(event.data).digest()).digest()
    assert banks[event_log.ALG_SHA256][7] == value
    assert len(banks[event_log.ALG_SHA384][7]) == 48


def test_startup_locality_starts_pcr0():
    log = event_log.parse_event_log(_log("boot_sha256_locality3"))
    assert log.startup_locality == 3
    value = bytes(31) + b"\x03"
    for event in log.events:
        if event.pcr == 0 and event.type != event_log.EV_NO_ACTION:
            value = hashlib.sha256(value + event.digests[event_log.ALG_SHA256]).digest()
    assert event_log.replay(log)[event_log.ALG_SHA256][0] == value


def test_every_truncation_is_refused_or_ends_at_a_record():
    data = _log("boot_sha256_locality3")
    whole = event_log.parse_event_log(data)
    boundaries = [event.offset for event in whole.events]
    for size in range(len(data)):
        if size in boundaries:
            assert len(event_log.parse_event_log(data[:size]).events) == boundaries.index(size)
        else:
            with pytest.raises(event_log.EventLogError):
                event_log.parse_event_log(data[:size])


def test_variable_data_that_its_digest_did_not_measure_is_refused():
    data = bytearray(_log("boot_sha256_locality3"))
    log = event_log.parse_event_log(bytes(data))
    secure_boot = next(e for e in log.events if e.type == event_log.EV_EFI_VARIABLE_DRIVER_CONFIG)
    data[secure_boot.offset + 12 + 34 + 4 + len(secure_boot.data) - 1] ^= 1  # its one byte: 1 becomes 0
    with pytest.raises(event_log.EventLogError) as refused:
        event_log.secure_boot(event_log.parse_event_log(bytes(data)))
    assert refused.value.reason == "secure_boot_digest_mismatch"


def test_qualifying_data_layout():
    quote = pytest.importorskip("machprint.quote")
    nonce, identifier, status, snapshot = b"n" * 16, b"i" * 16, b"s" * 16, b"{}\n"
    expected = hashlib.sha256(b"machprint-quote-v1\x00" + struct.pack(">H", 16) + nonce + struct.pack(">H", 16) +
                              identifier + struct.pack(">H", 16) + status + struct.pack(">I", 3) + snapshot).digest()
    assert quote.qualifying_data(nonce, identifier, status, snapshot) == expected
    with pytest.raises(ValueError):
        quote.qualifying_data(b"short", identifier, status, snapshot)
