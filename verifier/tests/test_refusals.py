"""Every refusal over HTTP on loopback, to its exact reason code and status,
on both databases; and a refused request changes no seat, machine or
instance."""
import json

import pytest
from sqlalchemy import select

from loopback import ADMIN_TOKEN, Api, ThreadServer
from machines import Machine, pair_for
from machprint_verifier import Config, schema

BASE = {"seats": 1, "allow_software_tpm": True, "challenge_seconds": 60}


class Clock:
    def __init__(self) -> None:
        self.now = 1_800_000_000.0

    def __call__(self) -> float:
        return self.now


class Case:
    """Context of one case: the API, a licence with `policy`, the TPM client and the clock."""

    def __init__(self, api, key, tpm, clock, machine):
        self.api, self.key, self.tpm, self.clock, self.machine = api, key, tpm, clock, machine

    def body(self, machine=None, **change):
        machine = machine or self.machine
        identifier, status, snapshot = machine.claim()
        return {"licence_key": self.key, "identifier": identifier, "status": status, "snapshot": snapshot, **change}

    def activate(self, **change):
        return self.api.post("/v1/activate", self.body(**change))

    def challenge(self):
        response = self.activate(anchor=self.tpm.anchor)
        assert response.status_code == 202, response.text
        return response.json()

    def answer(self, challenge, secret=None, ek=None, key=None):
        secret = secret if secret is not None else self.tpm.answer(challenge["challenge"])
        return self.api.post("/v1/answer", {"licence_key": key or self.key, "challenge_id": challenge["challenge_id"],
                                            "secret": secret, "ek_public_sha256": ek or self.tpm.ek_public_sha256})


def replayed(case):
    challenge = case.challenge()
    assert case.answer(challenge).status_code == 200
    return case.answer(challenge)


def expired(case):
    challenge = case.challenge()
    secret = case.tpm.answer(challenge["challenge"])
    case.clock.now += 61
    return case.answer(challenge, secret)


def other_ek(case):
    return case.answer(case.challenge(), ek="ab" * 32)


def wrong_secret(case):
    challenge = case.challenge()
    secret = case.tpm.answer(challenge["challenge"])
    wrong = ("00" if secret[:2] != "00" else "01") + secret[2:]
    response = case.answer(challenge, wrong)
    assert case.answer(challenge, secret).json()["reason"] == "challenge_replayed"  # spent by the wrong answer
    return response


def not_yours(case):
    challenge = case.challenge()
    other = case.api.licence(BASE)["licence_key"]
    return case.answer(challenge, key=other)


def full(case):
    assert case.activate().status_code == 200
    return case.api.post("/v1/activate", case.body(Machine("another")))


def software_tpm(case):
    case.api.admin("PATCH", f"/v1/admin/licences/{case.licence_id}", json={"policy": {"allow_software_tpm": False}})
    return case.activate(anchor=case.tpm.anchor)


def virtual_machine(case):
    case.api.admin("PATCH", f"/v1/admin/licences/{case.licence_id}",
                   json={"policy": {"allow_virtual_machines": False}})
    return case.api.post("/v1/activate", case.body(Machine("vm", indicator=2)))


def root_not_trusted(case):
    """The certificate validates against a configured root, but not one this licence trusts."""
    case.api.admin("PATCH", f"/v1/admin/licences/{case.licence_id}", json={"policy": {"ek_roots": ["another.pem"]}})
    return case.activate(anchor=case.tpm.anchor)


def ak_public_of_another_key(case):
    """An attestation key public area that is not the key the name names."""
    import base64
    area = b"\x00\x01" + b"\x23" * 60
    return case.activate(anchor={**case.tpm.anchor, "ak_public": base64.b64encode(len(area).to_bytes(2, "big")
                                                                                   + area).decode()})


def zero_identifier(case):
    return case.activate(identifier="0" * 32, status="0100")


def pair_not_belonging(case):
    status = case.machine.status
    return case.activate(status=f"{int(status[:2], 16) ^ 1:02x}{status[2:]}")


def malformed_identifier(case):
    return case.activate(identifier="xyz")


def malformed_snapshot(case):
    return case.activate(snapshot='{"format": 1, "identifier": 1e400}')


def snapshot_of_another(case):
    return case.activate(snapshot=Machine("other").snapshot())


def unknown_licence(case):
    return case.activate(licence_key="mpl_not-a-licence")


def malformed_json(case):
    return case.api.http.post("/v1/activate", content=b'{"licence_key": ', headers={"content-type": "application/json"})


def too_large(case):
    return case.activate(snapshot="x" * (300 * 1024))


def too_large_streamed(case):
    """No length declared: the limit holds while the body streams in."""
    chunk = b" " * 65536

    def chunks():
        yield b'{"licence_key": "x", "snapshot": "'
        for _ in range(6):
            yield chunk
        yield b'"}'

    return case.api.http.post("/v1/activate", content=chunks(), headers={"content-type": "application/json"})


def rate_limited(case):
    case.api.admin("PATCH", f"/v1/admin/licences/{case.licence_id}",
                   json={"policy": {"attempts_per_hour_per_address": 1, "seats": 5}})
    assert case.activate().status_code == 200
    response = case.api.post("/v1/activate", case.body(Machine("second")))
    assert int(response.headers["retry-after"]) > 0
    return response


def licence_revoked(case):
    case.api.admin("PATCH", f"/v1/admin/licences/{case.licence_id}", json={"revoked": True})
    return case.activate()


def container(case):
    case.api.admin("PATCH", f"/v1/admin/licences/{case.licence_id}", json={"policy": {"allow_containers": False}})
    return case.api.post("/v1/activate", case.body(Machine("replica", container="c1")))


def thin(case):
    identifier, status, snapshot = case.machine.claim(thin=True)
    return case.activate(snapshot=snapshot)


def anchor_required(case):
    case.api.admin("PATCH", f"/v1/admin/licences/{case.licence_id}", json={"policy": {"require_anchor": True}})
    return case.activate()


def check_in_unknown(case):
    return case.api.post("/v1/check-in", case.body(Machine("never activated")))


def admin_token(case):
    return case.api.http.get("/v1/admin/products", headers={"Authorization": "Bearer " + ADMIN_TOKEN[:-1] + "X"})


CASES = [
    (replayed, "challenge_replayed", 409),
    (expired, "challenge_expired", 410),
    (other_ek, "challenge_other_ek", 403),
    (wrong_secret, "wrong_answer", 403),
    (not_yours, "challenge_not_yours", 403),
    (zero_identifier, "failure_identifier", 400),
    (pair_not_belonging, "pair_mismatch", 400),
    (full, "licence_full", 409),
    (software_tpm, "software_tpm_refused", 403),
    (root_not_trusted, "ek_certificate_invalid", 403),
    (ak_public_of_another_key, "malformed_anchor", 400),
    (virtual_machine, "virtual_machine_refused", 403),
    (malformed_identifier, "malformed_identifier", 400),
    (malformed_snapshot, "malformed_snapshot", 400),
    (snapshot_of_another, "snapshot_mismatch", 400),
    (unknown_licence, "unknown_licence", 401),
    (malformed_json, "malformed_request", 400),
    (too_large, "body_too_large", 413),
    (too_large_streamed, "body_too_large", 413),
    (rate_limited, "rate_limited", 429),
    (licence_revoked, "licence_revoked", 403),
    (container, "container_refused", 403),
    (thin, "thin_identifier", 403),
    (anchor_required, "anchor_required", 403),
    (check_in_unknown, "not_activated", 404),
    (admin_token, "admin_token", 401),
]


def _state(store):
    with store.engine.connect() as connection:
        return [sorted(tuple(row) for row in connection.execute(select(table)))
                for table in (schema.machines, schema.instances, schema.licences)]


@pytest.mark.parametrize("make, reason, status", CASES, ids=[c[0].__name__ for c in CASES])
def test_refusal(make, reason, status, store, tpm_client, request):
    clock = Clock()
    with ThreadServer(store, Config(ek_roots=tpm_client.roots, clock=clock)) as server:
        api = Api(server.url)
        try:
            licence = api.licence(BASE)
            case = Case(api, licence["licence_key"], tpm_client, clock, Machine("machine"))
            case.licence_id = licence["id"]
            before = []

            original_post = api.http.post

            def recording_post(*args, **kwargs):
                before.append(_state(store))
                return original_post(*args, **kwargs)

            api.http.post = recording_post
            response = make(case)
            assert (response.status_code, response.json().get("reason")) == (status, reason), response.text
            assert response.json()["message"]
            if before:
                # The refused request (the last one sent) changed no machine, instance or licence.
                assert _state(store) == before[-1]
            if reason in ("licence_full", "software_tpm_refused", "virtual_machine_refused", "wrong_answer",
                          "challenge_replayed"):
                events = api.admin("GET", f"/v1/admin/events?licence_id={licence['id']}")
                assert any(e["reason"] == reason for e in events), events
            # No secret in the event log.
            log = json.dumps(api.admin("GET", "/v1/admin/events"))
            assert licence["licence_key"] not in log
        finally:
            api.close()
