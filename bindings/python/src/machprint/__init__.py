"""machprint: a stable, keyed 16-byte identifier of the machine.

Client side::

    import machprint
    me = machprint.get_hwid()      # Identity(id, status, indicator, virtual_machine)
    send(me.id, me.status)

Server side: :func:`unmask` reads the virtual-machine indicator from an
identifier and its masked status pair (only it needs the build's mask
positions); :func:`compare_snapshots`, :func:`same_machine` and
:func:`weigh_same_machine` read two ``machprint explain --save`` snapshots of
a client.
"""
from ._build_config import MASK_POSITIONS, VERSION
from .errors import MachprintError, SnapshotError
from .mask import unmask
from .matching import (ANOTHER_MACHINE, ASK_FOR_PROOF, DEFAULT_THRESHOLD, SAME_MACHINE, MachineVerdict,
                       weigh_same_machine)
from .native import LIBRARY_ENVIRONMENT_VARIABLE, Identity, find_library, get_hwid
from .snapshots import (INSTANCE_KINDS, STABLE_KINDS, Change, Component, ComponentKind, Environment, Snapshot,
                        SnapshotComparison, compare_snapshots, load_snapshot, parse_snapshot, same_machine)

__version__ = VERSION

__all__ = [
    "ANOTHER_MACHINE", "ASK_FOR_PROOF", "DEFAULT_THRESHOLD", "MachineVerdict", "SAME_MACHINE", "weigh_same_machine",
    "Change", "Component", "ComponentKind", "Environment", "INSTANCE_KINDS", "Identity", "LIBRARY_ENVIRONMENT_VARIABLE",
    "MASK_POSITIONS", "MachprintError", "STABLE_KINDS", "Snapshot", "SnapshotComparison", "SnapshotError", "compare_snapshots",
    "find_library", "get_hwid", "load_snapshot", "parse_snapshot", "same_machine", "unmask",
]
