"""The weighted "same machine" decision: a score against a threshold, with
three answers.

:func:`same_machine` (the older rule) counts matching stable components, each
a full vote. Here each component kind weighs what it is worth: a match adds
how much more often the kind agrees between two snapshots of one machine than
between two machines, a mismatch subtracts how much more often it differs
between two machines than across a change of one (both in whole bits, the
base-2 logarithms of those ratios). The weights were learnt from generated
fleets (bindings/testing/fleet.py) per platform and environment, and their
reasons are in docs/MATCHING.md. A score at or above the threshold is the same
machine, a score below zero another machine, and anything between asks for
proof (the TPM anchor, or a person): so does a copy of a golden image on
identical (virtual) hardware, which shares every component with its
original.
"""
from dataclasses import dataclass
from typing import Dict, List, Mapping, Optional, Tuple

from .snapshots import (INSTANCE_KINDS, ComponentKind, Snapshot, SnapshotLike, _comparable, _listed, _pair_by_digest,
                        _present)

SAME_MACHINE = "same machine"
ANOTHER_MACHINE = "another machine"
ASK_FOR_PROOF = "ask for proof"

#: The threshold of :func:`weigh_same_machine` (bits): one more than the
#: highest score of two distinct hosts in the training fleets
#: (docs/MATCHING.md).
DEFAULT_THRESHOLD = 12

#: The components the score counts: those of the identifier. The TPM
#: endorsement key counts only as the verifier's proof (``anchor``), the
#: instance components only as themselves.
SCORED_KINDS: Tuple[ComponentKind, ...] = tuple(ComponentKind(k) for k in range(1, 10))

# (agree, disagree) weights in whole bits per column "platform/environment"
# and kind, in the order of SCORED_KINDS (firmware, disk, disk size, memory,
# processor count, processor identification, adapter, computer name, machine
# SID), as `bindings/testing/fleet.py --fit` prints them from the training
# seeds; docs/MATCHING.md gives the reasons. "any/..." serves snapshots that
# do not both name the same platform.
def _row(*weights: Tuple[int, int]) -> Mapping[ComponentKind, Tuple[int, int]]:
    return dict(zip(SCORED_KINDS, weights))


MATCH_WEIGHTS: Mapping[str, Mapping[ComponentKind, Tuple[int, int]]] = {
    # @weights-begin
    "any/container": _row((0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (8, 3), (0, 0)),
    "any/host": _row((1, 2), (12, 4), (1, 3), (1, 2), (0, 6), (0, 6), (12, 3), (6, 3), (5, 3)),
    "any/virtual machine": _row((0, 1), (0, 1), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (4, 2), (4, 3)),
    "linux/container": _row((0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (8, 3), (0, 0)),
    "linux/host": _row((1, 2), (12, 4), (1, 3), (1, 2), (1, 6), (0, 6), (12, 3), (6, 3), (5, 3)),
    "linux/virtual machine": _row((0, 0), (6, 2), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (9, 2), (6, 3)),
    "windows/host": _row((0, 1), (12, 3), (0, 1), (0, 1), (0, 6), (0, 6), (12, 3), (6, 3), (5, 3)),
    "windows/virtual machine": _row((0, 1), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (0, 0), (4, 3), (4, 3)),
    # @weights-end
}


@dataclass(frozen=True)
class MachineVerdict:
    """The answer of :func:`weigh_same_machine`.

    ``answer`` is :data:`SAME_MACHINE`, :data:`ANOTHER_MACHINE` or
    :data:`ASK_FOR_PROOF`; ``score`` the sum of the weights (None when the
    anchor or an instance component decided); ``weights`` the column of
    :data:`MATCH_WEIGHTS` used; ``reason`` a line for people."""

    answer: str
    score: Optional[int]
    weights: str
    reason: str


def _cleared(snapshot: Snapshot) -> bool:
    """Memory and processor count listed, both absent: a virtual machine's
    record clears them (a host always has both), whatever tool wrote it."""
    kinds = (ComponentKind.MEMORY, ComponentKind.PROCESSOR_COUNT)
    return all(_listed(snapshot, k) and not _present(snapshot, k) for k in kinds)


def weights_column(before: Snapshot, now: Snapshot) -> str:
    """The column of :data:`MATCH_WEIGHTS` that judges two snapshots: their
    platform when both name the same one ("linux" or "windows"), otherwise
    "any"; their environment "container" when either environment verdict
    says so, else "virtual machine" when either says so or either record has
    its memory and processor count cleared, else "host"."""
    platform = before.platform if before.platform == now.platform and before.platform in ("linux", "windows") else "any"
    verdicts = {s.environment.verdict for s in (before, now) if s.environment is not None}
    if _cleared(before) or _cleared(now):
        verdicts.add("virtual machine")
    environment = next((e for e in ("container", "virtual machine") if e in verdicts), "host")
    column = f"{platform}/{environment}"
    return column if column in MATCH_WEIGHTS else f"any/{environment}"


def _tally(before: Snapshot, now: Snapshot) -> Dict[ComponentKind, Tuple[int, int]]:
    """Per scored kind: the components matched by digest (one to one,
    whatever their positions), and those left over on the side that has
    more."""
    tally = {}
    for kind in SCORED_KINDS:
        old, new = _present(before, kind), _present(now, kind)
        matched = _pair_by_digest(old, new)
        tally[kind] = (matched, max(len(old), len(new)))
    return tally


def match_score(before: Snapshot, now: Snapshot, column: str) -> int:
    """The sum over the scored kinds: each component matched by digest adds
    the kind's agree weight, each one left over on the side that has more
    subtracts its disagree weight."""
    weights = MATCH_WEIGHTS[column]
    return sum(matched * weights[kind][0] - left * weights[kind][1]
               for kind, (matched, left) in _tally(before, now).items())


# The parts that carry a serial number or a factory address of their own: a
# host is recognised by one of them, never by its image and model alone.
_UNIT_KINDS = (ComponentKind.DISK, ComponentKind.ADAPTER)


def _instance_digests(snapshot: Snapshot, kind: ComponentKind) -> List[str]:
    return sorted(c.digest for c in snapshot.components if c.kind == kind and c.digest is not None)


def weigh_same_machine(a: SnapshotLike, b: SnapshotLike, *, threshold: int = DEFAULT_THRESHOLD,
                       anchor: Optional[bool] = None) -> MachineVerdict:
    """Whether snapshot ``b`` is of the machine snapshot ``a`` was taken on.

    In order:

    1. ``anchor``: what the verifier has proven with the TPM (a quote or a
       credential activated under the endorsement key it holds for the
       machine): True, the same TPM, so the same machine; False, another
       TPM. None (nothing proven) leaves the TPM endorsement key digests the
       snapshots claim out of it entirely: anyone can copy a digest.
    2. The instance components (VM generation ID, container ID): where both
       snapshots list one present with another digest, another running
       instance (a clone, a replica, or a VM restored from a snapshot):
       another machine. The same digest is the same running instance, the
       same machine, whatever else changed (a container sees its host's
       hardware; a VM keeps its generation ID until it is copied or
       restored).
    3. The score (:func:`match_score`) with the weights of
       :func:`weights_column`: below zero, another machine; below
       ``threshold``, ask for proof; at least ``threshold``, the same machine
       on a host where a disk or an adapter matched. In a virtual machine or
       a container, or where no disk or adapter matched, it still asks for
       proof: every copy of a golden image on identical (or virtual)
       hardware has the same facts, so only the instance components or the
       anchor tell this copy from another.

    Raises :class:`SnapshotError` as :func:`compare_snapshots` does,
    ValueError when ``threshold`` is not a whole number of at least 1, and
    TypeError when ``anchor`` is not True, False or None."""
    if isinstance(threshold, bool) or not isinstance(threshold, int) or threshold < 1:
        raise ValueError("threshold must be a whole number of at least 1")
    if anchor not in (None, True, False) or isinstance(anchor, int) and not isinstance(anchor, bool):
        raise TypeError("anchor must be True, False or None")
    before, now = _comparable(a, b)
    column = weights_column(before, now)
    if anchor is True:
        return MachineVerdict(SAME_MACHINE, None, column, "the verifier proved the same TPM")
    if anchor is False:
        return MachineVerdict(ANOTHER_MACHINE, None, column, "the verifier proved another TPM")
    same_instance = False
    for kind in sorted(INSTANCE_KINDS):
        if not (_listed(before, kind) and _listed(now, kind)):
            continue
        old, new = _instance_digests(before, kind), _instance_digests(now, kind)
        if old and new:
            if old != new:
                return MachineVerdict(ANOTHER_MACHINE, None, column, "another running instance (another "
                                      + ("VM generation ID" if kind == ComponentKind.VM_GENERATION_ID
                                         else "container ID") + ")")
            same_instance = True
    if same_instance:
        return MachineVerdict(SAME_MACHINE, None, column, "the same running instance")
    tally = _tally(before, now)
    weights = MATCH_WEIGHTS[column]
    score = sum(matched * weights[kind][0] - left * weights[kind][1] for kind, (matched, left) in tally.items())
    if score < 0:
        return MachineVerdict(ANOTHER_MACHINE, score, column, f"score {score}, below 0")
    if score < threshold:
        return MachineVerdict(ASK_FOR_PROOF, score, column, f"score {score}, below the threshold {threshold}")
    if not column.endswith("/host"):
        # Virtual hardware and a container's facts are the image's and the
        # host's: every copy has them, so they cannot prove this copy.
        return MachineVerdict(ASK_FOR_PROOF, score, column, f"score {score}, but on virtual hardware only an "
                              "instance component or the anchor proves the same machine")
    if not any(tally[kind][0] for kind in _UNIT_KINDS):
        # Nothing of the unit itself matched: the name, the machine-id and
        # the model are what every copy of a golden image on identical
        # hardware shares.
        return MachineVerdict(ASK_FOR_PROOF, score, column, f"score {score}, but no disk or adapter matched: "
                              "a golden image on identical hardware looks the same")
    return MachineVerdict(SAME_MACHINE, score, column, f"score {score}, at least the threshold {threshold}")
