"""The "same machine" rules a policy can name.

Each rule is a function of the snapshot kept for a machine and the one a
check-in sends, with the policy's threshold; it returns True (the same
machine), False (another machine) or None (cannot tell: ask for proof).
Today's rule is the Python package's ``same_machine``; a calibrated rule
with a score registers here under its own name."""
from dataclasses import dataclass
from typing import Callable, Dict, Optional

import machprint

from .reasons import Reason, Refusal

Decision = Optional[bool]


@dataclass(frozen=True)
class Rule:
    decide: Callable[[machprint.Snapshot, machprint.Snapshot, Optional[float]], Decision]
    check_threshold: Callable[[Optional[float]], None]


def _components(kept: machprint.Snapshot, now: machprint.Snapshot, threshold: Optional[float]) -> Decision:
    minimum = 2 if threshold is None else int(threshold)
    return machprint.same_machine(kept, now, min_matching=minimum)


def _check_components(threshold: Optional[float]) -> None:
    if threshold is not None and (isinstance(threshold, bool) or not isinstance(threshold, (int, float))
                                  or threshold < 1 or int(threshold) != threshold):
        raise Refusal(Reason.MALFORMED_REQUEST, "policy: the components rule's threshold is a whole number >= 1")


def _identifier_only(kept: machprint.Snapshot, now: machprint.Snapshot, threshold: Optional[float]) -> Decision:
    return kept.identifier == now.identifier


def _no_threshold(threshold: Optional[float]) -> None:
    if threshold is not None:
        raise Refusal(Reason.MALFORMED_REQUEST, "policy: the identifier rule takes no threshold")


RULES: Dict[str, Rule] = {
    "components": Rule(_components, _check_components),
    "identifier": Rule(_identifier_only, _no_threshold),
}


def register(name: str, rule: Rule) -> None:
    """Adds a rule that policies can then name (an embedding service's own, or a newer one)."""
    RULES[name] = rule
