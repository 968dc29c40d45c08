"""Reading and comparing the snapshots of ``machprint explain --save``.

A snapshot (JSON, format 1) lists the components of a machine's record with
keyed digests of their bytes, never the facts themselves. A server that kept
a snapshot from a client's earlier run can tell which components changed
(:func:`compare_snapshots`) and decide tolerantly whether a changed
identifier still belongs to the same machine (:func:`same_machine`).
"""
import json
import os
import re
from dataclasses import dataclass
from enum import IntEnum
from typing import Any, Collection, FrozenSet, List, Mapping, Optional, Tuple, Union

from .errors import SnapshotError

#: The snapshot format this package reads.
SNAPSHOT_FORMAT = 1
_MAX_INDEX = 1024  # more disks or adapters than any record holds
_HEX32 = re.compile(r"[0-9a-fA-F]{32}\Z")


class ComponentKind(IntEnum):
    """The kinds of record components, numbered as in the snapshot."""

    FIRMWARE = 1
    DISK = 2
    DISK_SIZE = 3
    MEMORY = 4
    PROCESSOR_COUNT = 5
    PROCESSOR_IDENTIFICATION = 6
    ADAPTER = 7
    COMPUTER_NAME = 8
    MACHINE_SID = 9
    VIRTUAL_MACHINE_INDICATOR = 10


# Kinds of which a record holds several (matched by digest, not position).
_MULTI_KINDS = {ComponentKind.DISK, ComponentKind.DISK_SIZE, ComponentKind.ADAPTER}

_SINGLE_NAMES = {
    ComponentKind.FIRMWARE: "firmware",
    ComponentKind.MEMORY: "memory",
    ComponentKind.PROCESSOR_COUNT: "processor count",
    ComponentKind.PROCESSOR_IDENTIFICATION: "processor identification",
    ComponentKind.COMPUTER_NAME: "computer name",
    ComponentKind.MACHINE_SID: "machine SID",
    ComponentKind.VIRTUAL_MACHINE_INDICATOR: "virtual-machine indicator",
}

#: The components that :func:`same_machine` counts by default: those bound to
#: the hardware or the installation that rarely change and tell machines
#: apart (firmware with its serial number, each disk's model and serial
#: number, each network adapter's address, the machine SID).
#: Memory, processor facts and disk sizes are shared by many machines; the
#: computer name is the user's to change.
STABLE_KINDS: FrozenSet[ComponentKind] = frozenset({
    ComponentKind.FIRMWARE, ComponentKind.DISK, ComponentKind.ADAPTER,
    ComponentKind.MACHINE_SID})


@dataclass(frozen=True)
class Component:
    """One component: its kind, which disk or adapter (from 0), and its
    digest (32 hex digits), or None when the fact is absent."""

    kind: ComponentKind
    index: int
    digest: Optional[str]
    warnings: Tuple[str, ...] = ()

    @property
    def present(self) -> bool:
        return self.digest is not None

    @property
    def name(self) -> str:
        """"firmware", "disk 1", "disk 1 size", "adapter 2", ... as the tool names it."""
        return _component_name(self.kind, self.index, self.present)


def _component_name(kind: ComponentKind, index: int, present: bool) -> str:
    n = index + 1
    if kind == ComponentKind.DISK:
        return f"disk {n}"
    if kind == ComponentKind.DISK_SIZE:
        return f"disk {n} size"
    if kind == ComponentKind.ADAPTER:
        return f"adapter {n}" if present else "adapters"
    return _SINGLE_NAMES[kind]


@dataclass(frozen=True)
class Snapshot:
    """A parsed snapshot."""

    key_fingerprint: str
    identifier: str
    components: Tuple[Component, ...]
    warnings: Tuple[str, ...] = ()


@dataclass(frozen=True)
class Change:
    """One difference: the component's name (in the newer snapshot, the older
    one for a removed component) and "changed", "added" or "removed"."""

    component: str
    change: str


@dataclass(frozen=True)
class SnapshotComparison:
    """What differs between an older and a newer snapshot."""

    identifier_before: str
    identifier_now: str
    changes: Tuple[Change, ...]

    @property
    def identifier_changed(self) -> bool:
        return self.identifier_before != self.identifier_now

    def _named(self, change: str) -> List[str]:
        return [c.component for c in self.changes if c.change == change]

    @property
    def changed(self) -> List[str]:
        """Components present in both whose digest differs (a replaced part)."""
        return self._named("changed")

    @property
    def added(self) -> List[str]:
        return self._named("added")

    @property
    def removed(self) -> List[str]:
        return self._named("removed")


SnapshotLike = Union[Snapshot, Mapping[str, Any], str, bytes]


def _digest(value: Any, what: str) -> str:
    if not isinstance(value, str) or not _HEX32.match(value):
        raise SnapshotError(f"snapshot is damaged (bad {what})")
    return value.lower()


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _component(item: Any) -> Component:
    if not isinstance(item, Mapping):
        raise SnapshotError("snapshot is damaged (bad component entry)")
    kind, index, present = item.get("kind"), item.get("index"), item.get("present")
    if (not _is_int(kind) or not 1 <= kind <= max(ComponentKind) or not _is_int(index)
            or not 0 <= index <= _MAX_INDEX or not isinstance(present, bool)):
        raise SnapshotError("snapshot is damaged (bad component entry)")
    kind = ComponentKind(kind)
    digest = None
    if present:
        digest = _digest(item.get("digest"), "digest of " + _component_name(kind, index, True))
    warnings = item.get("warnings", [])
    return Component(kind, index, digest, tuple(w for w in warnings if isinstance(w, str))
                     if isinstance(warnings, list) else ())


def parse_snapshot(snapshot: SnapshotLike) -> Snapshot:
    """Reads a snapshot from its JSON text or its parsed JSON object.

    Raises :class:`SnapshotError` when it is not a snapshot of format 1 or is
    damaged."""
    if isinstance(snapshot, Snapshot):
        return snapshot
    doc: Any = snapshot
    if isinstance(snapshot, (str, bytes)):
        try:
            doc = json.loads(snapshot)
        except ValueError:
            raise SnapshotError("not a machprint snapshot (not JSON)") from None
    if not isinstance(doc, Mapping):
        raise SnapshotError("not a machprint snapshot (not a JSON object)")
    if not _is_int(doc.get("format")):
        raise SnapshotError("not a machprint snapshot (no format version)")
    if doc["format"] != SNAPSHOT_FORMAT:
        raise SnapshotError(f"snapshot format {doc['format']} is not supported (this package reads format "
                            f"{SNAPSHOT_FORMAT})")
    fingerprint = _digest(doc.get("key_fingerprint"), "key_fingerprint")
    identifier = _digest(doc.get("identifier"), "identifier")
    components = doc.get("components")
    if not isinstance(components, list):
        raise SnapshotError("snapshot is damaged (no component list)")
    warnings = doc.get("warnings", [])
    return Snapshot(fingerprint, identifier, tuple(_component(c) for c in components),
                    tuple(w for w in warnings if isinstance(w, str)) if isinstance(warnings, list) else ())


def load_snapshot(path: Union[str, "os.PathLike[str]"]) -> Snapshot:
    """Reads a snapshot file written by ``machprint explain --save``."""
    with open(path, "rb") as file:
        return parse_snapshot(file.read())


def _comparable(a: SnapshotLike, b: SnapshotLike) -> Tuple[Snapshot, Snapshot]:
    before, now = parse_snapshot(a), parse_snapshot(b)
    if before.key_fingerprint != now.key_fingerprint:
        raise SnapshotError("the snapshots were made by builds with different digest keys; their "
                            "identifiers and digests cannot be compared")
    return before, now


def _present(snapshot: Snapshot, kind: ComponentKind) -> List[Component]:
    return [c for c in snapshot.components if c.kind == kind and c.present]


def _pair_by_digest(old: List[Component], now: List[Component]) -> int:
    """Removes the components with equal digests from both lists, one to one,
    whatever their positions; returns how many pairs there were."""
    pairs = 0
    for component in list(old):
        match = next((c for c in now if c.digest == component.digest), None)
        if match is not None:
            now.remove(match)
            old.remove(component)
            pairs += 1
    return pairs


def compare_snapshots(a: SnapshotLike, b: SnapshotLike) -> SnapshotComparison:
    """What changed from snapshot ``a`` (older) to snapshot ``b`` (newer), as
    ``machprint explain --against`` reports it.

    Single components are compared by kind. Disks, disk sizes and adapters are
    matched by digest first, so a reordering is no change; the rest are paired
    in order as "changed" (a replaced part), and what is left over is "added"
    or "removed". Raises :class:`SnapshotError` when either snapshot cannot be
    read or the two were made by builds with different keys.
    """
    before, now = _comparable(a, b)
    changes: List[Change] = []
    kinds = sorted({c.kind for c in before.components} | {c.kind for c in now.components})
    for kind in kinds:
        old, new = _present(before, kind), _present(now, kind)
        if kind not in _MULTI_KINDS:
            if not old and new:
                changes.append(Change(new[0].name, "added"))
            elif old and not new:
                changes.append(Change(old[0].name, "removed"))
            elif old and old[0].digest != new[0].digest:
                changes.append(Change(new[0].name, "changed"))
            continue
        _pair_by_digest(old, new)
        paired = min(len(old), len(new))
        changes += [Change(c.name, "changed") for c in new[:paired]]
        changes += [Change(c.name, "added") for c in new[paired:]]
        changes += [Change(c.name, "removed") for c in old[paired:]]
    return SnapshotComparison(before.identifier, now.identifier, tuple(changes))


def same_machine(a: SnapshotLike, b: SnapshotLike, *, min_matching: int = 2,
                 stable_kinds: Collection[ComponentKind] = STABLE_KINDS) -> bool:
    """Whether two snapshots are likely of the same machine, tolerating the
    replacement of a part.

    The policy: True when the identifiers are equal. Otherwise the stable
    components (``stable_kinds``, by default :data:`STABLE_KINDS`) that are
    present in each snapshot are matched by kind and digest, one to one; the
    snapshots are of the same machine when at least ``min_matching`` of them
    match and the matches are more than half of the stable components of the
    snapshot that has more. So one replaced disk or adapter, or a reinstalled
    system, keeps the machine; a new main board (firmware and on-board
    adapters) or a copied system image on other hardware does not. A machine
    with few stable components (virtual machines report no disk serials and
    clear the adapters) is only recognised by its identifier.

    Raises :class:`SnapshotError` as :func:`compare_snapshots` does, and
    ValueError when ``min_matching`` is below 1.
    """
    if min_matching < 1:
        raise ValueError("min_matching must be at least 1")
    before, now = _comparable(a, b)
    if before.identifier == now.identifier:
        return True
    matching = total_before = total_now = 0
    for kind in set(stable_kinds):
        old, new = _present(before, kind), _present(now, kind)
        total_before += len(old)
        total_now += len(new)
        matching += _pair_by_digest(old, new)
    return matching >= min_matching and 2 * matching > max(total_before, total_now)
