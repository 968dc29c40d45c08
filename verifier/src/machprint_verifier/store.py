"""The database: an engine set up so that the guarantees hold in it.

SQLite (a file, WAL): every transaction begins with BEGIN IMMEDIATE, so two
writers never both read a count and then both write; the second waits
(busy timeout) instead of failing. PostgreSQL: READ COMMITTED, and the
decisions that count (seats, instances) lock the licence's row first with
SELECT ... FOR UPDATE, so racers on any number of processes or hosts queue
on that row."""
import contextlib
import os
from pathlib import Path
from typing import Iterator, Optional

from sqlalchemy import create_engine, event, select
from sqlalchemy.engine import Connection, Engine
from sqlalchemy.pool import QueuePool

from . import schema

MIGRATIONS = Path(__file__).resolve().parent / "migrations"
SQLITE_BUSY_MS = 30000
#: The execution option that makes a SQLite transaction begin with BEGIN IMMEDIATE.
IMMEDIATE = "machprint_immediate"


def sqlite_url(data_dir: "os.PathLike[str] | str") -> str:
    return "sqlite:///" + str(Path(data_dir).resolve() / "verifier.db")


def make_engine(url: str, pool_size: int = 5) -> Engine:
    if url.startswith("sqlite"):
        # A pool of open connections (SQLAlchemy 1.4 would open and close the file per use, and the
        # last close of a WAL database checkpoints it).
        engine = create_engine(url, future=True, poolclass=QueuePool, pool_size=pool_size, max_overflow=pool_size,
                               connect_args={"check_same_thread": False, "timeout": SQLITE_BUSY_MS / 1000})

        @event.listens_for(engine, "connect")
        def _connect(dbapi_connection, _record):  # pragma: no cover - exercised by every SQLite test
            # The driver's own transaction handling off: ours (below) begins them.
            dbapi_connection.isolation_level = None
            cursor = dbapi_connection.cursor()
            cursor.execute("PRAGMA journal_mode=WAL")
            cursor.execute("PRAGMA synchronous=NORMAL")
            cursor.execute("PRAGMA foreign_keys=ON")
            cursor.execute(f"PRAGMA busy_timeout={SQLITE_BUSY_MS}")
            cursor.close()

        @event.listens_for(engine, "begin")
        def _begin(connection):
            # Writers take the write lock at once (Store.transaction); readers read a snapshot (WAL).
            immediate = connection.get_execution_options().get(IMMEDIATE, False)
            connection.exec_driver_sql("BEGIN IMMEDIATE" if immediate else "BEGIN")

        return engine
    if url.startswith("postgresql://"):
        url = "postgresql+psycopg2://" + url[len("postgresql://"):]
    return create_engine(url, future=True, pool_size=pool_size, max_overflow=pool_size, pool_pre_ping=True)


class Store:
    """The engine and the transactions the verifier's decisions run in."""

    def __init__(self, url: str, pool_size: int = 5) -> None:
        self.url = url
        self.engine = make_engine(url, pool_size)
        self.is_postgresql = self.engine.dialect.name == "postgresql"

    @contextlib.contextmanager
    def transaction(self) -> Iterator[Connection]:
        """A write transaction: on SQLite it holds the database's write lock from its first statement."""
        with self.engine.connect().execution_options(**{IMMEDIATE: True}) as connection:
            with connection.begin():
                yield connection

    def lock_licence(self, connection: Connection, licence_id: int) -> None:
        """Holds the licence's row until the transaction ends (PostgreSQL);
        on SQLite the transaction already holds the database's write lock."""
        if self.is_postgresql:
            connection.execute(select(schema.licences.c.id).where(schema.licences.c.id == licence_id)
                               .with_for_update()).first()

    def lock_machine(self, connection: Connection, machine_id: int):
        """The machine's row, held until the transaction ends (PostgreSQL; SQLite: the write lock)."""
        machines = schema.machines
        query = select(machines).where(machines.c.id == machine_id)
        return connection.execute(query.with_for_update() if self.is_postgresql else query).first()

    def upgrade(self, revision: str = "head") -> None:
        upgrade(self.engine, revision)

    def close(self) -> None:
        self.engine.dispose()


def alembic_config(engine: Optional[Engine] = None):
    from alembic.config import Config
    config = Config()
    config.set_main_option("script_location", str(MIGRATIONS))
    if engine is not None:
        config.attributes["engine"] = engine
    return config


def upgrade(engine: Engine, revision: str = "head") -> None:
    from alembic import command
    command.upgrade(alembic_config(engine), revision)


def current_revision(engine: Engine) -> Optional[str]:
    from alembic.runtime.migration import MigrationContext
    with engine.connect() as connection:
        return MigrationContext.configure(connection).get_current_revision()
