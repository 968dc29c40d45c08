"""The tables, as the newest migration leaves them (migrations/ makes and
upgrades them; this module only names them for the queries).

Times are whole milliseconds since the epoch (UTC) in BIGINT columns: the
same on SQLite and PostgreSQL, with no time zone to lose."""
from sqlalchemy import (BigInteger, Boolean, Column, ForeignKey, Index, Integer, LargeBinary, MetaData, String, Table,
                        Text, UniqueConstraint)

metadata = MetaData()

products = Table(
    "products", metadata,
    Column("id", Integer, primary_key=True),
    Column("name", String(200), nullable=False, unique=True),
    Column("mask_positions", String(40), nullable=False),
    Column("key_fingerprint", String(32)),
    Column("created_at", BigInteger, nullable=False),
)

licences = Table(
    "licences", metadata,
    Column("id", Integer, primary_key=True),
    Column("product_id", Integer, ForeignKey("products.id"), nullable=False),
    Column("name", String(200), nullable=False),
    Column("key_hash", String(64), nullable=False, unique=True),
    Column("policy", Text, nullable=False),
    Column("revoked", Boolean, nullable=False, default=False),
    Column("created_at", BigInteger, nullable=False),
)

machines = Table(
    "machines", metadata,
    Column("id", Integer, primary_key=True),
    Column("licence_id", Integer, ForeignKey("licences.id"), nullable=False),
    Column("identifier", String(32), nullable=False),
    Column("status_pair", String(4), nullable=False),
    Column("indicator", Integer, nullable=False),
    Column("state", String(16), nullable=False),  # active, deactivated, revoked
    Column("ek_public_sha256", String(64)),
    Column("ek_public", LargeBinary),
    Column("ak_name", String(68)),
    Column("ak_public", LargeBinary),
    Column("snapshot", Text, nullable=False),  # the exact text the client sent
    Column("lease_expires", BigInteger, nullable=False),
    Column("created_at", BigInteger, nullable=False),
    Column("updated_at", BigInteger, nullable=False),
    UniqueConstraint("licence_id", "identifier", name="uq_machines_licence_identifier"),
)

instances = Table(
    "instances", metadata,
    Column("id", Integer, primary_key=True),
    Column("machine_id", Integer, ForeignKey("machines.id"), nullable=False),
    Column("instance_key", String(64), nullable=False),
    Column("lease_hash", String(64), nullable=False),
    Column("snapshot", Text, nullable=False),
    Column("address", String(64)),
    Column("lease_expires", BigInteger, nullable=False),
    Column("last_seen", BigInteger, nullable=False),
    UniqueConstraint("machine_id", "instance_key", name="uq_instances_machine_key"),
)

challenges = Table(
    "challenges", metadata,
    Column("id", String(64), primary_key=True),
    Column("licence_id", Integer, ForeignKey("licences.id"), nullable=False),
    Column("ek_public_sha256", String(64), nullable=False),
    Column("ak_name", String(68), nullable=False),
    Column("secret_hash", String(64), nullable=False),
    Column("state", String(16), nullable=False),  # open, used, failed
    Column("expires_at", BigInteger, nullable=False),
    Column("created_at", BigInteger, nullable=False),
    Column("address", String(64)),
    Column("evidence", Text, nullable=False),  # JSON: what the activation sent
)

events = Table(
    "events", metadata,
    Column("id", Integer, primary_key=True),
    Column("at", BigInteger, nullable=False),
    Column("licence_id", Integer),
    Column("machine_id", Integer),
    Column("kind", String(32), nullable=False),
    Column("reason", String(40)),
    Column("address", String(64)),
    Column("detail", Text),
    Index("ix_events_licence_at", "licence_id", "at"),
)

rate_counters = Table(
    "rate_counters", metadata,
    Column("bucket", String(200), primary_key=True),
    Column("window_start", BigInteger, nullable=False),
    Column("count", Integer, nullable=False),
)
