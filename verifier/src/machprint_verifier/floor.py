"""The bench's floor: an endpoint of the same stack that takes the check-in's
body and runs the check-in's SQL statements, without validation or
decisions (bench/verifier_bench.py compares the two). Served only with
``serve --floor``."""
from typing import Any, Dict

from fastapi import Request
from sqlalchemy import func, select, update

from . import schema
from .service import _hash


def add_floor(app, verifier) -> None:
    from .api import CheckInRequest

    @app.post("/v1/floor/check-in", include_in_schema=False)
    def floor(body: CheckInRequest, request: Request) -> Dict[str, Any]:
        store, l, m, i = verifier.store, schema.licences, schema.machines, schema.instances
        now = verifier.now()
        with store.engine.connect() as connection:
            licence = connection.execute(select(l.c.id, l.c.policy).where(l.c.key_hash == _hash(body.licence_key))).first()
        with store.transaction() as connection:
            licence_id = licence.id if licence else 0
            machine = connection.execute(select(m).where(m.c.licence_id == licence_id,
                                                         m.c.identifier == body.identifier)).first()
            machine_id = machine.id if machine else 0
            store.lock_machine(connection, machine_id)
            instance = connection.execute(select(i).where(i.c.machine_id == machine_id, i.c.instance_key == "")).first()
            connection.execute(update(i).where(i.c.id == (instance.id if instance else 0)).values(last_seen=now))
            connection.execute(select(func.max(i.c.lease_expires)).where(i.c.machine_id == machine_id)).scalar()
            connection.execute(update(m).where(m.c.id == machine_id).values(updated_at=now))
        return {"verdict": "floor", "machine_id": machine_id}
