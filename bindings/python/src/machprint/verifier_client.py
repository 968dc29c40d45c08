"""A client of the machprint verifier (verifier/ in this project): gathers
this machine's identifier, status pair and snapshot (and the TPM anchor
when asked) with the ``machprint`` tool, activates, answers the TPM
challenge, and checks in. Standard library only::

    from machprint.verifier_client import VerifierClient
    client = VerifierClient("https://licences.example.com", licence_key, tpm="/dev/tpmrm0")
    state = client.activate()          # {"lease": ..., "machine_id": ...}; keep the lease
    client.check_in(state["lease"])    # {"verdict": "same_instance", ...}

``python3 -m machprint.verifier_client URL [--tpm TPM] [--lease-file FILE]``
does the same from a shell; the licence key comes from the environment
(MACHPRINT_LICENCE_KEY) or --licence-key-file, never from the command line
(which other users can read). It activates when FILE holds no lease, then
checks in, and keeps the lease in FILE. Exits 0; 2 when the verifier
refuses (its reason code on stderr); 1 when the tool or the connection
fails; 64 on a usage error.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request
from typing import Any, Dict, List, Optional


class VerifierRefusal(Exception):
    """The verifier refused: ``reason`` is its reason code, ``status`` the HTTP status."""

    def __init__(self, status: int, reason: str, message: str) -> None:
        super().__init__(f"{reason}: {message}")
        self.status, self.reason, self.message = status, reason, message


class VerifierClient:
    def __init__(self, url: str, licence_key: str, tool: str = "machprint", tpm: Optional[str] = None,
                 root: Optional[str] = None, ek_public: Optional[bytes] = None, timeout: float = 30) -> None:
        self.url = url.rstrip("/")
        self.licence_key = licence_key
        self.tool, self.tpm, self.root, self.timeout = tool, tpm, root, timeout
        self._ek_public = ek_public

    # --- what the machine says ----------------------------------------------------
    def _run(self, *arguments: str) -> str:
        prefix: List[str] = [self.tool] + (["--root", self.root] if self.root else [])
        result = subprocess.run([*prefix, *arguments], capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"{self.tool} {' '.join(arguments)} failed: {result.stderr.strip()}")
        return result.stdout

    def evidence(self) -> Dict[str, Any]:
        identity = json.loads(self._run("--json"))
        with tempfile.TemporaryDirectory() as scratch:
            saved = os.path.join(scratch, "snapshot.json")
            self._run("explain", "--save", saved)
            with open(saved, encoding="utf-8") as file:
                snapshot = file.read()
        return {"identifier": identity["id"], "status": identity["status"], "snapshot": snapshot}

    def _tcti(self) -> str:
        assert self.tpm is not None
        if self.tpm.startswith("tcp:"):
            host, _, port = self.tpm[4:].rpartition(":")
            return f"swtpm:host={host},port={port}"
        return f"device:{self.tpm}"

    def ek_public(self) -> bytes:
        """The EK public key (SubjectPublicKeyInfo DER): given, or read with tpm2_readpublic."""
        if self._ek_public is None:
            with tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "ek.der")
                subprocess.run(["tpm2_readpublic", "-T", self._tcti(), "-c", "0x81010001", "-f", "der", "-o", path],
                               check=True, capture_output=True, timeout=120)
                with open(path, "rb") as file:
                    self._ek_public = file.read()
        return self._ek_public

    def anchor(self) -> Dict[str, Any]:
        info = json.loads(subprocess.run([self.tool, "anchor", "--json"] + (["--tpm", self.tpm] if self.tpm else []),
                                         check=True, capture_output=True, text=True, timeout=120).stdout)
        if info.get("status") != "ok":
            raise RuntimeError(f"the TPM anchor cannot be read: {info.get('status')}")
        ek = info.get("ek_public") or base64.b64encode(self.ek_public()).decode()
        return {"ek_public": ek, "ak_name": info["ak_name"], "certificate": info.get("certificate"),
                "ak_public": info.get("ak_public")}

    def _answer_challenge(self, challenge_b64: str) -> str:
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "challenge")
            with open(path, "wb") as file:
                file.write(base64.b64decode(challenge_b64))
            command = [self.tool, "anchor"] + (["--tpm", self.tpm] if self.tpm else []) + ["activate", path]
            result = subprocess.run(command, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"the TPM did not answer the challenge: {result.stderr.strip()}")
        return result.stdout.strip()

    # --- the exchange -----------------------------------------------------------
    def _post(self, path: str, body: Dict[str, Any]) -> Dict[str, Any]:
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                return json.loads(response.read())
        except urllib.error.HTTPError as error:
            try:
                refusal = json.loads(error.read())
            except ValueError:
                refusal = {}
            raise VerifierRefusal(error.code, refusal.get("reason", "http_error"),
                                  refusal.get("message", str(error))) from None

    def activate(self, evidence: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        """Activates this machine (with the TPM anchor when a TPM was named), answering the challenge."""
        body = {"licence_key": self.licence_key, **(evidence or self.evidence())}
        if self.tpm is not None:
            body["anchor"] = self.anchor()
        result = self._post("/v1/activate", body)
        if result.get("status") == "challenge":
            ek_sha256 = __import__("hashlib").sha256(base64.b64decode(body["anchor"]["ek_public"])).hexdigest()
            result = self._post("/v1/answer", {"licence_key": self.licence_key,
                                               "challenge_id": result["challenge_id"],
                                               "secret": self._answer_challenge(result["challenge"]),
                                               "ek_public_sha256": ek_sha256})
        return result

    def check_in(self, lease: Optional[str], evidence: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        return self._post("/v1/check-in", {"licence_key": self.licence_key, "lease": lease,
                                           **(evidence or self.evidence())})

    def deactivate(self, evidence: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        evidence = evidence or self.evidence()
        return self._post("/v1/deactivate", {"licence_key": self.licence_key, "identifier": evidence["identifier"],
                                             "status": evidence["status"]})


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m machprint.verifier_client")
    parser.add_argument("url")
    parser.add_argument("--licence-key-file", help="a file holding the licence key (else MACHPRINT_LICENCE_KEY)")
    parser.add_argument("--tool", default="machprint")
    parser.add_argument("--tpm", help="prove the machine with this TPM (a device or tcp:HOST:PORT)")
    parser.add_argument("--root", help=argparse.SUPPRESS)  # fixture trees, for tests
    parser.add_argument("--lease-file", default="machprint-lease", help="where the lease is kept")
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return 64 if exit_.code else 0
    if args.licence_key_file:
        with open(args.licence_key_file, encoding="utf-8") as file:
            key = file.read().strip()
    else:
        key = os.environ.get("MACHPRINT_LICENCE_KEY", "")
    if not key:
        print("machprint.verifier_client: no licence key (MACHPRINT_LICENCE_KEY or --licence-key-file)",
              file=sys.stderr)
        return 64
    client = VerifierClient(args.url, key, args.tool, args.tpm, args.root)
    try:
        lease = None
        if os.path.exists(args.lease_file):
            with open(args.lease_file, encoding="utf-8") as file:
                lease = file.read().strip() or None
        evidence = client.evidence()
        if lease is None:
            activated = client.activate(evidence)
            lease = activated["lease"]
            print(json.dumps({"activated": activated["machine_id"]}))
        result = client.check_in(lease, evidence)
        lease = result.get("lease") or lease
        # Replaced whole or not at all: a new file beside it, then renamed over it.
        directory = os.path.dirname(os.path.abspath(args.lease_file))
        descriptor, temporary = tempfile.mkstemp(prefix=".lease-", dir=directory)
        try:
            with os.fdopen(descriptor, "w") as file:
                file.write(lease + "\n")
            os.replace(temporary, args.lease_file)
        except OSError:
            os.unlink(temporary)
            raise
        print(json.dumps({"verdict": result["verdict"], "changes": result["changes"]}))
        return 0
    except VerifierRefusal as refusal:
        print(f"machprint.verifier_client: refused: {refusal.reason} ({refusal.status}): {refusal.message}",
              file=sys.stderr)
        return 2
    except (OSError, RuntimeError, subprocess.SubprocessError, ValueError, KeyError) as error:
        print(f"machprint.verifier_client: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
