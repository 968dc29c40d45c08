"""Rate limits kept in the database (shared by every verifier process), and
the event log indexed for a licence's history.

Revision ID: 0002
Revises: 0001
"""
import sqlalchemy as sa
from alembic import op

revision = "0002"
down_revision = "0001"
branch_labels = None
depends_on = None


def upgrade() -> None:
    op.create_table(
        "rate_counters",
        sa.Column("bucket", sa.String(200), primary_key=True),
        sa.Column("window_start", sa.BigInteger, nullable=False),
        sa.Column("count", sa.Integer, nullable=False))
    op.create_index("ix_events_licence_at", "events", ["licence_id", "at"])


def downgrade() -> None:
    op.drop_index("ix_events_licence_at", "events")
    op.drop_table("rate_counters")
