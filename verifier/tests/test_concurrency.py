"""One challenge answered many times at once wins once, on both databases;
and two server processes on one PostgreSQL keep the seat limit and the
one-time challenge."""
import threading
from concurrent.futures import ThreadPoolExecutor

from loopback import Api, ProcessServer
from machines import Machine
from machprint_verifier import Claim, Config, Reason, Verifier
from test_store import RACERS, race


def test_one_challenge_answered_many_times_at_once_succeeds_once(store, tpm_client):
    verifier = Verifier(store, Config(ek_roots=tpm_client.roots))
    product = verifier.create_product("product")
    _, key = verifier.create_licence(product["id"], "licence", {"allow_software_tpm": True})
    from machprint_verifier.evidence import AnchorClaim
    import base64
    anchor = AnchorClaim(tpm_client.ek_der, tpm_client.anchor["ak_name"],
                         base64.b64decode(tpm_client.anchor["certificate"]))
    identifier, status, snapshot = Machine("anchored").claim()
    challenge = verifier.activate(key, Claim(identifier, status, snapshot, anchor))
    assert challenge.status == "challenge"
    secret = tpm_client.answer(base64.b64encode(challenge.challenge).decode())
    results = race(RACERS, lambda n: verifier.answer(key, challenge.challenge_id, secret,
                                                     tpm_client.ek_public_sha256))
    assert sum(1 for r in results if not isinstance(r, Reason)) == 1
    assert [r for r in results if isinstance(r, Reason)] == [Reason.CHALLENGE_REPLAYED] * (RACERS - 1)


def _race_http(urls, bodies, path):
    """Sends each body at once, alternating between the servers; the status codes and reasons."""
    barrier = threading.Barrier(len(bodies))
    clients = [Api(url) for url in urls]

    def one(n):
        barrier.wait()
        response = clients[n % len(clients)].post(path, bodies[n])
        return response.status_code, response.json().get("reason")

    try:
        with ThreadPoolExecutor(len(bodies)) as pool:
            return list(pool.map(one, range(len(bodies))))
    finally:
        for client in clients:
            client.close()


def test_two_server_processes_on_one_postgresql_keep_the_guarantees(postgres, tpm_client, tmp_path):
    url = postgres.new_database()
    arguments = ["--database", url, "--ek-roots", str(tpm_client.roots)]
    with ProcessServer(tmp_path / "data", *arguments) as first, ProcessServer(tmp_path / "data", *arguments) as second:
        api = Api(first.url, first.admin_token)
        try:
            licence = api.licence({"seats": 2, "allow_software_tpm": True})
            key = licence["licence_key"]

            def body(machine):
                identifier, status, snapshot = machine.claim()
                return {"licence_key": key, "identifier": identifier, "status": status, "snapshot": snapshot}

            assert api.post("/v1/activate", body(Machine("first in"))).status_code == 200
            results = _race_http([first.url, second.url], [body(Machine(f"racer {n}")) for n in range(RACERS)],
                                 "/v1/activate")
            assert sorted(results).count((200, None)) == 1, results
            assert sorted(results).count((409, "licence_full")) == RACERS - 1, results

            # One challenge, answered through both processes at once.
            api.admin("PATCH", f"/v1/admin/licences/{licence['id']}", json={"policy": {"seats": 3}})
            response = api.post("/v1/activate", {**body(Machine("anchored")), "anchor": tpm_client.anchor})
            assert response.status_code == 202, response.text
            challenge = response.json()
            answer = {"licence_key": key, "challenge_id": challenge["challenge_id"],
                      "secret": tpm_client.answer(challenge["challenge"]),
                      "ek_public_sha256": tpm_client.ek_public_sha256}
            results = _race_http([first.url, second.url], [answer] * RACERS, "/v1/answer")
            assert results.count((200, None)) == 1, results
            assert results.count((409, "challenge_replayed")) == RACERS - 1, results
            assert api.admin("GET", f"/v1/admin/licences/{licence['id']}")["machines_live"] == 3
        finally:
            api.close()
