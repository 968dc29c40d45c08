"""Reading and comparing the snapshots of ``machprint explain --save``.

A snapshot (JSON, format 1) lists the components of a machine's record with
keyed digests of their bytes, never the facts themselves. A server that kept
a snapshot from a client's earlier run can tell which components changed
(:func:`compare_snapshots`) and decide tolerantly whether a changed
identifier still belongs to the same machine (:func:`same_machine`). The
comparison also tells a clone from the machine it was copied from: the
instance components (the VM generation ID, the container ID) are outside the
identifier, and differ between two running copies of one image.
"""
import json
import os
import re
import stat
from collections import defaultdict, deque
from dataclasses import dataclass
from enum import IntEnum
from typing import Any, Collection, FrozenSet, List, Mapping, Optional, Tuple, Union

from .errors import SnapshotError

#: The snapshot format this package reads.
SNAPSHOT_FORMAT = 1
#: The largest snapshot file or text read (1 MiB); a snapshot is a few kilobytes.
MAX_SNAPSHOT_BYTES = 1 << 20
_MAX_NESTING = 16  # arrays and objects inside one another; a snapshot has 4 levels
_MAX_NUMBER_DIGITS = 15  # whole numbers below 10**15: exact in every reader
_HEX32 = re.compile(r"[0-9a-fA-F]{32}\Z")
# The text outside strings, token by token: strings (their end quote may be
# missing), brackets, numbers and zero bytes.
_TOKENS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?|[\[{]|[\]}]|[-0-9][-+.eE0-9]*|\x00', re.S)
_PLAIN_NUMBER = re.compile(r"(?:0|[1-9][0-9]{0,%d})\Z" % (_MAX_NUMBER_DIGITS - 1))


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
    #: The TPM endorsement key (the anchor digest). Not part of the record,
    #: so not of the identifier; listed where the tool reads the TPM.
    TPM_ENDORSEMENT_KEY = 11
    #: The VM generation ID (Windows): changes when a virtual machine is
    #: cloned or restored from a snapshot. Outside the identifier.
    VM_GENERATION_ID = 12
    #: The container ID (Linux), where one is found. Outside the identifier.
    CONTAINER_ID = 13


#: The instance kinds: they tell running copies of one image apart.
INSTANCE_KINDS: FrozenSet[ComponentKind] = frozenset({ComponentKind.VM_GENERATION_ID, ComponentKind.CONTAINER_ID})

# Kinds outside the identifier: compared only when both snapshots list them
# (a snapshot from before they were recorded, or from another system, has no
# entry).
_OUTSIDE_IDENTIFIER = {ComponentKind.TPM_ENDORSEMENT_KEY} | INSTANCE_KINDS

# Kinds of which a record holds several (matched by digest, not position).
_MULTI_KINDS = {ComponentKind.DISK, ComponentKind.DISK_SIZE, ComponentKind.ADAPTER}

# How many components of a kind a record can hold, from its field sizes: each
# disk takes at least its 5-byte marker "@DIS\n" of the 8192-byte text field,
# the adapter table has 32 slots, and every other kind is there once.
_TEXT_FIELD_SIZE = 8192
_DISK_MARKER_SIZE = len("@DIS\n")
_ADAPTER_SLOTS = 32
_INDEX_LIMITS = {
    ComponentKind.DISK: _TEXT_FIELD_SIZE // _DISK_MARKER_SIZE,
    ComponentKind.DISK_SIZE: _TEXT_FIELD_SIZE // _DISK_MARKER_SIZE,
    ComponentKind.ADAPTER: _ADAPTER_SLOTS,
}

_SINGLE_NAMES = {
    ComponentKind.FIRMWARE: "firmware",
    ComponentKind.MEMORY: "memory",
    ComponentKind.PROCESSOR_COUNT: "processor count",
    ComponentKind.PROCESSOR_IDENTIFICATION: "processor identification",
    ComponentKind.COMPUTER_NAME: "computer name",
    ComponentKind.MACHINE_SID: "machine SID",
    ComponentKind.VIRTUAL_MACHINE_INDICATOR: "virtual-machine indicator",
    ComponentKind.TPM_ENDORSEMENT_KEY: "TPM endorsement key",
    ComponentKind.VM_GENERATION_ID: "VM generation ID",
    ComponentKind.CONTAINER_ID: "container ID",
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
class Environment:
    """What the tool made of the environment the snapshot was taken in.

    ``verdict`` is "host", "virtual machine" or "container" (None when the
    snapshot gives none); ``evidence`` the items that gave it, ``also_seen``
    items present that did not decide it; ``machine_id`` the state of
    /etc/machine-id ("missing", "empty", "uninitialized", "value" or "not
    read"). A verdict is a judgement from evidence, not a proof: see the
    server guide."""

    verdict: Optional[str] = None
    evidence: Tuple[str, ...] = ()
    also_seen: Tuple[str, ...] = ()
    machine_id: Optional[str] = None


@dataclass(frozen=True)
class Snapshot:
    """A parsed snapshot.

    ``environment`` and ``identifier_rests_on`` are None when the snapshot
    does not have them (a tool from before they were reported).
    ``identifier_rests_on`` names the components the identifier really rests
    on: in the identifier, present, and not cleared on a virtual machine."""

    key_fingerprint: str
    identifier: str
    components: Tuple[Component, ...]
    warnings: Tuple[str, ...] = ()
    environment: Optional[Environment] = None
    identifier_rests_on: Optional[Tuple[str, ...]] = None
    #: The system the tool ran on ("linux" or "windows"); None when the
    #: snapshot does not say (a tool from before it was written) or says it
    #: with another type.
    platform: Optional[str] = None

    @property
    def instance_components(self) -> Tuple[Component, ...]:
        """The VM generation ID and container ID entries the snapshot lists."""
        return tuple(c for c in self.components if c.kind in INSTANCE_KINDS)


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
    #: The identifiers are equal and so is every instance component that
    #: both snapshots list (presence and digest). False for two running
    #: copies of one image: a clone.
    same_instance: bool = False

    @property
    def identifier_changed(self) -> bool:
        return self.identifier_before != self.identifier_now

    @property
    def same_identifier(self) -> bool:
        return self.identifier_before == self.identifier_now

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
            or not isinstance(present, bool)):
        raise SnapshotError("snapshot is damaged (bad component entry)")
    if not 0 <= index < _INDEX_LIMITS.get(ComponentKind(kind), 1):
        raise SnapshotError("snapshot is damaged (bad component entry)")
    kind = ComponentKind(kind)
    digest = None
    if present:
        digest = _digest(item.get("digest"), "digest of " + _component_name(kind, index, True))
    warnings = item.get("warnings", [])
    return Component(kind, index, digest, tuple(w for w in warnings if isinstance(w, str))
                     if isinstance(warnings, list) else ())


def _strings(value: Any) -> Tuple[str, ...]:
    """The strings of a list; nothing for anything else (new members are
    read leniently, as the tool reads them: they never refuse a snapshot)."""
    return tuple(v for v in value if isinstance(v, str)) if isinstance(value, list) else ()


def _environment(value: Any) -> Optional[Environment]:
    if not isinstance(value, Mapping):
        return None
    verdict, machine_id = value.get("verdict"), value.get("machine_id")
    return Environment(verdict if isinstance(verdict, str) else None, _strings(value.get("evidence")),
                       _strings(value.get("also_seen")), machine_id if isinstance(machine_id, str) else None)


def _not_a_snapshot(reason: str) -> SnapshotError:
    return SnapshotError(f"not a machprint snapshot ({reason})")


def _check_text(text: str) -> None:
    """The rules of the text before it is parsed (as the tool's reader): no
    zero byte, nesting at most 16 deep, every number a whole number of at
    most 15 plain digits (no sign, fraction or exponent)."""
    depth = 0
    for token in _TOKENS.finditer(text):
        first = token.group()[0]
        if first == '"':
            continue
        if first == "\x00":
            raise _not_a_snapshot("not valid JSON: a zero byte")
        if first in "[{":
            depth += 1
            if depth > _MAX_NESTING:
                raise _not_a_snapshot(f"arrays and objects nested more than {_MAX_NESTING} deep")
        elif first in "]}":
            depth = max(depth - 1, 0)
        elif not _PLAIN_NUMBER.match(token.group()):
            raise _not_a_snapshot(f"a number that is not a whole number of at most {_MAX_NUMBER_DIGITS} plain digits")


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _check_strings(value: Any) -> None:
    """Refuses strings that are not Unicode text: lone surrogates, which JSON
    escapes such as \\ud800 can spell. Nesting is at most 16 here."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise _not_a_snapshot("not UTF-8: an unpaired surrogate") from None
    elif isinstance(value, list):
        for item in value:
            _check_strings(item)
    elif isinstance(value, dict):
        for name, item in value.items():
            _check_strings(name)
            _check_strings(item)


def _parse_text(data: Union[str, bytes]) -> Any:
    """The JSON of a snapshot's text or bytes, by the rules every reader of
    snapshots follows: at most 1 MiB of UTF-8 without a byte order mark, one
    JSON value and nothing after it, and :func:`_check_text`."""
    if isinstance(data, str):
        try:
            size = len(data.encode("utf-8"))
        except UnicodeEncodeError:
            raise _not_a_snapshot("not UTF-8: an unpaired surrogate") from None
        text = data
    else:
        size = len(data)
        if data.startswith(b"\xef\xbb\xbf"):
            raise _not_a_snapshot("starts with a byte order mark")
        if size > MAX_SNAPSHOT_BYTES:
            raise _not_a_snapshot("larger than 1 MiB")
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            raise _not_a_snapshot("not UTF-8") from None
    if size > MAX_SNAPSHOT_BYTES:
        raise _not_a_snapshot("larger than 1 MiB")
    if text.startswith("\ufeff"):
        raise _not_a_snapshot("starts with a byte order mark")
    _check_text(text)
    try:
        doc = json.loads(text, parse_constant=_refuse_constant)
    except (ValueError, RecursionError):
        raise _not_a_snapshot("not valid JSON") from None
    _check_strings(doc)
    return doc


def parse_snapshot(snapshot: SnapshotLike) -> Snapshot:
    """Reads a snapshot from its JSON text (str or UTF-8 bytes) or its parsed
    JSON object.

    Raises :class:`SnapshotError` when it is not a snapshot of format 1 or is
    damaged, by the rules of the snapshot format (README: at most 1 MiB of
    UTF-8, nesting at most 16 deep, whole numbers in plain digits, component
    indices a record can have)."""
    if isinstance(snapshot, Snapshot):
        return snapshot
    doc: Any = snapshot
    if isinstance(snapshot, (str, bytes, bytearray, memoryview)):
        doc = _parse_text(snapshot if isinstance(snapshot, str) else bytes(snapshot))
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
    rests_on = doc.get("identifier_rests_on")
    platform = doc.get("platform")
    return Snapshot(fingerprint, identifier, tuple(_component(c) for c in components),
                    _strings(doc.get("warnings", [])), _environment(doc.get("environment")),
                    _strings(rests_on) if isinstance(rests_on, list) else None,
                    platform if isinstance(platform, str) else None)


def _read_file(path: Union[str, "os.PathLike[str]"]) -> bytes:
    # Opened without waiting (a FIFO would block an ordinary open), then
    # judged by what was opened: only a regular file of at most 1 MiB is read.
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0)
    flags |= getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except OSError as error:
        raise SnapshotError(f"cannot read the snapshot: {error.strerror or error}") from error
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise SnapshotError("cannot read the snapshot: Is a directory")
        if not stat.S_ISREG(info.st_mode):
            raise SnapshotError("cannot read the snapshot: not a regular file")
        if info.st_size > MAX_SNAPSHOT_BYTES:
            raise _not_a_snapshot("larger than 1 MiB")
        chunks = []
        size = 0
        while True:  # counted while reading too: files in /proc report size 0
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            size += len(chunk)
            if size > MAX_SNAPSHOT_BYTES:
                raise _not_a_snapshot("larger than 1 MiB")
            chunks.append(chunk)
        return b"".join(chunks)
    except OSError as error:
        raise SnapshotError(f"cannot read the snapshot: {error.strerror or error}") from error
    finally:
        os.close(fd)


def load_snapshot(path: Union[str, "os.PathLike[str]"]) -> Snapshot:
    """Reads a snapshot file written by ``machprint explain --save``.

    Only a regular file is read (a FIFO or a device is refused at once, not
    waited on), and only up to 1 MiB. Raises :class:`SnapshotError` when the
    file cannot be read (the reason is the system's) or is not a snapshot."""
    return parse_snapshot(_read_file(path))


def _comparable(a: SnapshotLike, b: SnapshotLike) -> Tuple[Snapshot, Snapshot]:
    before, now = parse_snapshot(a), parse_snapshot(b)
    if before.key_fingerprint != now.key_fingerprint:
        raise SnapshotError("the snapshots were made by builds with different digest keys; their "
                            "identifiers and digests cannot be compared")
    return before, now


def _present(snapshot: Snapshot, kind: ComponentKind) -> List[Component]:
    return [c for c in snapshot.components if c.kind == kind and c.present]  # kinds are few: linear


def _listed(snapshot: Snapshot, kind: ComponentKind) -> bool:
    return any(c.kind == kind for c in snapshot.components)


def _pair_by_digest(old: List[Component], now: List[Component]) -> int:
    """Removes the components with equal digests from both lists, one to one,
    whatever their positions (each old one takes the first new one with its
    digest); returns how many pairs there were. Linear in the lengths."""
    unmatched = defaultdict(deque)
    for position, component in enumerate(now):
        unmatched[component.digest].append(position)
    taken = set()
    old_left = []
    for component in old:
        waiting = unmatched.get(component.digest)
        if waiting:
            taken.add(waiting.popleft())
        else:
            old_left.append(component)
    pairs = len(old) - len(old_left)
    old[:] = old_left
    now[:] = [c for position, c in enumerate(now) if position not in taken]
    return pairs


def compare_snapshots(a: SnapshotLike, b: SnapshotLike) -> SnapshotComparison:
    """What changed from snapshot ``a`` (older) to snapshot ``b`` (newer), as
    ``machprint explain --against`` reports it.

    Single components are compared by kind. Disks, disk sizes and adapters are
    matched by digest first, so a reordering is no change; the rest are paired
    in order as "changed" (a replaced part), and what is left over is "added"
    or "removed". The TPM endorsement key, the VM generation ID and the
    container ID, outside the identifier, are compared only when both
    snapshots list them. ``same_identifier`` and ``same_instance`` tell a
    clone (same identifier, another instance) from the same running machine.
    Raises :class:`SnapshotError` when either snapshot cannot be read or the
    two were made by builds with different keys.
    """
    before, now = _comparable(a, b)
    changes: List[Change] = []
    kinds = sorted({c.kind for c in before.components} | {c.kind for c in now.components})
    for kind in kinds:
        if kind in _OUTSIDE_IDENTIFIER and not (_listed(before, kind) and _listed(now, kind)):
            continue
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
    return SnapshotComparison(before.identifier, now.identifier, tuple(changes),
                              _same_instance(before, now))


def _same_instance(before: Snapshot, now: Snapshot) -> bool:
    """Same identifier, and every instance kind listed by both has the same
    presence and digest; a kind listed by one side only says nothing."""
    if before.identifier != now.identifier:
        return False
    for kind in INSTANCE_KINDS:
        if _listed(before, kind) and _listed(now, kind):
            if [c.digest for c in before.components if c.kind == kind] != \
                    [c.digest for c in now.components if c.kind == kind]:
                return False
    return True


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
