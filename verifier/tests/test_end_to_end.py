"""The whole exchange over HTTP on loopback, against the start command's
server on each database, with the real machprint tool reading fixture trees
and swtpm answering the challenge."""
import json
import shutil
import subprocess
from pathlib import Path

import machprint

from conftest import REPOSITORY
from loopback import Api, ProcessServer
from machines import Machine

FIXTURES = REPOSITORY / "tests" / "fixtures"


def evidence(tool, root: Path, scratch: Path):
    """What a client sends, as the tool gives it for the machine below `root`."""
    identity = json.loads(subprocess.run([tool, "--root", str(root), "--json"], check=True, capture_output=True,
                                         text=True).stdout)
    saved = scratch / f"snapshot-{root.name}.json"
    subprocess.run([tool, "--root", str(root), "explain", "--save", str(saved)], check=True, capture_output=True)
    return identity["id"], identity["status"], saved.read_text()


def changed_adapter_tree(source: Path, into: Path) -> Path:
    """A copy of a fixture tree whose network adapter has another address."""
    tree = into / (source.name + "-new-adapter")
    shutil.copytree(source, tree, symlinks=True)
    for address in (tree / "sys" / "class" / "net").glob("*/address"):
        if address.parent.name != "lo":
            address.write_text("02:42:ac:11:00:99\n")
    return tree


def test_activate_check_in_change_clone_deactivate(database_url, tool, tpm_client, tmp_path):
    arguments = ["--ek-roots", str(tpm_client.roots)]
    if database_url.startswith("postgresql"):
        arguments += ["--database", database_url]
    with ProcessServer(tmp_path / "data", *arguments) as server:
        assert any("admin token" in line for line in server.lines)
        api = Api(server.url, server.admin_token)
        try:
            licence = api.licence({"seats": 1, "instances_per_machine": 2, "allow_software_tpm": True},
                                  positions=machprint.MASK_POSITIONS)
            key = licence["licence_key"]
            tree = FIXTURES / "docker-container"
            identifier, status, snapshot = evidence(tool, tree, tmp_path)
            body = {"licence_key": key, "identifier": identifier, "status": status, "snapshot": snapshot}

            # Activate with the anchor: a challenge, answered by `machprint anchor activate`.
            response = api.post("/v1/activate", {**body, "anchor": tpm_client.anchor})
            assert response.status_code == 202, response.text
            challenge = response.json()
            response = api.post("/v1/answer", {"licence_key": key, "challenge_id": challenge["challenge_id"],
                                               "secret": tpm_client.answer(challenge["challenge"]),
                                               "ek_public_sha256": tpm_client.ek_public_sha256})
            assert response.status_code == 200, response.text
            activated = response.json()
            assert activated["status"] == "activated"
            lease, machine_id = activated["lease"], activated["machine_id"]
            machines = api.admin("GET", f"/v1/admin/licences/{licence['id']}/machines")
            assert machines[0]["ek_public_sha256"] == tpm_client.ek_public_sha256
            assert machines[0]["snapshot"] == snapshot  # the exact text received

            # Check in: the same instance.
            response = api.post("/v1/check-in", {**body, "lease": lease})
            assert response.status_code == 200, response.text
            assert response.json()["verdict"] == "same_instance"

            # A changed adapter: still the same machine (on a host the identifier moves and the licence
            # follows it; on a virtual machine adapters are left out of the identifier).
            changed = changed_adapter_tree(tree, tmp_path)
            identifier2, status2, snapshot2 = evidence(tool, changed, tmp_path)
            response = api.post("/v1/check-in", {"licence_key": key, "identifier": identifier2, "status": status2,
                                                 "snapshot": snapshot2, "lease": lease})
            assert response.status_code == 200, response.text
            result = response.json()
            assert result["machine_id"] == machine_id
            assert result["verdict"] in ("same_instance", "changed_components", "same_machine_rebound")
            assert result["identifier"] == identifier2

            # A clone: a second tree of the same image, another container ID, the same identifier.
            clone_tree = changed_adapter_tree(FIXTURES / "docker-container-clone", tmp_path / "clone")
            identifier3, status3, snapshot3 = evidence(tool, clone_tree, tmp_path)
            assert identifier3 == identifier2
            response = api.post("/v1/check-in", {"licence_key": key, "identifier": identifier3, "status": status3,
                                                 "snapshot": snapshot3})
            assert response.status_code == 200, response.text
            assert response.json()["verdict"] == "clone"
            assert response.json()["lease"]
            # A third copy is past the two instances the licence allows.
            third = api.post("/v1/check-in", {"licence_key": key, "identifier": identifier3, "status": status3,
                                              "snapshot": snapshot3})
            assert (third.status_code, third.json()["reason"]) == (409, "instance_limit")
            events = api.admin("GET", f"/v1/admin/events?licence_id={licence['id']}")
            assert any(e["kind"] == "clone" for e in events)
            assert len(api.admin("GET", f"/v1/admin/licences/{licence['id']}/machines")[0]["instances"]) == 2

            # Another machine finds the seat taken; deactivate frees it.
            other = Machine("another machine")
            other_body = {"licence_key": key, "identifier": other.identifier,
                          "status": _status(other, machprint.MASK_POSITIONS), "snapshot": other.snapshot()}
            assert api.post("/v1/activate", other_body).json()["reason"] == "licence_full"
            response = api.post("/v1/deactivate", {"licence_key": key, "identifier": identifier2, "status": status2})
            assert response.status_code == 200, response.text
            assert api.admin("GET", f"/v1/admin/licences/{licence['id']}")["machines_live"] == 0
            assert api.post("/v1/activate", other_body).status_code == 200
            # The deactivated machine's lease is over.
            response = api.post("/v1/check-in", {"licence_key": key, "identifier": identifier2, "status": status2,
                                                 "snapshot": snapshot2, "lease": lease})
            assert (response.status_code, response.json()["reason"]) == (404, "not_activated")
            # Neither the licence key, the lease nor the admin token reached the server's output.
            output = "".join(server.lines)
            assert key not in output and lease not in output and server.admin_token not in output
        finally:
            api.close()


def _status(machine, positions):
    from machines import pair_for
    return pair_for(machine.identifier, 0, positions)
