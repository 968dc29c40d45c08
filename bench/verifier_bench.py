#!/usr/bin/python3
"""The verifier under load, on loopback: check-ins per second with 2 worker
processes beside the floor (a bare endpoint of the same stack that takes the
same body and runs the same SQL statements without validation or
decisions), p99 latency at a paced 100 check-ins per second, and the
server's time to make a challenge and to check an answer. Bounded: a few
seconds per case, loopback only.

    /usr/bin/python3 bench/verifier_bench.py [--tool build/default/tools/machprint] [--seconds 10]

Needs wrk (Debian: wrk), PostgreSQL 15's binaries (postgresql), and for the
challenge case the tool and swtpm (as tests/anchor). The machprint package
with the build's settings: build/default/bindings/python/src (cmake --build
build/default --target machprint_bindings_python).
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "build" / "default" / "bindings" / "python" / "src"), str(ROOT / "verifier" / "src"),
                str(ROOT / "verifier" / "tests"), str(ROOT / "tests" / "anchor")]
os.environ["PYTHONPATH"] = os.pathsep.join(sys.path[:2])

import httpx  # noqa: E402

from machines import Machine  # noqa: E402  (verifier/tests: made-up machines with matching pairs)
from postgres_fixture import Postgres  # noqa: E402

MACHINES = 200
POLICY = {"seats": 100000, "attempts_per_hour_per_licence": 10 ** 9, "attempts_per_hour_per_address": 10 ** 9}


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, data: Path, database=None, workers=2):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        arguments = [sys.executable, "-m", "machprint_verifier", "serve", "--data", str(data), "--port", str(self.port),
                     "--workers", str(workers), "--floor"]
        if database:
            arguments += ["--database", database]
        self.process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                if httpx.get(self.url + "/v1/health", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the verifier did not start")
            time.sleep(0.2)
        self.token = (data / "admin-token").read_text().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def prepare(server: Server, scratch: Path):
    """A licence and MACHINES activated machines; the check-in bodies written for wrk's script."""
    headers = {"Authorization": f"Bearer {server.token}"}
    with httpx.Client(base_url=server.url, headers=headers, timeout=30) as http:
        product = http.post("/v1/admin/products", json={"name": "bench"}).json()
        licence = http.post("/v1/admin/licences", json={"product_id": product["id"], "name": "bench",
                                                         "policy": POLICY}).json()
        bodies = []
        for n in range(MACHINES):
            identifier, status, snapshot = Machine(f"bench {n}").claim()
            body = {"licence_key": licence["licence_key"], "identifier": identifier, "status": status,
                    "snapshot": snapshot}
            activated = http.post("/v1/activate", json=body)
            assert activated.status_code == 200, activated.text
            bodies.append({**body, "lease": activated.json()["lease"]})
        floor = http.post("/v1/floor/check-in", json=bodies[0]).json()
        assert floor["machine_id"], "the floor must find the machine, as the check-in does"
    lua = scratch / "check_in.lua"
    entries = ",\n".join("[==[" + json.dumps(body) + "]==]" for body in bodies)
    lua.write_text('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                   f"local bodies = {{\n{entries}\n}}\nlocal n = 0\n"
                   "request = function()\n  n = n % #bodies + 1\n  return wrk.format(nil, nil, nil, bodies[n])\nend\n"
                   "local errors = 0\nresponse = function(status, headers, body)\n"
                   "  if status ~= 200 then errors = errors + 1 end\nend\n"
                   "done = function(summary, latency, requests)\n"
                   "  io.write(string.format(\"NON200 %d\\n\", summary.errors.status))\nend\n")
    return bodies, lua


def wrk(url: str, lua: Path, seconds: int, connections: int = 16) -> dict:
    out = subprocess.run(["wrk", "-t", "1", "-c", str(connections), "-d", f"{seconds}s", "--latency", "-s", str(lua),
                          url], capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non200 = int(re.search(r"NON200 (\d+)", out).group(1)) if "NON200" in out else -1
    return {"rate": rate, "non200": non200}


def paced(url: str, bodies, rate: int, seconds: int) -> dict:
    """`rate` check-ins per second from 4 keep-alive connections, each sent at its time; latencies in ms."""
    latencies, failures = [], 0
    lock = threading.Lock()
    start = time.monotonic() + 0.5
    total = rate * seconds

    def sender(offset: int):
        nonlocal failures
        with httpx.Client(base_url=url, timeout=10) as http:
            for n in range(offset, total, 4):
                wait = start + n / rate - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                began = time.perf_counter()
                response = http.post("/v1/check-in", json=bodies[n % len(bodies)])
                took = (time.perf_counter() - began) * 1000
                with lock:
                    latencies.append(took)
                    failures += response.status_code != 200

    threads = [threading.Thread(target=sender, args=(k,)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    latencies.sort()
    return {"p50": statistics.median(latencies), "p99": latencies[int(len(latencies) * 0.99) - 1],
            "max": latencies[-1], "count": len(latencies), "failures": failures}


def challenge_times(tool: str, rounds: int) -> dict:
    """Server time (the library's calls, in this process, on SQLite) to make a challenge and to check an answer."""
    import base64
    from machprint_verifier import Claim, Config, Store, Verifier
    from machprint_verifier.evidence import AnchorClaim
    from swtpm_fixture import Swtpm
    with tempfile.TemporaryDirectory() as scratch, Swtpm() as swtpm:
        info = json.loads(subprocess.run([tool, "anchor", "--tpm", swtpm.tpm, "--json"], check=True,
                                         capture_output=True, text=True).stdout)
        der = Path(scratch) / "ek.der"
        swtpm.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", str(der))
        store = Store("sqlite:///" + scratch + "/bench.db")
        store.upgrade()
        verifier = Verifier(store, Config())
        product = verifier.create_product("bench")
        _, key = verifier.create_licence(product["id"], "bench", {**POLICY, "allow_no_ek_certificate": True})
        anchor = AnchorClaim(der.read_bytes(), info["ak_name"])
        make, check = [], []
        for n in range(rounds):
            claim = Claim(*Machine(f"anchored {n}").claim(), anchor)
            began = time.perf_counter()
            challenge = verifier.activate(key, claim)
            make.append((time.perf_counter() - began) * 1000)
            path = Path(scratch) / "challenge"
            path.write_bytes(challenge.challenge)
            secret = subprocess.run([tool, "anchor", "--tpm", swtpm.tpm, "activate", str(path)], check=True,
                                    capture_output=True, text=True).stdout.strip()
            began = time.perf_counter()
            result = verifier.answer(key, challenge.challenge_id, secret, info["ek_public_sha256"])
            check.append((time.perf_counter() - began) * 1000)
            assert result.status == "activated"
        store.close()
    return {"make_ms": statistics.median(make), "make_p90": sorted(make)[int(rounds * 0.9) - 1],
            "answer_ms": statistics.median(check), "answer_p90": sorted(check)[int(rounds * 0.9) - 1]}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=str(ROOT / "build" / "default" / "tools" / "machprint"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3, help="alternating runs of the check-in and the floor")
    args = parser.parse_args()
    results = {"load_average": os.getloadavg()[0]}
    with tempfile.TemporaryDirectory() as scratch, Postgres() as postgres:
        for backend in ("sqlite", "postgresql"):
            data = Path(scratch) / backend
            server = Server(data, postgres.new_database() if backend == "postgresql" else None)
            try:
                bodies, lua = prepare(server, data)
                # Alternating runs, so that a change of the machine's load falls on both alike.
                runs = {"check_in": [], "floor": []}
                for _ in range(args.runs):
                    runs["check_in"].append(wrk(server.url + "/v1/check-in", lua, args.seconds))
                    runs["floor"].append(wrk(server.url + "/v1/floor/check-in", lua, args.seconds))
                check_in, floor = ({"rate": statistics.median(r["rate"] for r in runs[name]),
                                    "rates": [r["rate"] for r in runs[name]],
                                    "non200": sum(r["non200"] for r in runs[name])} for name in ("check_in", "floor"))
                latency = paced(server.url, bodies, 100, 10)
            finally:
                server.stop()
            results[backend] = {"check_in": check_in, "floor": floor,
                                "ratio": round(check_in["rate"] / floor["rate"], 3), "paced_100": latency}
            print(backend, json.dumps(results[backend]), flush=True)
    if Path(args.tool).is_file():
        results["challenge"] = challenge_times(args.tool, args.rounds)
        print("challenge", json.dumps(results["challenge"]), flush=True)
    print(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
