"""Every refusal the verifier gives: a reason code and its HTTP status.

The codes are part of the API (docs/VERIFIER.md lists them): clients and
tests match on them, never on the message."""
from enum import Enum
from typing import Any, Dict, Optional


class Reason(str, Enum):
    # Bad input (400): the request is refused before anything is looked up.
    MALFORMED_REQUEST = "malformed_request"
    BODY_TOO_LARGE = "body_too_large"
    MALFORMED_IDENTIFIER = "malformed_identifier"
    MALFORMED_STATUS = "malformed_status"
    FAILURE_IDENTIFIER = "failure_identifier"
    PAIR_MISMATCH = "pair_mismatch"
    MALFORMED_SNAPSHOT = "malformed_snapshot"
    SNAPSHOT_MISMATCH = "snapshot_mismatch"
    MALFORMED_ANCHOR = "malformed_anchor"
    # Authentication (401/403).
    UNKNOWN_LICENCE = "unknown_licence"
    LICENCE_REVOKED = "licence_revoked"
    ADMIN_TOKEN = "admin_token"
    # Policy (403).
    VIRTUAL_MACHINE_REFUSED = "virtual_machine_refused"
    CONTAINER_REFUSED = "container_refused"
    ANCHOR_REQUIRED = "anchor_required"
    THIN_IDENTIFIER = "thin_identifier"
    EK_CERTIFICATE_REQUIRED = "ek_certificate_required"
    EK_CERTIFICATE_INVALID = "ek_certificate_invalid"
    SOFTWARE_TPM_REFUSED = "software_tpm_refused"
    MACHINE_REVOKED = "machine_revoked"
    # Seats and instances (409).
    LICENCE_FULL = "licence_full"
    INSTANCE_LIMIT = "instance_limit"
    # Challenges.
    UNKNOWN_CHALLENGE = "unknown_challenge"
    CHALLENGE_NOT_YOURS = "challenge_not_yours"
    CHALLENGE_OTHER_EK = "challenge_other_ek"
    CHALLENGE_REPLAYED = "challenge_replayed"
    CHALLENGE_EXPIRED = "challenge_expired"
    WRONG_ANSWER = "wrong_answer"
    # Check-in.
    NOT_ACTIVATED = "not_activated"
    REBIND_REFUSED = "rebind_refused"
    # The policy's rule cannot tell: the anchor is asked for, or there is none to ask for.
    ANCHOR_REQUESTED = "anchor_requested"
    SAME_MACHINE_UNPROVEN = "same_machine_unproven"
    # Rate limits (429).
    RATE_LIMITED = "rate_limited"
    # Admin.
    NOT_FOUND = "not_found"
    CONFLICT = "conflict"


STATUS: Dict[Reason, int] = {
    Reason.MALFORMED_REQUEST: 400, Reason.MALFORMED_IDENTIFIER: 400, Reason.MALFORMED_STATUS: 400, Reason.FAILURE_IDENTIFIER: 400,
    Reason.PAIR_MISMATCH: 400, Reason.MALFORMED_SNAPSHOT: 400, Reason.SNAPSHOT_MISMATCH: 400,
    Reason.MALFORMED_ANCHOR: 400,
    Reason.BODY_TOO_LARGE: 413,
    Reason.UNKNOWN_LICENCE: 401, Reason.ADMIN_TOKEN: 401,
    Reason.LICENCE_REVOKED: 403, Reason.VIRTUAL_MACHINE_REFUSED: 403, Reason.CONTAINER_REFUSED: 403,
    Reason.ANCHOR_REQUIRED: 403, Reason.THIN_IDENTIFIER: 403, Reason.EK_CERTIFICATE_REQUIRED: 403,
    Reason.EK_CERTIFICATE_INVALID: 403, Reason.SOFTWARE_TPM_REFUSED: 403, Reason.MACHINE_REVOKED: 403,
    Reason.CHALLENGE_NOT_YOURS: 403, Reason.CHALLENGE_OTHER_EK: 403, Reason.WRONG_ANSWER: 403,
    Reason.REBIND_REFUSED: 403, Reason.ANCHOR_REQUESTED: 403, Reason.SAME_MACHINE_UNPROVEN: 403,
    Reason.LICENCE_FULL: 409, Reason.INSTANCE_LIMIT: 409, Reason.CHALLENGE_REPLAYED: 409, Reason.CONFLICT: 409,
    Reason.UNKNOWN_CHALLENGE: 404, Reason.NOT_ACTIVATED: 404, Reason.NOT_FOUND: 404,
    Reason.CHALLENGE_EXPIRED: 410,
    Reason.RATE_LIMITED: 429,
}


class Refusal(Exception):
    """A decision not to do what was asked: a reason code, a message for people, and details."""

    def __init__(self, reason: Reason, message: str, **details: Any) -> None:
        super().__init__(message)
        self.reason = reason
        self.message = message
        self.details = details

    @property
    def status(self) -> int:
        return STATUS[self.reason]

    def body(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {"reason": self.reason.value, "message": self.message}
        if self.details:
            out["details"] = self.details
        return out


def refusal_for(reason: str) -> Optional[Reason]:
    try:
        return Reason(reason)
    except ValueError:
        return None
