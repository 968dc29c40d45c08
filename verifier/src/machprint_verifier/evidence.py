"""What a client sends, checked: the identifier, its status pair, the
snapshot (kept as the exact text received) and, when present, the TPM
anchor. Pure functions of the request and the product: no database."""
import base64
import binascii
import hashlib
import re
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import machprint
from machprint import ComponentKind

from .reasons import Reason, Refusal

_HEX32 = re.compile(r"[0-9a-fA-F]{32}")
_HEX4 = re.compile(r"[0-9a-fA-F]{4}")
_AK_NAME = re.compile(r"000b[0-9a-f]{64}")
#: An identifier that rests on these alone names an image more than a machine.
THIN_COMPONENTS = frozenset({"computer name", "machine SID"})


@dataclass(frozen=True)
class AnchorClaim:
    """The TPM anchor as the client reports it (``machprint anchor --json`` and the EK public key)."""

    ek_public: bytes                  # SubjectPublicKeyInfo, DER
    ak_name: str                      # hex, "000b" + SHA-256
    certificate: Optional[bytes] = None
    ak_public: Optional[bytes] = None  # TPM2B_PUBLIC of the attestation key, kept for quotes


@dataclass(frozen=True)
class Claim:
    """One request's evidence, unchecked."""

    identifier: str
    status: str
    snapshot: str
    anchor: Optional[AnchorClaim] = None


@dataclass(frozen=True)
class CheckedAnchor:
    ek_public: bytes
    ek_public_sha256: str
    ak_name: str
    certificate: Optional[bytes]
    ak_public: Optional[bytes]


@dataclass(frozen=True)
class Evidence:
    """A claim that passed every check of its form."""

    identifier: str                 # lowercase
    status: str                     # lowercase
    indicator: int
    snapshot_text: str
    snapshot: machprint.Snapshot
    instance_key: str               # SHA-256 over the instance components listed, "" when none
    thin: bool
    anchor: Optional[CheckedAnchor]

    @property
    def container(self) -> bool:
        environment = self.snapshot.environment
        return environment is not None and environment.verdict == "container"


def decode_base64(text: str, what: str) -> bytes:
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise Refusal(Reason.MALFORMED_ANCHOR, f"{what} is not base64") from None


def instance_key(snapshot: machprint.Snapshot) -> str:
    listed = sorted((int(c.kind), c.index, c.digest or "-") for c in snapshot.instance_components)
    if not listed:
        return ""
    text = ";".join(f"{kind}:{index}:{digest}" for kind, index, digest in listed)
    return hashlib.sha256(text.encode()).hexdigest()


def check_identity(identifier: str, status: str, positions: Sequence[int]) -> Tuple[str, str, int]:
    if not isinstance(identifier, str) or not _HEX32.fullmatch(identifier):
        raise Refusal(Reason.MALFORMED_IDENTIFIER, "the identifier must be exactly 32 hex digits")
    if not isinstance(status, str) or not _HEX4.fullmatch(status):
        raise Refusal(Reason.MALFORMED_STATUS, "the status pair must be exactly 4 hex digits")
    identifier, status = identifier.lower(), status.lower()
    if int(identifier, 16) == 0:
        raise Refusal(Reason.FAILURE_IDENTIFIER, "32 zeros is what a failed call returns, not an identifier")
    indicator = machprint.unmask(identifier, status, tuple(positions))
    if indicator is None:
        raise Refusal(Reason.PAIR_MISMATCH, "the status pair does not belong to the identifier")
    return identifier, status, indicator


def check_anchor(claim: AnchorClaim) -> CheckedAnchor:
    from machprint import anchor
    try:
        anchor.load_ek_public(claim.ek_public)
    except (anchor.AnchorError, ValueError) as error:
        raise Refusal(Reason.MALFORMED_ANCHOR, f"the EK public key cannot be used: {error}") from None
    ak_name = claim.ak_name.lower() if isinstance(claim.ak_name, str) else ""
    if not _AK_NAME.fullmatch(ak_name):
        raise Refusal(Reason.MALFORMED_ANCHOR, "ak_name must be a SHA-256 name: 000b and 64 hex digits")
    if claim.ak_public is not None:
        # A marshalled TPM2B_PUBLIC: its name is 0x000b and the SHA-256 of the TPMT_PUBLIC inside. The key a
        # quote is later checked with must be the key the challenge proves.
        data = claim.ak_public
        if len(data) < 2 or int.from_bytes(data[:2], "big") != len(data) - 2:
            raise Refusal(Reason.MALFORMED_ANCHOR, "ak_public is not a marshalled TPM2B_PUBLIC")
        if "000b" + hashlib.sha256(data[2:]).hexdigest() != ak_name:
            raise Refusal(Reason.MALFORMED_ANCHOR, "ak_public is not the key that ak_name names")
    return CheckedAnchor(claim.ek_public, hashlib.sha256(claim.ek_public).hexdigest(), ak_name, claim.certificate,
                         claim.ak_public)


def check_claim(claim: Claim, positions: Sequence[int], key_fingerprint: Optional[str] = None) -> Evidence:
    identifier, status, indicator = check_identity(claim.identifier, claim.status, positions)
    if not isinstance(claim.snapshot, str):
        raise Refusal(Reason.MALFORMED_SNAPSHOT, "the snapshot is the text the tool saved, as a string")
    try:
        snapshot = machprint.parse_snapshot(claim.snapshot)
    except machprint.SnapshotError as error:
        raise Refusal(Reason.MALFORMED_SNAPSHOT, f"the snapshot cannot be read: {error}") from None
    if snapshot.identifier != identifier:
        raise Refusal(Reason.SNAPSHOT_MISMATCH, "the snapshot is of another identifier")
    if key_fingerprint and snapshot.key_fingerprint != key_fingerprint:
        raise Refusal(Reason.SNAPSHOT_MISMATCH, "the snapshot was made by a build with another digest key")
    rests_on = snapshot.identifier_rests_on
    thin = rests_on is not None and set(rests_on) <= THIN_COMPONENTS
    checked_anchor = check_anchor(claim.anchor) if claim.anchor is not None else None
    return Evidence(identifier, status, indicator, claim.snapshot, snapshot, instance_key(snapshot), thin,
                    checked_anchor)


def changed_kinds(kept_text: str, now_text: str) -> Tuple[str, ...]:
    """The names of the components that changed, were added or removed between two snapshots."""
    if kept_text == now_text:  # a heartbeat with the same snapshot: nothing to compare
        return ()
    comparison = machprint.compare_snapshots(kept_text, now_text)
    return tuple(f"{c.component} {c.change}" for c in comparison.changes)


__all__ = ["AnchorClaim", "CheckedAnchor", "Claim", "ComponentKind", "Evidence", "changed_kinds", "check_claim",
           "check_identity", "decode_base64", "instance_key"]
