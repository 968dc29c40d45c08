"""Seeded fleets of generated machines and the later snapshots of each.

The machines are made from the recorded facts of tests/compat/cases (Windows
and Linux hosts, Linux cloud VMs, a Windows VM on KVM) and the container
fixture trees under tests/fixtures: each template becomes machine models,
each model a fleet of units that differ only where real units differ (disk
serials in sequence, network addresses in sequence under one vendor prefix,
host names in sequence, a machine-id or SID of their own). On top of those:

- golden images: units of one model installed from an image whose
  machine-id (Linux) or SID (Windows, no Sysprep) was not reset, often with
  the image's host name too;
- VM clones: virtual machines copied from one template, identical in every
  fact (Windows VMs get a VM generation ID each);
- container replicas: containers of one image on one host, sharing the
  host's firmware, disks, memory and processors, each with its container ID
  (and, unless the service names it, its own host name: Docker gives each
  container the start of its ID).

Later snapshots of a machine follow the named changes of SINGLE_CHANGES,
alone or two at once (DOUBLE_CHANGES). Every draw comes from one
random.Random(seed): the same seed gives the same fleet.

Run as a script: ``fleet.py --fit`` prints the weights learnt from the
training seeds (the table in bindings/python/src/machprint/matching.py).
"""
import hashlib
import hmac
import itertools
import json
import math
import random
import sys
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

REPOSITORY = Path(__file__).resolve().parents[2]
KEY_FINGERPRINT = "3c" * 16

#: The seeds the weights and the default threshold were learnt on. The bench
#: measures with others.
TRAINING_SEEDS = (1, 2, 3)

SINGLE_CHANGES = ("adapter added", "adapter removed", "USB dock", "disk swapped", "disk added", "memory upgraded",
                  "firmware updated", "host renamed", "OS reinstalled")
DOUBLE_CHANGES = tuple(itertools.combinations(SINGLE_CHANGES, 2))

# The categories of pairs of distinct machines, hardest first: a pair takes
# the first that holds.
VM_CLONES = "VM clones"
CONTAINER_REPLICAS = "container replicas"
GOLDEN_IMAGES = "golden images (no machine-id reset or Sysprep)"
IDENTICAL_MODEL = "identical-model fleets"
OTHER_MACHINES = "other machines"
PAIR_CATEGORIES = (VM_CLONES, CONTAINER_REPLICAS, GOLDEN_IMAGES, IDENTICAL_MODEL, OTHER_MACHINES)

# The tool's component digests are OCB tags under the key built into the
# native library, which no Python code holds. The rules compare digests only
# for equality, so any keyed function that gives equal values equal digests
# and different values different ones measures them the same: an HMAC under
# a key of the generator's own, of the kind and the fact's text.
_DIGEST_KEY = b"machprint fleet generator"


def digest(kind: int, value: str) -> str:
    return hmac.new(_DIGEST_KEY, bytes([kind]) + value.encode("utf-8"), hashlib.sha256).hexdigest()[:32]


@dataclass
class Machine:
    """One machine's facts, as the record holds them."""

    platform: str  # "linux" or "windows"
    environment: str  # "host", "virtual machine" or "container"
    firmware: Optional[str]
    disks: List[Tuple[str, str]]  # (model and serial text, size text)
    memory: Optional[int]  # MiB
    processors: int
    cpuid: str
    adapters: List[str]  # addresses the filters keep
    name: Optional[str]
    sid: Optional[str]
    vm_generation_id: Optional[str] = None  # Windows VMs
    container_id: Optional[str] = None  # Linux containers
    indicator: int = 0
    # Where it comes from: the model, the image, the clone or replica group.
    model: str = ""
    image: str = ""
    group: str = ""

    def copy(self) -> "Machine":
        return replace(self, disks=list(self.disks), adapters=list(self.adapters))


def _snapshot_name(machine: Machine) -> Optional[str]:
    # Linux keeps the host name up to its first dot; a name of more than 15
    # characters does not fit the computer name field and is left out.
    name = machine.name
    if name is None:
        return None
    if machine.platform == "linux":
        name = name.split(".")[0]
    return name if 0 < len(name) <= 15 else None


def snapshot(machine: Machine) -> Dict[str, Any]:
    """The snapshot the tool would write for the machine (format 1, with its
    platform and environment), with generated digests."""
    virtual = machine.indicator != 0
    components: List[Dict[str, Any]] = []
    identifier_facts: List[str] = []

    def add(kind: int, index: int, value: Optional[str], in_identifier: bool = True) -> None:
        present = value is not None
        components.append({"kind": kind, "index": index, "present": present,
                           "digest": digest(kind, value) if present else None, "warnings": []})
        if in_identifier:
            identifier_facts.append(f"{kind}:{index}:{value}")

    add(1, 0, machine.firmware)
    disks = sorted(machine.disks) if machine.platform == "linux" else machine.disks
    if not disks:
        add(2, 0, None)
        add(3, 0, None)
    for index, (text, _) in enumerate(disks):
        add(2, index, text)
    for index, (_, size) in enumerate(disks):
        add(3, index, None if virtual else size)  # left out on a virtual machine
    cleared = virtual  # memory, processors and adapters are cleared on a virtual machine
    add(4, 0, None if cleared or machine.memory is None else str(machine.memory))
    add(5, 0, None if cleared else str(machine.processors))
    add(6, 0, None if cleared else machine.cpuid)
    if cleared or not machine.adapters:
        add(7, 0, None)
    else:
        for index, address in enumerate(machine.adapters):
            add(7, index, address)
    add(8, 0, _snapshot_name(machine))
    add(9, 0, machine.sid)
    add(10, 0, str(machine.indicator))
    if machine.platform == "windows":
        add(12, 0, machine.vm_generation_id, False)
    else:
        add(13, 0, machine.container_id, False)
    identifier = digest(0, "\n".join(identifier_facts))
    machine_id = "not read" if machine.platform == "windows" else ("value" if machine.sid else "missing")
    return {"format": 1, "key_fingerprint": KEY_FINGERPRINT, "identifier": identifier, "platform": machine.platform,
            "components": components, "warnings": [],
            "environment": {"verdict": machine.environment, "evidence": [], "also_seen": [],
                            "machine_id": machine_id}}


# --- Templates: recorded facts -----------------------------------------------


@dataclass(frozen=True)
class Template:
    name: str
    platform: str
    environment: str
    firmware_vendor: Optional[str]
    firmware_name: Optional[str]
    firmware_serial: bool  # the firmware text carries the unit's serial (Windows)
    disks: Tuple[Tuple[str, str, str], ...]  # (model, serial, size)
    memory: int
    processors: int
    cpuid: str
    adapters: Tuple[str, ...]
    host_name: str
    indicator: int


_WINDOWS_HOSTS = ("desktop-two-disks", "laptop-placeholders", "unicode-model", "sid-too-long")
_LINUX_HOSTS = ("linux-laptop", "linux-workstation", "linux-arm64-server", "linux-arm64-rpi4")
_LINUX_VMS = ("linux-cloud-vm", "linux-arm64-vm")
_WINDOWS_VMS = ("vm-kvm",)
_CONTAINER_TREES = ("docker-container", "podman-container")


def _text(value: Any) -> Optional[str]:
    if isinstance(value, dict):
        return (value.get("text") or "")[:40] if "text" in value else None
    return value if isinstance(value, str) else None


def _case_template(name: str, platform: str, environment: str) -> Template:
    facts = json.loads((REPOSITORY / "tests" / "compat" / "cases" / f"{name}.json").read_text())["facts"]
    inventory = facts.get("inventory") or {}
    firmware = (inventory.get("firmware") or [{}])[0]
    host = facts["host"]
    disks = tuple((_text(d.get("Model")) or "", (_text(d.get("SerialNumber")) or "").strip(),
                   _text(d.get("Size")) or "") for d in inventory.get("disks") or [])
    adapters = tuple(a["address"] for a in facts.get("adapters") or []
                     if a.get("type") == 6 and not a["address"].startswith(("00-55-56", "00-50-56")))[:4]
    cpuid = json.dumps(host.get("cpuid"), sort_keys=True)
    return Template(name, platform, environment, _text(firmware.get("Manufacturer")), _text(firmware.get("Name")),
                    platform == "windows" and bool(firmware.get("SerialNumber")), disks,
                    int(host["memory_bytes"]) >> 20, int(host["processors"]), cpuid, adapters,
                    host["computer_name"], int(facts.get("indicator") or 0))


def _tree_text(tree: Path, relative: str) -> Optional[str]:
    path = tree / relative
    return path.read_text().strip() if path.is_file() else None


def _tree_template(name: str) -> Template:
    """A container's host facts from a fixture tree: the firmware, the disks
    and the memory the container sees are the host's."""
    tree = REPOSITORY / "tests" / "fixtures" / name
    memory = int((_tree_text(tree, "proc/meminfo") or "MemTotal: 1048576 kB").split()[1]) >> 10
    disks = tuple((f"virtio {d.name}", "", (_tree_text(d, "size") or "0"))
                  for d in sorted((tree / "sys/block").iterdir()))
    return Template(name, "linux", "container", _tree_text(tree, "sys/class/dmi/id/bios_vendor"),
                    _tree_text(tree, "sys/class/dmi/id/bios_version"), False, disks, memory, 2, name, (),
                    _tree_text(tree, "proc/sys/kernel/hostname") or "app", 2)


def templates() -> Dict[str, List[Template]]:
    return {
        "linux/host": [_case_template(n, "linux", "host") for n in _LINUX_HOSTS],
        "windows/host": [_case_template(n, "windows", "host") for n in _WINDOWS_HOSTS],
        "linux/virtual machine": [_case_template(n, "linux", "virtual machine") for n in _LINUX_VMS],
        "windows/virtual machine": [_case_template(n, "windows", "virtual machine") for n in _WINDOWS_VMS],
        "linux/container": [_tree_template(n) for n in _CONTAINER_TREES],
    }


# --- Fleets ------------------------------------------------------------------


class FleetGenerator:
    """Makes machines and their later snapshots from one seed."""

    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        self.templates = templates()
        self._models = 0

    def _hex(self, digits: int) -> str:
        return "".join(self.rng.choice("0123456789abcdef") for _ in range(digits))

    def _mac(self, prefix: str, number: int) -> str:
        return prefix + "-" + "-".join(f"{(number >> shift) & 0xFF:02x}" for shift in (16, 8, 0))

    def _sid(self, platform: str) -> str:
        if platform == "windows":
            return "S-1-5-21-" + "-".join(str(self.rng.randrange(1 << 32)) for _ in range(3))
        return self._hex(32)

    def _windows_name(self) -> str:
        return "DESKTOP-" + "".join(self.rng.choice("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789") for _ in range(7))

    def model(self, column: str) -> Dict[str, Any]:
        """A machine model from one of the column's templates: its firmware
        version, memory and disk sizes varied, its serials and addresses
        starting at a point of their own."""
        template = self.rng.choice(self.templates[column])
        self._models += 1
        version = template.firmware_name
        if version is not None and self.rng.random() < 0.7:
            version = f"{version} r{self.rng.randrange(1, 40)}"
        return {"id": f"{template.name}#{self._models}", "template": template, "firmware_name": version,
                "memory": template.memory * self.rng.choice((1, 1, 2, 4)),
                "serial_base": self.rng.randrange(10 ** 6, 10 ** 7), "serial_prefix": self._hex(4).upper(),
                "oui": "-".join(self._hex(2) for _ in range(3)), "mac_base": self.rng.randrange(1 << 20),
                "name_prefix": self.rng.choice(("ws", "pc", "node", "lab", "pos", "kiosk", "srv")) + self._hex(2),
                "units": 0}

    def unit(self, model: Dict[str, Any]) -> Machine:
        """The next unit of a model: serials and addresses in sequence."""
        t: Template = model["template"]
        number = model["units"]
        model["units"] += 1
        serial = f"{model['serial_prefix']}{model['serial_base'] + number:07d}"
        firmware = None
        if t.firmware_vendor is not None or model["firmware_name"] is not None:
            firmware = f"{t.firmware_vendor}|{model['firmware_name']}"
            if t.firmware_serial:
                firmware += f"|{serial}"
        disks = []
        for index, (disk_model, disk_serial, size) in enumerate(t.disks):
            if t.environment == "virtual machine" and t.platform == "windows":
                text = f"{disk_model}|{disk_serial}"  # a virtual disk: the same serial on every VM
            elif t.environment == "virtual machine":
                text = f"{disk_model}|vol{self._hex(17)}"  # a cloud volume: an ID of its own
            else:
                text = f"{disk_model}|{serial}{index}"
            disks.append((text, size))
        adapters = [self._mac(model["oui"], (model["mac_base"] + number * 4 + i) & 0xFFFFFF)
                    for i in range(len(t.adapters))]
        if t.platform == "windows" and t.environment == "host":
            name = self._windows_name() if self.rng.random() < 0.5 else f"{model['name_prefix']}-{number:04d}".upper()
        elif t.environment == "virtual machine" and t.platform == "linux":
            name = f"ip-10-{self.rng.randrange(256)}-{self.rng.randrange(256)}-{self.rng.randrange(256)}"
        else:
            name = f"{model['name_prefix']}-{number:04d}"
        return Machine(t.platform, t.environment, firmware, disks, model["memory"], t.processors, t.cpuid, adapters,
                       name, self._sid(t.platform),
                       vm_generation_id=self._hex(32) if (t.platform, t.environment) == ("windows", "virtual machine")
                       else None, indicator=t.indicator, model=model["id"], group=f"unit:{model['id']}:{number}")

    def identical_model_fleet(self, column: str, size: int, golden_share: float = 0.3) -> List[Machine]:
        """`size` units of one model; a share of them installed from golden
        images that kept their machine-id or SID (and often the host name)."""
        model = self.model(column)
        machines = [self.unit(model) for _ in range(size)]
        position = 0
        while position < size:
            if self.rng.random() < golden_share:
                count = min(size - position, self.rng.randrange(2, 40))
                image = f"image:{model['id']}:{position}"
                sid, name = machines[position].sid, machines[position].name
                keep_name = self.rng.random() < 0.5
                for machine in machines[position:position + count]:
                    machine.sid, machine.image = sid, image
                    if keep_name:
                        machine.name = name
                position += count
            else:
                position += self.rng.randrange(1, 20)
        return machines

    def vm_clones(self, column: str, size: int) -> List[Machine]:
        """`size` virtual machines copied from one template VM: every fact
        the same; a Windows VM gets a VM generation ID of its own."""
        original = self.unit(self.model(column))
        group = f"clones:{original.group}"
        clones = []
        for _ in range(size):
            clone = original.copy()
            clone.group = clone.image = group
            if clone.vm_generation_id is not None:
                clone.vm_generation_id = self._hex(32)
            clones.append(clone)
        return clones

    def container_replicas(self, size: int) -> List[Machine]:
        """`size` containers of one image on one host: the host's firmware,
        disks, memory and processors; the image's machine-id, if it has one;
        the service's host name, or each container's own."""
        host = self.unit(self.model("linux/container"))
        group = f"replicas:{host.group}"
        named = self.rng.random() < 0.5
        machine_id = self._hex(32) if self.rng.random() < 0.5 else None
        replicas = []
        for _ in range(size):
            replica = host.copy()
            replica.group = replica.image = group
            replica.container_id = self._hex(64)
            replica.name = host.name if named else replica.container_id[:12]
            replica.sid = machine_id
            replicas.append(replica)
        return replicas

    def fleet(self, machines: int) -> List[Machine]:
        """About `machines` distinct machines: mostly hosts in identical-model
        fleets of 20 to 400 units, with VM clone groups and container
        replicas."""
        fleet: List[Machine] = []
        while len(fleet) < machines:
            draw = self.rng.random()
            if draw < 0.55:
                fleet += self.identical_model_fleet("linux/host", self.rng.randrange(20, 400))
            elif draw < 0.80:
                fleet += self.identical_model_fleet("windows/host", self.rng.randrange(20, 400))
            elif draw < 0.86:
                fleet += self.vm_clones(self.rng.choice(("linux/virtual machine", "windows/virtual machine")),
                                        self.rng.randrange(2, 60))
            elif draw < 0.92:
                column = self.rng.choice(("linux/virtual machine", "windows/virtual machine"))
                model = self.model(column)
                fleet += [self.unit(model) for _ in range(self.rng.randrange(5, 100))]
            else:
                fleet += self.container_replicas(self.rng.randrange(2, 30))
        return fleet

    # --- Later snapshots ----------------------------------------------------

    def later(self, machine: Machine, changes: Sequence[str]) -> Machine:
        """The machine after the named changes (SINGLE_CHANGES)."""
        after = machine.copy()
        for change in changes:
            self._change(after, change)
        return after

    def _new_mac(self) -> str:
        return "-".join(self._hex(2) for _ in range(6))

    def _change(self, m: Machine, change: str) -> None:
        if change == "adapter added":
            m.adapters.append(self._new_mac())
        elif change == "adapter removed":
            # One of several: a machine that checks in keeps a network
            # adapter (its only one replaced is an adapter removed and
            # another added: a double change).
            if len(m.adapters) > 1:
                m.adapters.pop(self.rng.randrange(len(m.adapters)))
        elif change == "USB dock":
            # Linux leaves USB adapters out; Windows lists the dock's
            # Ethernet adapter while it is plugged in.
            if m.platform == "windows":
                m.adapters.append(self._new_mac())
        elif change == "disk swapped":
            if m.disks:
                index = self.rng.randrange(len(m.disks))
                model = self.rng.choice(("Samsung SSD 990 PRO 2TB", "WD_BLACK SN850X 2TB", m.disks[index][0][:20]))
                m.disks[index] = (f"{model}|{self._hex(12).upper()}", self.rng.choice(
                    (m.disks[index][1], "2000398934016")))
        elif change == "disk added":
            m.disks.append((f"ST4000DM004|{self._hex(8).upper()}", "4000784417280"))
        elif change == "memory upgraded":
            m.memory = (m.memory or 4096) * 2
        elif change == "firmware updated":
            if m.firmware is not None:
                m.firmware += f"+u{self.rng.randrange(1000)}"
        elif change == "host renamed":
            m.name = (self._windows_name() if m.platform == "windows" else f"host-{self._hex(6)}")
        elif change == "OS reinstalled":
            m.sid = self._sid(m.platform)
            # Windows setup names the machine anew unless told a name; Linux
            # installers are mostly given the old one.
            if self.rng.random() < (0.7 if m.platform == "windows" else 0.2):
                m.name = self._windows_name() if m.platform == "windows" else f"host-{self._hex(6)}"
        else:
            raise ValueError(f"no such change: {change}")


def column_of(machine: Machine) -> str:
    return f"{machine.platform}/{machine.environment}"


def pair_category(a: Machine, b: Machine) -> str:
    """Which kind of pair of distinct machines a and b are (PAIR_CATEGORIES)."""
    if a.group == b.group and a.group.startswith("clones:"):
        return VM_CLONES
    if a.group == b.group and a.group.startswith("replicas:"):
        return CONTAINER_REPLICAS
    if a.image and a.image == b.image:
        return GOLDEN_IMAGES
    if a.model == b.model:
        return IDENTICAL_MODEL
    return OTHER_MACHINES


def labelled_pairs(seed: int, machines: int = 1000, doubles: bool = True
                   ) -> Iterator[Tuple[str, bool, Dict[str, Any], Dict[str, Any]]]:
    """(scenario, same machine, snapshot before, snapshot after) over a
    fleet: every host unchanged and after each single change (and each
    double change), labelled the same machine; every virtual machine and
    container seen again, the same; and every pair of distinct machines that
    shares a digest (pairs_sharing_digests), labelled by its category of
    PAIR_CATEGORIES and not the same machine."""
    generator = FleetGenerator(seed)
    fleet = generator.fleet(machines)
    snapshots = [snapshot(m) for m in fleet]
    changes = [("unchanged", ())] + [(c, (c,)) for c in SINGLE_CHANGES]
    if doubles:
        changes += [(" + ".join(pair), pair) for pair in DOUBLE_CHANGES]
    for index, machine in enumerate(fleet):
        if machine.environment != "host":
            yield f"{machine.environment} seen again", True, snapshots[index], snapshots[index]
            continue
        for name, applied in changes:
            yield name, True, snapshots[index], snapshot(generator.later(machine, applied))
    for i, j in sorted(pairs_sharing_digests(snapshots)):
        yield pair_category(fleet[i], fleet[j]), False, snapshots[i], snapshots[j]


# --- Learning the weights ----------------------------------------------------

# The caps: a ratio from no observed event is only as large as the sample
# (a kind that never changed in the scenarios, such as the processor count,
# would otherwise veto any change the scenarios do not list), and no single
# component may decide alone against the threshold.
MAX_AGREE = 12
MAX_DISAGREE = 6


def _kind_counts(before: Dict[str, Any], now: Dict[str, Any]) -> Dict[int, Tuple[int, int]]:
    """Per scored kind: components matched by digest, and those left over on
    the side that has more (as machprint.matching.match_score counts)."""
    counts = {}
    for kind in range(1, 10):
        old = [c["digest"] for c in before["components"] if c["kind"] == kind and c["present"]]
        new = [c["digest"] for c in now["components"] if c["kind"] == kind and c["present"]]
        pool: Dict[str, int] = {}
        for d in new:
            pool[d] = pool.get(d, 0) + 1
        matched = 0
        for d in old:
            if pool.get(d):
                pool[d] -= 1
                matched += 1
        counts[kind] = (matched, max(len(old), len(new)) - matched)
    return counts


def training_pairs(seed: int, machines: int = 3000, others: int = 8
                   ) -> Iterator[Tuple[str, bool, Dict[str, Any], Dict[str, Any]]]:
    """(column, same machine, before, after) for the fitting: every machine
    against each single change of itself (and unchanged), and against
    `others` distinct machines of its column, half of them drawn from its own
    model, image or clone group where it has one."""
    generator = FleetGenerator(seed)
    fleet = generator.fleet(machines)
    snapshots = [snapshot(m) for m in fleet]
    by_column: Dict[str, List[int]] = {}
    by_model: Dict[str, List[int]] = {}
    for index, machine in enumerate(fleet):
        by_column.setdefault(column_of(machine), []).append(index)
        by_model.setdefault(machine.model, []).append(index)
    for index, machine in enumerate(fleet):
        column = column_of(machine)
        for change in ("unchanged",) + SINGLE_CHANGES:
            later = generator.later(machine, () if change == "unchanged" else (change,))
            yield column, True, snapshots[index], snapshot(later)
        for n in range(others):
            pool = by_model[machine.model] if n % 2 == 0 and len(by_model[machine.model]) > 1 else by_column[column]
            other = generator.rng.choice(pool)
            if other != index:
                yield column, False, snapshots[index], snapshots[other]


def fit_weights(seeds: Sequence[int] = TRAINING_SEEDS) -> Dict[str, Dict[int, Tuple[int, int]]]:
    """The weights per column and kind, from the counts over the training
    pairs: with p the share of components that agree (Laplace's rule of
    succession: one agreement and one disagreement added to each count),
    agree = log2(p_same / p_distinct) and disagree = log2((1 - p_distinct) /
    (1 - p_same)), rounded to whole bits, never below zero, and at most
    MAX_AGREE and MAX_DISAGREE. "any/..." columns pool both platforms."""
    totals: Dict[Tuple[str, bool, int], List[int]] = {}
    for seed in seeds:
        for column, same, before, after in training_pairs(seed):
            environment = column.split("/")[1]
            for kind, (agree, disagree) in _kind_counts(before, after).items():
                for key in ((column, same, kind), (f"any/{environment}", same, kind)):
                    entry = totals.setdefault(key, [0, 0])
                    entry[0] += agree
                    entry[1] += disagree
    weights: Dict[str, Dict[int, Tuple[int, int]]] = {}
    for column in sorted({key[0] for key in totals}):
        weights[column] = {}
        for kind in range(1, 10):
            same = totals.get((column, True, kind), [0, 0])
            distinct = totals.get((column, False, kind), [0, 0])
            p_same = (same[0] + 1) / (same[0] + same[1] + 2)
            p_distinct = (distinct[0] + 1) / (distinct[0] + distinct[1] + 2)
            agree = min(MAX_AGREE, max(0, round(math.log2(p_same / p_distinct))))
            disagree = min(MAX_DISAGREE, max(0, round(math.log2((1 - p_distinct) / (1 - p_same)))))
            weights[column][kind] = (agree, disagree)
    return weights


INDEXED_KINDS = (2, 7, 8, 9)  # disk, adapter, computer name, machine SID


def pairs_sharing_digests(snapshots: Sequence[Dict[str, Any]]) -> set:
    """The pairs (i, j), i < j, of snapshots that share the identifier or a
    digest of a disk, an adapter, a computer name or a machine SID: the only
    pairs of distinct machines that any of the rules can take for one (the
    rest share at most the firmware, memory, processor and disk-size
    digests of their model)."""
    index: Dict[Tuple[Any, ...], List[int]] = {}
    for position, s in enumerate(snapshots):
        keys = {("id", s["identifier"])}
        keys |= {(c["kind"], c["digest"]) for c in s["components"] if c["kind"] in INDEXED_KINDS and c["present"]}
        for key in keys:
            index.setdefault(key, []).append(position)
    pairs = set()
    for positions in index.values():
        pairs.update(itertools.combinations(positions, 2))
    return pairs


def score(weights: Dict[int, Tuple[int, int]], before: Dict[str, Any], now: Dict[str, Any]) -> int:
    """The weighted score, as machprint.matching.match_score counts it."""
    return sum(m * weights[k][0] - u * weights[k][1] for k, (m, u) in _kind_counts(before, now).items())


def fit_threshold(weights: Dict[str, Dict[int, Tuple[int, int]]], seeds: Sequence[int] = TRAINING_SEEDS,
                  machines: int = 3000) -> int:
    """The default threshold: one more than the highest score of any pair of
    distinct hosts in the training fleets (all pairs that share a digest; the
    rest score less, see pairs_sharing_digests). Only hosts: on virtual
    hardware the score never says "same machine"."""
    highest = 0
    for seed in seeds:
        fleet = FleetGenerator(seed).fleet(machines)
        snapshots = [snapshot(m) for m in fleet]
        for i, j in pairs_sharing_digests(snapshots):
            if fleet[i].environment == "host" and fleet[j].environment == "host":
                column = column_of(fleet[i]) if fleet[i].platform == fleet[j].platform else "any/host"
                highest = max(highest, score(weights[column], snapshots[i], snapshots[j]))
    return highest + 1


def main(argv: Sequence[str]) -> int:
    if list(argv) != ["--fit"]:
        print("usage: fleet.py --fit   (prints the weights and threshold learnt from the training seeds)",
              file=sys.stderr)
        return 2
    weights = fit_weights()
    for column, kinds in weights.items():
        print(f'    "{column}": _row(' + ", ".join(f"({a}, {d})" for _, (a, d) in sorted(kinds.items())) + "),")
    print(f"DEFAULT_THRESHOLD = {fit_threshold(weights)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
