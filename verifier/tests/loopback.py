"""The verifier over HTTP on loopback: in a thread of the test process (the
test can set its clock), or as a process of its own (the start command)."""
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import List, Optional

import httpx
import uvicorn

from machprint_verifier import Config, Store, Verifier
from machprint_verifier.api import create_app

ADMIN_TOKEN = "test-admin-token"


class ThreadServer:
    def __init__(self, store: Store, config: Optional[Config] = None, max_body: int = 256 * 1024) -> None:
        import hashlib
        self.verifier = Verifier(store, config)
        app = create_app(self.verifier, hashlib.sha256(ADMIN_TOKEN.encode()).hexdigest(), max_body)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.server = uvicorn.Server(uvicorn.Config(app, log_level="warning", access_log=False))
        self.thread = threading.Thread(target=self.server.run, kwargs={"sockets": [self.listener]}, daemon=True)

    def __enter__(self) -> "ThreadServer":
        self.thread.start()
        deadline = time.monotonic() + 20
        while not self.server.started:
            if time.monotonic() > deadline or not self.thread.is_alive():
                raise RuntimeError("the verifier did not start")
            time.sleep(0.02)
        return self

    def __exit__(self, *exception) -> bool:
        self.server.should_exit = True
        self.thread.join(timeout=20)
        self.listener.close()
        return False


class ProcessServer:
    """``python3 -m machprint_verifier serve --port 0 ...``: its URL from what it prints."""

    def __init__(self, data: Path, *arguments: str) -> None:
        self.data = Path(data)
        self.arguments = list(arguments)
        self.process: Optional[subprocess.Popen] = None
        self.url = ""
        self.lines: List[str] = []

    def __enter__(self) -> "ProcessServer":
        self.process = subprocess.Popen(
            [sys.executable, "-m", "machprint_verifier", "serve", "--port", "0", "--data", str(self.data),
             *self.arguments], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        deadline = time.monotonic() + 60
        assert self.process.stdout is not None
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            found = re.search(r"listening on (http://\S+)", line)
            if found:
                self.url = found.group(1)
                break
        if not self.url:
            self.__exit__()
            raise RuntimeError("the verifier did not start: " + "".join(self.lines))
        threading.Thread(target=self._drain, daemon=True).start()
        return self

    def _drain(self) -> None:
        assert self.process is not None and self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.append(line)

    @property
    def admin_token(self) -> str:
        return (self.data / "admin-token").read_text().strip()

    def __exit__(self, *exception) -> bool:
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        return False


class Api:
    """A client of the API for the tests: admin calls with the token, client calls as they come."""

    def __init__(self, url: str, admin_token: str = ADMIN_TOKEN) -> None:
        self.http = httpx.Client(base_url=url, timeout=60)
        self.admin_headers = {"Authorization": f"Bearer {admin_token}"}

    def admin(self, method: str, path: str, **kwargs) -> dict:
        response = self.http.request(method, path, headers=self.admin_headers, **kwargs)
        assert response.status_code == 200, response.text
        return response.json()

    def licence(self, policy: dict, positions=(3, 11, 7, 14, 0, 9), name: str = "product") -> dict:
        products = [p for p in self.admin("GET", "/v1/admin/products") if p["name"] == name]
        product = products[0] if products else self.admin("POST", "/v1/admin/products",
                                                          json={"name": name, "mask_positions": list(positions)})
        return self.admin("POST", "/v1/admin/licences",
                          json={"product_id": product["id"], "name": "licence", "policy": policy})

    def post(self, path: str, body) -> httpx.Response:
        return self.http.post(path, json=body)

    def close(self) -> None:
        self.http.close()
