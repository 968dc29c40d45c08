"""The "same machine" rules a policy can name.

Each rule is a function of the snapshot kept for a machine and the one a
check-in sends, with the policy's threshold; it returns True (the same
machine), False (another machine) or None (cannot tell: ask for proof).
"components" is the Python package's ``same_machine`` (a vote per stable
component); "weighted" its ``weigh_same_machine`` (a score of weights
measured on generated fleets, against the threshold, with three answers).

A rule that takes the TPM anchor (``anchored``) is also called with
``anchor=``: True only where the verifier itself has proven that the
machine's endorsement key answered a challenge for this licence, else None.
A digest that a snapshot lists is a claim and never passed as proof."""
from dataclasses import dataclass
from typing import Callable, Dict, Optional

import machprint

from .reasons import Reason, Refusal

Decision = Optional[bool]


@dataclass(frozen=True)
class Rule:
    decide: Callable[[machprint.Snapshot, machprint.Snapshot, Optional[float]], Decision]
    check_threshold: Callable[[Optional[float]], None]
    #: Whether ``decide`` takes ``anchor=`` (what the verifier proved of the TPM).
    anchored: bool = False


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


def _weighted(kept: machprint.Snapshot, now: machprint.Snapshot, threshold: Optional[float],
              anchor: Optional[bool] = None) -> Decision:
    threshold = machprint.DEFAULT_THRESHOLD if threshold is None else int(threshold)
    answer = machprint.weigh_same_machine(kept, now, threshold=threshold, anchor=anchor).answer
    return {machprint.SAME_MACHINE: True, machprint.ANOTHER_MACHINE: False}.get(answer)


def _check_weighted(threshold: Optional[float]) -> None:
    if threshold is not None and (isinstance(threshold, bool) or not isinstance(threshold, (int, float))
                                  or threshold < 1 or int(threshold) != threshold):
        raise Refusal(Reason.MALFORMED_REQUEST, "policy: the weighted rule's threshold is a whole number of bits "
                      f">= 1 (default {machprint.DEFAULT_THRESHOLD})")


RULES: Dict[str, Rule] = {
    "components": Rule(_components, _check_components),
    "weighted": Rule(_weighted, _check_weighted, anchored=True),
    "identifier": Rule(_identifier_only, _no_threshold),
}


def register(name: str, rule: Rule) -> None:
    """Adds a rule that policies can then name (an embedding service's own, or a newer one)."""
    RULES[name] = rule
