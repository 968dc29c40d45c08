#!/usr/bin/env python3
"""Times the whole `machprint anchor` process against a software TPM (swtpm
on a free loopback port, as tests/anchor starts it) and with no TPM:

  read      machprint anchor --tpm tcp:… --json   (the persisted EK and its
            certificate, the attestation key made and flushed)
  activate  machprint anchor activate --tpm tcp:… FILE   (a challenge made
            by machprint.anchor for that EK and attestation key)
  no_tpm    machprint anchor --tpm /nonexistent/tpmrm0 --json

Usage: bench/anchor_bench.py TOOL [ROUNDS]   (ROUNDS: 50)
  TOOL  the machprint tool, e.g. build/default/tools/machprint

Each round runs the three cases in turn, twice: as a whole `machprint`
process, timed from its start to its exit (wall time) and by the processor
time it used (user and system, from the kernel's accounting of children);
and as the library call alone (machprint_anchor_read or
machprint_anchor_activate of the build's libmachprint_anchor.so.1 through
ctypes, in this process, wall time), which leaves out starting a process and
loading its libraries. Prints the median and the tenth percentile of each. Needs swtpm, swtpm_setup, tpm2-tools and the
`cryptography` package, as the tests do; PYTHONPATH is set to the
package's sources beside the build's generated settings.
"""
import ctypes
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "anchor"))
from swtpm_fixture import Swtpm, missing_programs  # noqa: E402


def timed(command, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return result, wall * 1000, cpu * 1000


class Options(ctypes.Structure):
    _fields_ = [("tpm", ctypes.c_char_p), ("timeout_ms", ctypes.c_uint32), ("create_ek", ctypes.c_int)]


def library_calls(tool, tpm, challenge):
    """The three cases as calls of the anchor library, each a function that returns its status."""
    library = ctypes.CDLL(os.path.join(os.path.dirname(os.path.dirname(tool)), "src", "anchor",
                                       "libmachprint_anchor.so.1"))
    info = ctypes.create_string_buffer(16384)  # more than struct machprint_anchor_info
    secret = ctypes.create_string_buffer(64)
    secret_size = ctypes.c_size_t()
    blob = open(challenge, "rb").read()

    def read(where):
        options = Options(where.encode(), 0, 0)
        return lambda: library.machprint_anchor_read(ctypes.byref(options), info)

    def activate():
        options = Options(tpm.encode(), 0, 0)
        return library.machprint_anchor_activate(ctypes.byref(options), blob, len(blob), secret,
                                                 ctypes.byref(secret_size))

    return {"read": read(tpm), "activate": activate, "no_tpm": read("/nonexistent/tpmrm0")}


def tenth(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 10]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 64
    tool = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    missing = missing_programs()
    if missing:
        print("not installed: " + " ".join(missing), file=sys.stderr)
        return 1
    build_config = os.path.join(os.path.dirname(os.path.dirname(tool)), "generated", "bindings", "python",
                                "_build_config.py")
    env = dict(os.environ, TSS2_LOG="all+none")
    with Swtpm() as tpm, tempfile.TemporaryDirectory() as scratch:
        package = os.path.join(scratch, "packages")
        shutil.copytree(os.path.join(ROOT, "bindings", "python", "src", "machprint"),
                        os.path.join(package, "machprint"))
        shutil.copy(build_config, os.path.join(package, "machprint", "_build_config.py"))
        ek = os.path.join(scratch, "ek.der")
        tpm.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", ek)
        result, _, _ = timed([tool, "anchor", "--tpm", tpm.tpm, "--json"], env)
        if result.returncode != 0:
            print(result.stderr.decode(), file=sys.stderr)
            return 1
        import json
        ak_name = json.loads(result.stdout)["ak_name"]
        challenge = os.path.join(scratch, "challenge")
        subprocess.run([sys.executable, "-m", "machprint.anchor", "challenge", "--ek-public", ek, "--ak-name",
                        ak_name, "--out", challenge, "--secret-out", os.path.join(scratch, "secret")],
                       check=True, env=dict(os.environ, PYTHONPATH=package))
        cases = {
            "read": [tool, "anchor", "--tpm", tpm.tpm, "--json"],
            "activate": [tool, "anchor", "activate", "--tpm", tpm.tpm, challenge],
            "no_tpm": [tool, "anchor", "--tpm", os.path.join(scratch, "no", "tpmrm0"), "--json"],
        }
        expected = {"read": 0, "activate": 0, "no_tpm": 1}
        statuses = {"read": 0, "activate": 0, "no_tpm": 1}  # ok, ok, MACHPRINT_ANCHOR_NO_TPM
        calls = library_calls(tool, tpm.tpm, challenge)
        walls = {name: [] for name in cases}
        cpus = {name: [] for name in cases}
        in_process = {name: [] for name in cases}
        for _ in range(rounds):
            for name, command in cases.items():
                result, wall, cpu = timed(command, env)
                if result.returncode != expected[name]:
                    print(f"{name}: exit {result.returncode}: {result.stderr.decode()}", file=sys.stderr)
                    return 1
                walls[name].append(wall)
                cpus[name].append(cpu)
                started = time.perf_counter()
                status = calls[name]()
                in_process[name].append((time.perf_counter() - started) * 1000)
                if status != statuses[name]:
                    print(f"{name}: the library call gave status {status}", file=sys.stderr)
                    return 1
    print(f"{rounds} rounds, load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':10} {'process: wall median':>21} {'p10':>9} {'cpu median':>11}   {'call: median':>12} {'p10':>9}")
    for name in cases:
        print(f"{name:10} {statistics.median(walls[name]):18.2f} ms {tenth(walls[name]):6.2f} ms "
              f"{statistics.median(cpus[name]):8.2f} ms   {statistics.median(in_process[name]):9.3f} ms "
              f"{tenth(in_process[name]):6.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
