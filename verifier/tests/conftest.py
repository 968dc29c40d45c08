"""The verifier's tests: both databases, the machprint package from the
source tree, and (for the end-to-end tests) the machprint tool and swtpm.

Environment (the ctest entry sets it):
  MACHPRINT_BUILD_CONFIG   the build's generated _build_config.py (default: the default positions)
  MACHPRINT_TOOL           the machprint tool of the build (end-to-end tests)
"""
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPOSITORY = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "src"))
sys.path.insert(0, str(HERE))


def _package_directory() -> str:
    """The machprint package of this source tree, with the build's settings beside it."""
    directory = tempfile.mkdtemp(prefix="machprint-verifier-pkg-")
    shutil.copytree(REPOSITORY / "bindings" / "python" / "src" / "machprint", Path(directory) / "machprint",
                    ignore=shutil.ignore_patterns("__pycache__", "_build_config.py", "*.so*", "*.dll"))
    config = os.environ.get("MACHPRINT_BUILD_CONFIG")
    target = Path(directory) / "machprint" / "_build_config.py"
    if config:
        shutil.copy(config, target)
    else:
        target.write_text('VERSION = "0.0.0"\nMASK_POSITIONS = (3, 11, 7, 14, 0, 9)\n')
    return directory


PACKAGE_DIRECTORY = _package_directory()
sys.path.insert(0, PACKAGE_DIRECTORY)
os.environ["PYTHONPATH"] = os.pathsep.join([PACKAGE_DIRECTORY, str(HERE.parent / "src"),
                                            os.environ.get("PYTHONPATH", "")]).rstrip(os.pathsep)

from postgres_fixture import Postgres, missing  # noqa: E402


def pytest_unconfigure(config):
    shutil.rmtree(PACKAGE_DIRECTORY, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres():
    problem = missing()
    if problem:
        pytest.fail("PostgreSQL is needed for these tests and missing: " + problem)
    with Postgres() as server:
        yield server


@pytest.fixture(params=["sqlite", "postgresql"])
def database_url(request, tmp_path):
    if request.param == "sqlite":
        return "sqlite:///" + str(tmp_path / "verifier.db")
    return request.getfixturevalue("postgres").new_database()


@pytest.fixture
def store(database_url):
    from machprint_verifier import Store
    store = Store(database_url, pool_size=20)
    store.upgrade()
    yield store
    store.close()


class TpmClient:
    """A client machine's TPM half: swtpm, and the machprint tool reading its anchor and answering challenges."""

    def __init__(self, tool: str, swtpm, scratch: Path) -> None:
        import base64
        import json
        import subprocess
        self.tool, self.swtpm, self.scratch = tool, swtpm, scratch
        self.environment = dict(os.environ, TSS2_LOG="all+none")
        out = subprocess.run([tool, "anchor", "--tpm", swtpm.tpm, "--json"], capture_output=True, text=True,
                             env=self.environment, timeout=120)
        assert out.returncode == 0, out.stderr
        self.info = json.loads(out.stdout)
        der = scratch / "ek.der"
        swtpm.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", str(der))
        self.ek_der = der.read_bytes()
        self.anchor = {"ek_public": base64.b64encode(self.ek_der).decode(), "ak_name": self.info["ak_name"],
                       "certificate": self.info["certificate"]}
        self.ek_public_sha256 = self.info["ek_public_sha256"]
        # The roots a verifier that accepts this software TPM is configured with.
        self.roots = scratch / "roots"
        (self.roots / "intermediates").mkdir(parents=True)
        ca = Path(swtpm.directory) / "ca"
        shutil.copy(ca / "swtpm-localca-rootca-cert.pem", self.roots / "root.pem")
        shutil.copy(ca / "issuercert.pem", self.roots / "intermediates" / "localca.pem")

    def answer(self, challenge_b64: str) -> str:
        """`machprint anchor activate FILE`: the secret, in hex."""
        import base64
        import subprocess
        import uuid
        path = self.scratch / f"challenge-{uuid.uuid4().hex}"
        path.write_bytes(base64.b64decode(challenge_b64))
        out = subprocess.run([self.tool, "anchor", "--tpm", self.swtpm.tpm, "activate", str(path)],
                             capture_output=True, text=True, env=self.environment, timeout=120)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()


@pytest.fixture(scope="session")
def tool():
    value = os.environ.get("MACHPRINT_TOOL")
    if not value or not Path(value).is_file():
        pytest.fail("MACHPRINT_TOOL must name the machprint tool of the build (the ctest entry sets it)")
    return value


@pytest.fixture(scope="session")
def tpm_client(tool, tmp_path_factory):
    sys.path.insert(0, str(REPOSITORY / "tests" / "anchor"))
    from swtpm_fixture import Swtpm, missing_programs
    absent = missing_programs()
    if absent:
        pytest.fail("swtpm and tpm2-tools are needed (scripts/install-deps): missing " + ", ".join(absent))
    with Swtpm() as swtpm:
        yield TpmClient(tool, swtpm, tmp_path_factory.mktemp("tpm"))
