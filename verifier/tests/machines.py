"""Made-up machines for the tests: snapshots in the tool's format with an
identifier and a status pair that belong together."""
import hashlib
import json
from typing import Dict, List, Optional, Tuple

POSITIONS = (3, 11, 7, 14, 0, 9)
KEY = "3c" * 16


def pair_for(identifier: str, indicator: int = 0, positions=POSITIONS) -> str:
    b = bytes.fromhex(identifier)
    a_, b_, c_, d_, e_, f_ = positions
    mask0 = ((b[a_] + b[b_]) % 256) ^ b[c_]
    mask1 = ((b[d_] - b[e_]) % 256) ^ b[f_]
    return f"{1 ^ mask0:02x}{indicator ^ mask1:02x}"


def _digest(*parts: object) -> str:
    return hashlib.sha256(repr(parts).encode()).hexdigest()[:32]


class Machine:
    """A machine's parts; each change makes a new snapshot (and identifier) from them."""

    def __init__(self, name: str, indicator: int = 0, container: Optional[str] = None, adapters: int = 2) -> None:
        self.name = name
        self.indicator = indicator
        self.container = container
        self.parts: Dict[str, str] = {"firmware": _digest(name, "fw"), "disk": _digest(name, "disk"),
                                      "sid": _digest(name, "sid"), "host": _digest(name, "host")}
        self.adapters: List[str] = [_digest(name, "nic", n) for n in range(adapters)]

    @property
    def identifier(self) -> str:
        return _digest(sorted(self.parts.items()), self.adapters)

    @property
    def status(self) -> str:
        return pair_for(self.identifier, self.indicator)

    def snapshot(self, thin: bool = False) -> str:
        components = [
            {"kind": 1, "index": 0, "present": True, "digest": self.parts["firmware"], "warnings": []},
            {"kind": 2, "index": 0, "present": True, "digest": self.parts["disk"], "warnings": []},
            *({"kind": 7, "index": n, "present": True, "digest": d, "warnings": []} for n, d in enumerate(self.adapters)),
            {"kind": 8, "index": 0, "present": True, "digest": self.parts["host"], "warnings": []},
            {"kind": 9, "index": 0, "present": True, "digest": self.parts["sid"], "warnings": []},
        ]
        if self.container is not None:
            components.append({"kind": 13, "index": 0, "present": True, "digest": _digest(self.container),
                               "warnings": []})
        out = {"format": 1, "key_fingerprint": KEY, "identifier": self.identifier, "components": components,
               "warnings": []}
        if thin:
            out["identifier_rests_on"] = ["computer name", "machine SID"]
        if self.container is not None:
            out["environment"] = {"verdict": "container", "evidence": ["cgroup of PID 1"], "also_seen": [],
                                  "machine_id": "value"}
        return json.dumps(out)

    def claim(self, thin: bool = False) -> Tuple[str, str, str]:
        return self.identifier, self.status, self.snapshot(thin)
