"""A PostgreSQL server of the tests' own: initdb in a temporary folder,
listening on a Unix socket there only (no TCP), started and stopped by the
tests. initdb refuses root, so as root the server runs as an unprivileged
system user (machprint-pg, made when missing)."""
import os
import pwd
import shutil
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

BINARIES = Path(os.environ.get("MACHPRINT_PG_BIN", "/usr/lib/postgresql/15/bin"))
USER = "machprint-pg"


def missing() -> str:
    for program in ("initdb", "pg_ctl"):
        if not (BINARIES / program).is_file():
            return f"{BINARIES / program} (Debian: postgresql)"
    return ""


def _as_user():
    """The command prefix that runs a program as the server's user, and that user's uid and gid."""
    if os.getuid() != 0:
        return [], os.getuid(), os.getgid()
    try:
        entry = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", USER], check=True)
        entry = pwd.getpwnam(USER)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups", "--"], \
        entry.pw_uid, entry.pw_gid


class Postgres:
    def __init__(self) -> None:
        self.directory = None
        self.started = False

    def __enter__(self) -> "Postgres":
        prefix, uid, gid = _as_user()
        self.prefix = prefix
        self.directory = Path(tempfile.mkdtemp(prefix="machprint-pg-"))
        os.chmod(self.directory, 0o755)
        os.chown(self.directory, uid, gid)
        self.data = self.directory / "data"
        self.socket_dir = self.directory
        environment = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        subprocess.run([*prefix, str(BINARIES / "initdb"), "-D", str(self.data), "-A", "trust", "-U", "postgres",
                        "-E", "UTF8", "--no-sync"], check=True, capture_output=True, env=environment)
        options = (f"-c listen_addresses='' -k {self.socket_dir} -c fsync=off -c max_connections=200 "
                   "-c shared_buffers=64MB")
        subprocess.run([*prefix, str(BINARIES / "pg_ctl"), "-D", str(self.data), "-o", options, "-l",
                        str(self.directory / "log"), "-w", "-t", "60", "start"], check=True, capture_output=True,
                       env=environment)
        self.started = True
        return self

    def url(self, database: str = "postgres") -> str:
        return f"postgresql://postgres@/{database}?host={self.socket_dir}"

    def new_database(self) -> str:
        import psycopg2
        name = "t_" + uuid.uuid4().hex[:16]
        connection = psycopg2.connect(dbname="postgres", user="postgres", host=str(self.socket_dir))
        connection.autocommit = True
        with connection.cursor() as cursor:
            cursor.execute(f"CREATE DATABASE {name}")
        connection.close()
        return self.url(name)

    def __exit__(self, *exception) -> bool:
        if self.started:
            subprocess.run([*self.prefix, str(BINARIES / "pg_ctl"), "-D", str(self.data), "-m", "immediate", "-w",
                            "stop"], capture_output=True)
            self.started = False
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        return False
