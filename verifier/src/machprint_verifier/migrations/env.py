"""Alembic's environment: migrations run on the engine the verifier hands
over (Store.upgrade), or on the URL of ``sqlalchemy.url`` for the alembic
command line."""
from alembic import context
from sqlalchemy import engine_from_config, pool

config = context.config


def run() -> None:
    engine = config.attributes.get("engine")
    if engine is None:
        engine = engine_from_config(config.get_section(config.config_ini_section) or {}, prefix="sqlalchemy.",
                                    poolclass=pool.NullPool, future=True)
    from machprint_verifier.store import IMMEDIATE
    with engine.connect().execution_options(**{IMMEDIATE: True}) as connection:
        context.configure(connection=connection, render_as_batch=connection.dialect.name == "sqlite")
        with context.begin_transaction():
            context.run_migrations()
        if connection.in_transaction():
            connection.commit()


run()
