"""The guarantees, held by the database on both backends: seats and
one-time challenges under racing threads, identifiers once per licence,
leases that free seats, and the migrations."""
import json
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from sqlalchemy import func, select, text

from machines import Machine
from machprint_verifier import Claim, Config, Reason, Refusal, Store, Verifier, schema
from machprint_verifier.store import current_revision, upgrade

RACERS = 12


class Clock:
    def __init__(self, start: float = 1_800_000_000.0) -> None:
        self.now = start

    def __call__(self) -> float:
        return self.now


def licence(verifier, **policy):
    product = verifier.create_product("product")
    return verifier.create_licence(product["id"], "licence", policy)


def race(count, work):
    """Runs `work(n)` on `count` threads released together; the results and the reason codes refused."""
    barrier = threading.Barrier(count)

    def one(n):
        barrier.wait()
        try:
            return work(n)
        except Refusal as refusal:
            return refusal.reason

    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(one, range(count)))


def test_many_activations_racing_for_the_last_seat_give_exactly_one(store):
    verifier = Verifier(store)
    info, key = licence(verifier, seats=3)
    for n in range(2):
        verifier.activate(key, Claim(*Machine(f"early {n}").claim()))
    results = race(RACERS, lambda n: verifier.activate(key, Claim(*Machine(f"racer {n}").claim())))
    assert sum(1 for r in results if not isinstance(r, Reason)) == 1
    assert sorted(r for r in results if isinstance(r, Reason)) == [Reason.LICENCE_FULL] * (RACERS - 1)
    assert verifier.licence(info["id"])["machines_live"] == 3


def test_one_identifier_racing_against_itself_is_enrolled_once(store):
    verifier = Verifier(store)
    info, key = licence(verifier, seats=5, instances_per_machine=1)
    machine = Machine("same")
    results = race(RACERS, lambda n: verifier.activate(key, Claim(*machine.claim())))
    assert all(not isinstance(r, Reason) for r in results)  # the same instance again: a new lease each time
    with store.engine.connect() as connection:
        assert connection.execute(select(func.count()).select_from(schema.machines)).scalar_one() == 1
        assert connection.execute(select(func.count()).select_from(schema.instances)).scalar_one() == 1


def test_an_identifier_is_enrolled_once_per_licence_by_the_database(store):
    verifier = Verifier(store)
    info, key = licence(verifier)
    machine = Machine("a")
    verifier.activate(key, Claim(*machine.claim()))
    row = {"licence_id": info["id"], "identifier": machine.identifier, "status_pair": machine.status, "indicator": 0,
           "state": "active", "snapshot": "{}", "lease_expires": 0, "created_at": 0, "updated_at": 0}
    with pytest.raises(Exception, match="(?i)unique"):
        with store.transaction() as connection:
            connection.execute(schema.machines.insert().values(**row))


def test_a_machine_that_stops_checking_in_frees_its_seat_after_the_grace(store):
    clock = Clock()
    verifier = Verifier(store, Config(clock=clock))
    _, key = licence(verifier, seats=1, lease_seconds=100, grace_seconds=50)
    first = Machine("first")
    lease = verifier.activate(key, Claim(*first.claim())).lease
    clock.now += 120  # past the lease, within the grace: still held
    with pytest.raises(Refusal) as refused:
        verifier.activate(key, Claim(*Machine("second").claim()))
    assert refused.value.reason == Reason.LICENCE_FULL
    clock.now += 40   # past the grace
    verifier.activate(key, Claim(*Machine("second").claim()))
    # The first comes back: its seat is gone.
    with pytest.raises(Refusal) as refused:
        verifier.check_in(key, Claim(*first.claim()), lease)
    assert refused.value.reason == Reason.LICENCE_FULL


def test_rate_limits_count_in_the_database_per_licence_and_address(store):
    verifier = Verifier(store)
    _, key = licence(verifier, seats=10, attempts_per_hour_per_address=3, attempts_per_hour_per_licence=5)
    for n in range(3):
        verifier.activate(key, Claim(*Machine(f"m{n}").claim()), "192.0.2.1")
    with pytest.raises(Refusal) as refused:
        verifier.activate(key, Claim(*Machine("m3").claim()), "192.0.2.1")
    assert refused.value.reason == Reason.RATE_LIMITED
    verifier.activate(key, Claim(*Machine("m4").claim()), "192.0.2.2")
    with pytest.raises(Refusal) as refused:  # the licence's sixth attempt, from any address
        verifier.activate(key, Claim(*Machine("m5").claim()), "192.0.2.3")
    assert refused.value.reason == Reason.RATE_LIMITED


def test_first_attempts_racing_on_a_new_rate_bucket_are_all_counted(store):
    # Every racer's first attempt in a fresh window: one inserts the bucket's
    # row, the others count on in it, none fails on the key.
    verifier = Verifier(store)
    _, key = licence(verifier, seats=RACERS, attempts_per_hour_per_address=RACERS - 2)
    results = race(RACERS, lambda n: verifier.activate(key, Claim(*Machine(f"rate {n}").claim()), "192.0.2.9"))
    assert results.count(Reason.RATE_LIMITED) == 2
    with store.engine.connect() as connection:
        counted = connection.execute(select(schema.rate_counters.c.count).where(
            schema.rate_counters.c.bucket.like("address:%"))).scalar_one()
    assert counted == RACERS


def test_a_database_of_the_first_schema_upgrades_and_its_rows_still_verify(database_url):
    store = Store(database_url)
    try:
        upgrade(store.engine, "0001")
        assert current_revision(store.engine) == "0001"
        machine = Machine("old")
        from machprint_verifier.service import _hash
        key = "mpl_made-by-the-first-schema"
        with store.transaction() as connection:
            # Rows as the first schema's verifier wrote them, with a policy of its time (fewer members).
            connection.execute(text("INSERT INTO products (id, name, mask_positions, created_at) "
                                    "VALUES (1, 'old', '3,11,7,14,0,9', 0)"))
            connection.execute(text("INSERT INTO licences (id, product_id, name, key_hash, policy, revoked, created_at)"
                                    " VALUES (1, 1, 'old', :hash, :policy, false, 0)"),
                               {"hash": _hash(key), "policy": json.dumps({"seats": 1, "lease_seconds": 10 ** 9})})
            connection.execute(text(
                "INSERT INTO machines (id, licence_id, identifier, status_pair, indicator, state, snapshot, "
                "lease_expires, created_at, updated_at) VALUES (1, 1, :id, :pair, 0, 'active', :snapshot, :far, 0, 0)"),
                {"id": machine.identifier, "pair": machine.status, "snapshot": machine.snapshot(), "far": 10 ** 15})
            connection.execute(text(
                "INSERT INTO instances (machine_id, instance_key, lease_hash, snapshot, lease_expires, last_seen) "
                "VALUES (1, '', :lease, :snapshot, :far, 0)"),
                {"lease": _hash("mpi_old-lease"), "snapshot": machine.snapshot(), "far": 10 ** 15})
        store.upgrade()
        assert current_revision(store.engine) == "0002"
        verifier = Verifier(store)
        result = verifier.check_in(key, Claim(*machine.claim()), "mpi_old-lease")
        assert (result.verdict, result.machine_id) == ("same_instance", 1)
        with pytest.raises(Refusal) as refused:  # the seat is still counted
            verifier.activate(key, Claim(*Machine("new").claim()))
        assert refused.value.reason == Reason.LICENCE_FULL
    finally:
        store.close()


def test_the_openapi_document_in_the_docs_is_the_one_served():
    """docs/verifier-openapi.json is regenerated with `python3 -m machprint_verifier openapi`."""
    from conftest import REPOSITORY
    from machprint_verifier.api import create_app, openapi_document
    served = openapi_document(create_app(Verifier(None), None))  # type: ignore[arg-type]
    assert (REPOSITORY / "docs" / "verifier-openapi.json").read_text() == served, \
        "regenerate: python3 -m machprint_verifier openapi > docs/verifier-openapi.json"


def test_every_reason_code_has_its_status_in_the_docs_table():
    import re
    from conftest import REPOSITORY
    from machprint_verifier import STATUS, Reason
    page = (REPOSITORY / "docs" / "VERIFIER.md").read_text()
    section = page.split("## Reason codes", 1)[1].split("\n## ", 1)[0]
    table = dict(re.findall(r"^\| `([a-z_]+)` \| (\d{3}) \|", section, re.M))
    assert {reason.value: str(STATUS[reason]) for reason in Reason} == table
