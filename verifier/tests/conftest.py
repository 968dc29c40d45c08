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
