"""The start command: its usage errors, a database it cannot use (the URL's
password never printed), and the admin token made once, mode 0600."""
import os
import subprocess
import sys

import httpx

from loopback import ProcessServer


def run(*arguments: str, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "machprint_verifier", *arguments], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def test_usage_and_database_failures_have_their_exit_codes(tmp_path):
    assert run("bogus").returncode == 64
    assert run("serve", "--port", "not-a-port").returncode == 64
    failed = run("migrate", "--data", str(tmp_path / "data"), "--database",
                 f"postgresql://user:hunter2@/nothing?host={tmp_path}")
    assert failed.returncode == 1
    assert "cannot be used" in failed.stderr and "hunter2" not in failed.stderr + failed.stdout


def test_the_server_starts_on_loopback_with_sqlite_and_keeps_its_token(tmp_path):
    data = tmp_path / "data"
    with ProcessServer(data) as server:
        assert server.url.startswith("http://127.0.0.1:")
        token = server.admin_token
        assert (data / "verifier.db").is_file()
        assert (os.stat(data / "admin-token").st_mode & 0o777) == 0o600
        assert token not in "".join(server.lines)
        assert httpx.get(server.url + "/v1/health").json() == {"status": "ok"}
        assert httpx.get(server.url + "/openapi.json").json()["info"]["title"] == "machprint verifier"
        assert httpx.get(server.url + "/v1/admin/products").status_code == 401
    with ProcessServer(data) as again:  # the same token on the next start
        assert again.admin_token == token
        assert httpx.get(again.url + "/v1/admin/products", headers={"Authorization": f"Bearer {token}"}).json() == []
