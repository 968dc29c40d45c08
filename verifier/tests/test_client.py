"""The Python package's client runs the whole exchange against the start
command's server: the tool gathers the evidence, swtpm answers the
challenge, a second run checks in with the kept lease."""
import json
import os
import subprocess
import sys

from conftest import REPOSITORY
from loopback import Api, ProcessServer

TREE = REPOSITORY / "tests" / "fixtures" / "docker-container"


def test_the_client_activates_with_the_anchor_then_checks_in(tool, tpm_client, tmp_path):
    with ProcessServer(tmp_path / "data", "--ek-roots", str(tpm_client.roots)) as server:
        api = Api(server.url, server.admin_token)
        try:
            import machprint
            licence = api.licence({"require_anchor": True, "allow_software_tpm": True},
                                  positions=machprint.MASK_POSITIONS)
        finally:
            api.close()
        lease_file = tmp_path / "lease"
        environment = dict(os.environ, MACHPRINT_LICENCE_KEY=licence["licence_key"])
        command = [sys.executable, "-m", "machprint.verifier_client", server.url, "--tool", tool,
                   "--tpm", tpm_client.swtpm.tpm, "--root", str(TREE), "--lease-file", str(lease_file)]
        first = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)
        assert first.returncode == 0, first.stderr
        lines = [json.loads(line) for line in first.stdout.splitlines()]
        assert "activated" in lines[0] and lines[1]["verdict"] == "same_instance"
        assert (lease_file.stat().st_mode & 0o777) == 0o600
        second = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)
        assert second.returncode == 0, second.stderr
        assert json.loads(second.stdout)["verdict"] == "same_instance"
        # Refused: the reason code on stderr, exit 2.
        environment["MACHPRINT_LICENCE_KEY"] = "mpl_unknown"
        refused = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)
        assert refused.returncode == 2 and "unknown_licence" in refused.stderr
