"""The first schema: products, licences, machines, their instances,
challenges and the event log.

Revision ID: 0001
Revises:
"""
import sqlalchemy as sa
from alembic import op

revision = "0001"
down_revision = None
branch_labels = None
depends_on = None


def upgrade() -> None:
    op.create_table(
        "products",
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("name", sa.String(200), nullable=False, unique=True),
        sa.Column("mask_positions", sa.String(40), nullable=False),
        sa.Column("key_fingerprint", sa.String(32)),
        sa.Column("created_at", sa.BigInteger, nullable=False))
    op.create_table(
        "licences",
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("product_id", sa.Integer, sa.ForeignKey("products.id"), nullable=False),
        sa.Column("name", sa.String(200), nullable=False),
        sa.Column("key_hash", sa.String(64), nullable=False, unique=True),
        sa.Column("policy", sa.Text, nullable=False),
        sa.Column("revoked", sa.Boolean, nullable=False),
        sa.Column("created_at", sa.BigInteger, nullable=False))
    op.create_table(
        "machines",
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("licence_id", sa.Integer, sa.ForeignKey("licences.id"), nullable=False),
        sa.Column("identifier", sa.String(32), nullable=False),
        sa.Column("status_pair", sa.String(4), nullable=False),
        sa.Column("indicator", sa.Integer, nullable=False),
        sa.Column("state", sa.String(16), nullable=False),
        sa.Column("ek_public_sha256", sa.String(64)),
        sa.Column("ek_public", sa.LargeBinary),
        sa.Column("ak_name", sa.String(68)),
        sa.Column("ak_public", sa.LargeBinary),
        sa.Column("snapshot", sa.Text, nullable=False),
        sa.Column("lease_expires", sa.BigInteger, nullable=False),
        sa.Column("created_at", sa.BigInteger, nullable=False),
        sa.Column("updated_at", sa.BigInteger, nullable=False),
        sa.UniqueConstraint("licence_id", "identifier", name="uq_machines_licence_identifier"))
    op.create_table(
        "instances",
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("machine_id", sa.Integer, sa.ForeignKey("machines.id"), nullable=False),
        sa.Column("instance_key", sa.String(64), nullable=False),
        sa.Column("lease_hash", sa.String(64), nullable=False),
        sa.Column("snapshot", sa.Text, nullable=False),
        sa.Column("address", sa.String(64)),
        sa.Column("lease_expires", sa.BigInteger, nullable=False),
        sa.Column("last_seen", sa.BigInteger, nullable=False),
        sa.UniqueConstraint("machine_id", "instance_key", name="uq_instances_machine_key"))
    op.create_table(
        "challenges",
        sa.Column("id", sa.String(64), primary_key=True),
        sa.Column("licence_id", sa.Integer, sa.ForeignKey("licences.id"), nullable=False),
        sa.Column("ek_public_sha256", sa.String(64), nullable=False),
        sa.Column("ak_name", sa.String(68), nullable=False),
        sa.Column("secret_hash", sa.String(64), nullable=False),
        sa.Column("state", sa.String(16), nullable=False),
        sa.Column("expires_at", sa.BigInteger, nullable=False),
        sa.Column("created_at", sa.BigInteger, nullable=False),
        sa.Column("address", sa.String(64)),
        sa.Column("evidence", sa.Text, nullable=False))
    op.create_table(
        "events",
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("at", sa.BigInteger, nullable=False),
        sa.Column("licence_id", sa.Integer),
        sa.Column("machine_id", sa.Integer),
        sa.Column("kind", sa.String(32), nullable=False),
        sa.Column("reason", sa.String(40)),
        sa.Column("address", sa.String(64)),
        sa.Column("detail", sa.Text))


def downgrade() -> None:
    for table in ("events", "challenges", "instances", "machines", "licences", "products"):
        op.drop_table(table)
