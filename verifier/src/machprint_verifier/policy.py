"""A licence's policy: plain values, stored as JSON beside the licence.

Unknown members are refused (a typo must not silently mean the default);
missing members take the defaults below, so a policy written by an older
verifier reads the same after an upgrade."""
import dataclasses
import json
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Tuple

from .reasons import Reason, Refusal

THIN_RULES = ("anchor_or_instance", "anchor", "instance", "allow")


@dataclass(frozen=True)
class MatchingRule:
    """How a check-in under a new identifier is recognised as the same machine.

    ``rule`` names a function of :mod:`machprint_verifier.matching`;
    ``threshold`` is the rule's own knob (for "components", the least number of
    matching stable components; for "weighted", the least score in bits, by
    default the package's ``DEFAULT_THRESHOLD``); ``rebind`` moves the licence to the new
    identifier when the rule says the same machine."""

    rule: str = "components"
    threshold: Optional[float] = None
    rebind: bool = True


@dataclass(frozen=True)
class Policy:
    seats: int = 1
    instances_per_machine: int = 1
    lease_seconds: int = 7 * 24 * 3600
    grace_seconds: int = 24 * 3600
    require_anchor: bool = False
    #: A TPM that has no EK certificate: allowed or not (a certificate, when
    #: sent, must validate against the configured roots either way).
    allow_no_ek_certificate: bool = False
    allow_software_tpm: bool = False
    #: The names of the files of the configured roots folder (--ek-roots) this
    #: licence trusts; None: every root there.
    ek_roots: Optional[Tuple[str, ...]] = None
    allow_virtual_machines: bool = True
    allow_containers: bool = True
    #: What an identifier that rests on the host name and machine-id alone needs.
    thin_identifier: str = "anchor_or_instance"
    challenge_seconds: int = 120
    #: Activation attempts and answers per hour, per licence and per client address.
    attempts_per_hour_per_licence: int = 600
    attempts_per_hour_per_address: int = 120
    matching: MatchingRule = field(default_factory=MatchingRule)

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self), sort_keys=True)

    @classmethod
    def from_mapping(cls, values: Optional[Mapping[str, Any]]) -> "Policy":
        values = dict(values or {})
        known = {f.name for f in dataclasses.fields(cls)}
        unknown = sorted(set(values) - known)
        if unknown:
            raise Refusal(Reason.MALFORMED_REQUEST, "unknown policy members: " + ", ".join(unknown))
        matching = values.pop("matching", None)
        if matching is not None:
            if not isinstance(matching, Mapping):
                raise Refusal(Reason.MALFORMED_REQUEST, "policy.matching must be an object")
            unknown = sorted(set(matching) - {f.name for f in dataclasses.fields(MatchingRule)})
            if unknown:
                raise Refusal(Reason.MALFORMED_REQUEST, "unknown policy.matching members: " + ", ".join(unknown))
            values["matching"] = MatchingRule(**matching)
        if isinstance(values.get("ek_roots"), list):
            values["ek_roots"] = tuple(values["ek_roots"])
        policy = cls(**values)
        policy.check()
        return policy

    @classmethod
    def from_json(cls, text: Optional[str]) -> "Policy":
        return cls.from_mapping(json.loads(text) if text else {})

    def merged(self, changes: Mapping[str, Any]) -> "Policy":
        current = dataclasses.asdict(self)
        changes = dict(changes)
        if isinstance(changes.get("matching"), Mapping):
            changes["matching"] = {**current["matching"], **changes["matching"]}
        return Policy.from_mapping({**current, **changes})

    def check(self) -> None:
        def bad(message: str) -> Refusal:
            return Refusal(Reason.MALFORMED_REQUEST, "policy: " + message)

        for name in ("seats", "instances_per_machine", "lease_seconds", "challenge_seconds",
                     "attempts_per_hour_per_licence", "attempts_per_hour_per_address"):
            value = getattr(self, name)
            if type(value) is not int or value < 1:
                raise bad(f"{name} must be a whole number of at least 1")
        if type(self.grace_seconds) is not int or self.grace_seconds < 0:
            raise bad("grace_seconds must be a whole number of at least 0")
        for name in ("require_anchor", "allow_no_ek_certificate", "allow_software_tpm", "allow_virtual_machines",
                     "allow_containers"):
            if type(getattr(self, name)) is not bool:
                raise bad(f"{name} must be true or false")
        if self.ek_roots is not None and (not isinstance(self.ek_roots, tuple) or not all(
                isinstance(name, str) and name and "/" not in name for name in self.ek_roots)):
            raise bad("ek_roots is null or a list of file names of the configured roots folder")
        if self.thin_identifier not in THIN_RULES:
            raise bad("thin_identifier must be one of " + ", ".join(THIN_RULES))
        from .matching import RULES  # the registry of rules; policy names one of them
        if self.matching.rule not in RULES:
            raise bad("matching.rule must be one of " + ", ".join(sorted(RULES)))
        if type(self.matching.rebind) is not bool:
            raise bad("matching.rebind must be true or false")
        RULES[self.matching.rule].check_threshold(self.matching.threshold)


def policy_fields() -> Tuple[str, ...]:
    return tuple(f.name for f in dataclasses.fields(Policy))


def describe(policy: Policy) -> Dict[str, Any]:
    return dataclasses.asdict(policy)
