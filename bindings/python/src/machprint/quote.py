"""The server's half of a TPM quote over a report: the attestation key,
already proven by the credential challenge (:mod:`machprint.anchor`) to live
in the EK's TPM, signs the TPM's own attestation structure (TPMS_ATTEST)
over the PCRs, with a digest of the server's nonce and of the report as
qualifying data.

The qualifying data (``extraData``) is :func:`qualifying_data`::

    SHA-256( "machprint-quote-v1" 0x00
             || u16 len(nonce)      || nonce
             || u16 len(identifier) || identifier
             || u16 len(status)     || status
             || u32 len(snapshot)   || snapshot )

lengths big-endian; ``identifier`` and ``status`` are the 16-byte
identifier and the status pair's bytes as ``GetHwid`` returns them,
``snapshot`` the snapshot's exact bytes as sent. The nonce is the server's,
8 to 64 bytes, used once.

:func:`verify_quote` checks, in this order, and raises :class:`QuoteRefused`
with the first failing reason code (its ``reason``):

======================== ================================================
``nonce_reused``         the nonce is in the caller's set of used nonces
``wrong_nonce``          the report names another nonce than the one issued
``bad_key``              the key's public area cannot be read or used
``key_not_proven``       the attestation key's name is not the proven one
``key_not_restricted``   the key is not a fixed, restricted signing key
``malformed_quote``      TPMS_ATTEST or the signature cannot be read
``not_generated``        the magic is not TPM_GENERATED_VALUE
``not_a_quote``          the attestation type is not TPM_ST_ATTEST_QUOTE
``bad_signature``        the signature does not verify under the key
``qualifying_data``      extraData is not the digest of nonce and report
``pcr_selection``        the reported PCRs are not the quoted selection
``pcr_digest``           the reported PCR values are not what was quoted
``event_log_malformed``  the event log cannot be read (with its own reason)
``event_log_not_replayed`` the log does not replay to the quoted PCRs
``reset_count_went_back`` the TPM's reset count is below the previous one
``clock_went_back``      same reset count, and clock or restart count lower
======================== ================================================

A restricted signing key signs a structure beginning with the magic only
when the TPM made it: so a key that is not restricted is refused even when
its name was proven, since it signs whatever it is given (TPM2_Sign).
Needs the ``cryptography`` package (Debian: python3-cryptography).
"""
import hashlib
import hmac
import struct
from typing import Dict, List, MutableSet, NamedTuple, Optional, Sequence, Tuple

from machprint import event_log as _event_log

__all__ = ["Attest", "ClockInfo", "QuoteCheck", "QuoteRefused", "SignerKey", "parse_attest", "parse_public",
           "pcr_digest", "qualifying_data", "verify_quote"]

TPM_GENERATED_VALUE = 0xFF544347
TPM_ST_ATTEST_QUOTE = 0x8018
ALG_RSA = 0x0001
ALG_ECC = 0x0023
ALG_NULL = 0x0010
ALG_RSASSA = 0x0014
ALG_RSAPSS = 0x0016
ALG_ECDSA = 0x0018
ALG_SHA256 = 0x000B
ECC_NIST_P256 = 0x0003
ECC_NIST_P384 = 0x0004

FIXED_TPM = 0x00000002
FIXED_PARENT = 0x00000010
SENSITIVE_DATA_ORIGIN = 0x00000020
RESTRICTED = 0x00010000
DECRYPT = 0x00020000
SIGN = 0x00040000

QUALIFYING_LABEL = b"machprint-quote-v1\x00"
MAX_ATTEST = 1024  # sizeof(TPMS_ATTEST) bounds it well below this
MAX_PUBLIC = 1024
_HASH_SIZES = {0x0004: 20, 0x000B: 32, 0x000C: 48, 0x000D: 64}
_HASH_NAMES = {0x0004: "sha1", 0x000B: "sha256", 0x000C: "sha384", 0x000D: "sha512"}


class QuoteRefused(ValueError):
    def __init__(self, reason: str, detail: str = ""):
        super().__init__(reason + (f": {detail}" if detail else ""))
        self.reason = reason
        self.detail = detail


class ClockInfo(NamedTuple):
    clock: int
    reset_count: int
    restart_count: int
    safe: bool


class Attest(NamedTuple):
    magic: int
    type: int
    qualified_signer: bytes
    extra_data: bytes
    clock_info: ClockInfo
    firmware_version: int
    pcr_select: List[Tuple[int, List[int]]]  # (bank, PCR indexes ascending), in the quote's order
    pcr_digest: bytes


class SignerKey(NamedTuple):
    type: int
    name_alg: int
    attributes: int
    public_key: object  # a cryptography public key
    name: bytes         # nameAlg || H(TPMT_PUBLIC)


class QuoteCheck(NamedTuple):
    clock_info: ClockInfo
    firmware_version: int
    pcrs: Dict[int, bytes]
    secure_boot: Optional[_event_log.SecureBoot]  # None without a log


class _Reader:
    def __init__(self, data: bytes, reason: str):
        self.data = bytes(data)
        self.offset = 0
        self.reason = reason

    def take(self, count: int) -> bytes:
        if count > len(self.data) - self.offset:
            raise QuoteRefused(self.reason, "truncated")
        out = self.data[self.offset:self.offset + count]
        self.offset += count
        return out

    def unpack(self, form: str):
        values = struct.unpack(">" + form, self.take(struct.calcsize(">" + form)))
        return values[0] if len(values) == 1 else values

    def tpm2b(self, limit: int) -> bytes:
        size = self.unpack("H")
        if size > limit:
            raise QuoteRefused(self.reason, "a sized field over its limit")
        return self.take(size)

    def end(self):
        if self.offset != len(self.data):
            raise QuoteRefused(self.reason, "bytes after the structure")


def qualifying_data(nonce: bytes, identifier: bytes, status: bytes, snapshot: bytes) -> bytes:
    """The quote's extraData for this nonce and report (the layout above)."""
    if not 8 <= len(nonce) <= 64:
        raise ValueError("the nonce must be 8 to 64 bytes")
    if len(identifier) > 0xFFFF or len(status) > 0xFFFF or len(snapshot) > 0xFFFFFFFF:
        raise ValueError("a part too long for its length field")
    return hashlib.sha256(QUALIFYING_LABEL + struct.pack(">H", len(nonce)) + nonce +
                          struct.pack(">H", len(identifier)) + identifier + struct.pack(">H", len(status)) + status +
                          struct.pack(">I", len(snapshot)) + snapshot).digest()


def _pcr_selection(reader: _Reader) -> List[Tuple[int, List[int]]]:
    count = reader.unpack("I")
    if count > 16:
        raise QuoteRefused(reader.reason, "too many PCR banks")
    selection = []
    for _ in range(count):
        bank, size = reader.unpack("HB")
        if size > 4:
            raise QuoteRefused(reader.reason, "a PCR bitmap over 4 bytes")
        bitmap = reader.take(size)
        selection.append((bank, [8 * i + bit for i, byte in enumerate(bitmap) for bit in range(8) if byte >> bit & 1]))
    return selection


def parse_attest(data: bytes) -> Attest:
    """TPMS_ATTEST of a quote, as the TPM marshalled it (tpm2_quote -m); raises
    :class:`QuoteRefused` (``malformed_quote``, ``not_generated``, ``not_a_quote``)."""
    if len(data) > MAX_ATTEST:
        raise QuoteRefused("malformed_quote", "TPMS_ATTEST too large")
    reader = _Reader(data, "malformed_quote")
    magic, kind = reader.unpack("IH")
    if magic != TPM_GENERATED_VALUE:
        raise QuoteRefused("not_generated", f"magic {magic:#x}")
    if kind != TPM_ST_ATTEST_QUOTE:
        raise QuoteRefused("not_a_quote", f"type {kind:#x}")
    signer = reader.tpm2b(2 + 64)
    extra = reader.tpm2b(64)
    clock, reset, restart, safe = reader.unpack("QIIB")
    firmware = reader.unpack("Q")
    selection = _pcr_selection(reader)
    digest = reader.tpm2b(64)
    reader.end()
    if safe > 1:
        raise QuoteRefused("malformed_quote", "safe is not a TPMI_YES_NO")
    return Attest(magic, kind, signer, extra, ClockInfo(clock, reset, restart, bool(safe)), firmware, selection,
                  digest)


def _skip_scheme(reader: _Reader):
    if reader.unpack("H") != ALG_NULL:
        reader.unpack("H")  # its hash algorithm


def parse_public(data: bytes) -> SignerKey:
    """The attestation key's TPM2B_PUBLIC (tpm2_readpublic -o), RSA or ECC P-256/P-384;
    raises :class:`QuoteRefused` (``bad_key``)."""
    from cryptography.hazmat.primitives.asymmetric import ec, rsa

    if len(data) > MAX_PUBLIC:
        raise QuoteRefused("bad_key", "public area too large")
    outer = _Reader(data, "bad_key")
    area = outer.tpm2b(MAX_PUBLIC)
    outer.end()
    reader = _Reader(area, "bad_key")
    kind, name_alg, attributes = reader.unpack("HHI")
    if name_alg not in _HASH_NAMES:
        raise QuoteRefused("bad_key", f"name algorithm {name_alg:#x}")
    reader.tpm2b(64)  # authPolicy
    if reader.unpack("H") != ALG_NULL:  # symmetric: a signing key has none
        raise QuoteRefused("bad_key", "a signing key with a symmetric algorithm")
    try:
        if kind == ALG_RSA:
            _skip_scheme(reader)
            bits, exponent = reader.unpack("HI")
            modulus = reader.tpm2b(512)
            if bits not in (2048, 3072, 4096) or len(modulus) * 8 != bits:
                raise QuoteRefused("bad_key", "RSA key of another size")
            key = rsa.RSAPublicNumbers(exponent or 65537, int.from_bytes(modulus, "big")).public_key()
        elif kind == ALG_ECC:
            _skip_scheme(reader)
            curve_id = reader.unpack("H")
            _skip_scheme(reader)  # kdf
            x, y = reader.tpm2b(48), reader.tpm2b(48)
            curve = {ECC_NIST_P256: ec.SECP256R1(), ECC_NIST_P384: ec.SECP384R1()}.get(curve_id)
            if curve is None:
                raise QuoteRefused("bad_key", f"curve {curve_id:#x}")
            key = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"),
                                                curve).public_key()
        else:
            raise QuoteRefused("bad_key", f"key type {kind:#x}")
    except ValueError as error:
        if isinstance(error, QuoteRefused):
            raise
        raise QuoteRefused("bad_key", str(error)) from None
    reader.end()
    name = struct.pack(">H", name_alg) + hashlib.new(_HASH_NAMES[name_alg], area).digest()
    return SignerKey(kind, name_alg, attributes, key, name)


def _verify_signature(key: SignerKey, attest: bytes, signature: bytes) -> int:
    """Checks a TPMT_SIGNATURE over the attest bytes; the scheme's hash algorithm."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

    reader = _Reader(signature, "malformed_quote")
    scheme, hash_alg = reader.unpack("HH")
    if hash_alg != ALG_SHA256:
        raise QuoteRefused("bad_signature", f"hash algorithm {hash_alg:#x}")
    try:
        if scheme == ALG_ECDSA and isinstance(key.public_key, ec.EllipticCurvePublicKey):
            r, s = reader.tpm2b(66), reader.tpm2b(66)
            reader.end()
            key.public_key.verify(encode_dss_signature(int.from_bytes(r, "big"), int.from_bytes(s, "big")), attest,
                                  ec.ECDSA(hashes.SHA256()))
        elif scheme in (ALG_RSASSA, ALG_RSAPSS) and isinstance(key.public_key, rsa.RSAPublicKey):
            value = reader.tpm2b(512)
            reader.end()
            pad = (padding.PKCS1v15() if scheme == ALG_RSASSA else
                   padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.AUTO))
            key.public_key.verify(value, attest, pad, hashes.SHA256())
        else:
            raise QuoteRefused("bad_signature", f"scheme {scheme:#x} for this key")
    except InvalidSignature:
        raise QuoteRefused("bad_signature", "the signature does not verify under the attestation key") from None
    return hash_alg


def pcr_digest(values: Sequence[bytes], hash_alg: int = ALG_SHA256) -> bytes:
    """The quote's PCR digest: the hash of the PCR values concatenated in selection order."""
    return hashlib.new(_HASH_NAMES[hash_alg], b"".join(values)).digest()


def verify_quote(*, attest: bytes, signature: bytes, ak_public: bytes, proven_ak_name: bytes, nonce: bytes,
                 identifier: bytes, status: bytes, snapshot: bytes, pcrs: Dict[int, bytes],
                 reported_nonce: Optional[bytes] = None, event_log: Optional[bytes] = None,
                 used_nonces: Optional[MutableSet[bytes]] = None,
                 previous: Optional[ClockInfo] = None) -> QuoteCheck:
    """Verifies a report's quote; returns what it proves, or raises :class:`QuoteRefused`.

    ``nonce`` is the one the server issued; ``reported_nonce`` the one the
    report names, when it names one. ``pcrs`` maps each quoted PCR index to
    its reported value (the SHA-256 bank). ``used_nonces``, when given,
    holds the nonces already accepted: the nonce is added to it once the
    quote is accepted (a server keeps this in its database instead, in the
    transaction that accepts the report). ``previous`` is the clock of the
    last report accepted from this TPM."""
    if used_nonces is not None and nonce in used_nonces:
        raise QuoteRefused("nonce_reused")
    if reported_nonce is not None and not hmac.compare_digest(reported_nonce, nonce):
        raise QuoteRefused("wrong_nonce", "the report answers another nonce")

    key = parse_public(ak_public)
    if not hmac.compare_digest(key.name, proven_ak_name):
        raise QuoteRefused("key_not_proven", "this attestation key was not the one the challenge proved")
    needed = FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | RESTRICTED | SIGN
    if key.attributes & needed != needed or key.attributes & DECRYPT:
        raise QuoteRefused("key_not_restricted", f"attributes {key.attributes:#010x}")

    parsed = parse_attest(attest)
    hash_alg = _verify_signature(key, attest, signature)

    if not hmac.compare_digest(parsed.extra_data, qualifying_data(nonce, identifier, status, snapshot)):
        raise QuoteRefused("qualifying_data", "the quote was made over another nonce, identifier, pair or snapshot")

    selected: List[int] = []
    for bank, indexes in parsed.pcr_select:
        if indexes and bank != ALG_SHA256:
            raise QuoteRefused("pcr_selection", f"bank {bank:#x} quoted")
        selected.extend(indexes)
    if sorted(selected) != sorted(pcrs) or len(set(selected)) != len(selected):
        raise QuoteRefused("pcr_selection", "the reported PCRs are not the quoted ones")
    if any(len(pcrs[index]) != 32 for index in selected):
        raise QuoteRefused("pcr_selection", "a PCR value of another size")
    if not hmac.compare_digest(parsed.pcr_digest, pcr_digest([pcrs[i] for i in selected], hash_alg)):
        raise QuoteRefused("pcr_digest", "the reported PCR values are not the quoted ones")

    boot = None
    if event_log is not None:
        try:
            log = _event_log.parse_event_log(event_log)
            banks = _event_log.replay(log)
        except _event_log.EventLogError as error:
            raise QuoteRefused("event_log_malformed", f"{error.reason} at byte {error.offset}") from None
        replayed = banks.get(_event_log.ALG_SHA256)
        if replayed is None:
            raise QuoteRefused("event_log_not_replayed", "the log has no SHA-256 bank")
        wrong = [index for index in selected if replayed[index] != pcrs[index]]
        if wrong:
            raise QuoteRefused("event_log_not_replayed", "PCR " + ", ".join(map(str, wrong)))
        try:
            boot = _event_log.secure_boot(log)
        except _event_log.EventLogError as error:
            raise QuoteRefused("event_log_malformed", f"{error.reason} at byte {error.offset}") from None

    clock = parsed.clock_info
    if previous is not None:
        if clock.reset_count < previous.reset_count:
            raise QuoteRefused("reset_count_went_back", f"{clock.reset_count} after {previous.reset_count}")
        if clock.reset_count == previous.reset_count and (clock.restart_count < previous.restart_count or
                                                          clock.clock < previous.clock):
            raise QuoteRefused("clock_went_back", f"clock {clock.clock} after {previous.clock}")

    if used_nonces is not None:
        used_nonces.add(nonce)
    return QuoteCheck(clock, parsed.firmware_version, {i: pcrs[i] for i in selected}, boot)
