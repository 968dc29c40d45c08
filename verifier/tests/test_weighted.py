"""The weighted "same machine" rule in check-ins, on both databases: each of
its three answers (the same machine moves the licence; another machine
activates on a seat of its own; "ask for proof" asks for the anchor where
this licence has proven the machine's TPM, else refuses), the policy's
threshold, a TPM digest a snapshot claims deciding nothing, and a challenge
answered under the new identifier moving the licence; one over HTTP."""
import base64
import json

import pytest

from loopback import Api, ThreadServer
from machines import Machine
from machprint_verifier import Claim, Config, Reason, Refusal, Verifier
from machprint_verifier.evidence import AnchorClaim


def refused(call) -> Refusal:
    with pytest.raises(Refusal) as refusal:
        call()
    return refusal.value


def new_adapter(machine):
    machine.adapters[0] = "ab" * 16


def new_board(machine):  # firmware and every on-board adapter: score 12 on the test machines
    machine.parts["firmware"] = "ef" * 16
    machine.adapters = ["01" * 16, "02" * 16, "03" * 16]


def new_unit(machine):  # the disk and every adapter: nothing of the unit is left
    machine.parts["disk"] = "cd" * 16
    machine.adapters = ["01" * 16, "02" * 16, "03" * 16]


@pytest.mark.parametrize("change, matching, answer", [
    (new_adapter, {}, "same_machine_rebound"),
    (new_board, {}, "same_machine_rebound"),                           # the default threshold, 12
    (new_adapter, {"rebind": False}, Reason.REBIND_REFUSED),
    (new_board, {"threshold": 20}, Reason.SAME_MACHINE_UNPROVEN),      # ask for proof; no TPM proven
    (new_unit, {}, Reason.NOT_ACTIVATED),                              # another machine
])
def test_check_ins_under_a_new_identifier_take_the_weighted_answer(store, change, matching, answer):
    verifier = Verifier(store)
    product = verifier.create_product("product")
    info, key = verifier.create_licence(product["id"], "licence",
                                        {"seats": 1, "matching": {"rule": "weighted", **matching}})
    machine = Machine("m", adapters=3)
    lease = verifier.activate(key, Claim(*machine.claim())).lease
    before = machine.identifier
    change(machine)
    for presented in (lease, None):  # the machine of the lease, or any of the licence's machines
        if isinstance(answer, Reason):
            assert refused(lambda: verifier.check_in(key, Claim(*machine.claim()), presented)).reason == answer
            continue
        result = verifier.check_in(key, Claim(*machine.claim()), presented)
        assert (result.verdict, result.identifier) == (answer, machine.identifier)
        break
    machines = verifier.machines(info["id"])
    assert [m["identifier"] for m in machines] == [before if isinstance(answer, Reason) else machine.identifier]
    if answer == Reason.NOT_ACTIVATED:
        # Another machine: it activates as a new machine and needs a seat of its own.
        assert refused(lambda: verifier.activate(key, Claim(*machine.claim()))).reason == Reason.LICENCE_FULL
        verifier.update_licence(info["id"], {"seats": 2})
        assert verifier.activate(key, Claim(*machine.claim())).verdict == "activated"
        assert len(verifier.machines(info["id"])) == 2


def test_a_bad_weighted_threshold_is_refused_and_the_default_is_the_packages(store):
    import machprint
    verifier = Verifier(store)
    product = verifier.create_product("product")
    for threshold in (0, 2.5, True, "12"):
        with pytest.raises(Refusal) as refusal:
            verifier.create_licence(product["id"], "licence", {"matching": {"rule": "weighted", "threshold": threshold}})
        assert refusal.value.reason == Reason.MALFORMED_REQUEST
    info, _ = verifier.create_licence(product["id"], "licence", {"matching": {"rule": "weighted"}})
    assert info["policy"]["matching"] == {"rule": "weighted", "threshold": None, "rebind": True}
    assert machprint.DEFAULT_THRESHOLD == 12  # what threshold None means; docs/VERIFIER.md says so


def _anchor(tpm_client) -> AnchorClaim:
    return AnchorClaim(tpm_client.ek_der, tpm_client.anchor["ak_name"],
                       base64.b64decode(tpm_client.anchor["certificate"]))


def _claiming_ek(machine, digest: str):
    """The machine's claim, its snapshot listing a TPM endorsement key digest (kind 11)."""
    identifier, status, snapshot = machine.claim()
    document = json.loads(snapshot)
    document["components"].append({"kind": 11, "index": 0, "present": True, "digest": digest[:32], "warnings": []})
    return identifier, status, json.dumps(document)


def test_ask_for_proof_asks_for_the_anchor_and_its_answer_moves_the_licence(store, tpm_client):
    verifier = Verifier(store, Config(ek_roots=tpm_client.roots))
    product = verifier.create_product("product")
    info, key = verifier.create_licence(product["id"], "licence", {
        "seats": 1, "allow_software_tpm": True, "matching": {"rule": "weighted", "threshold": 20}})
    machine = Machine("anchored", adapters=3)
    challenge = verifier.activate(key, Claim(*machine.claim(), _anchor(tpm_client)))
    secret = tpm_client.answer(base64.b64encode(challenge.challenge).decode())
    first = verifier.answer(key, challenge.challenge_id, secret, tpm_client.ek_public_sha256)
    assert first.verdict == "activated"

    new_board(machine)
    # A snapshot that lists the proven TPM's digest proves nothing: the check-in still asks.
    for claim in (machine.claim(), _claiming_ek(machine, tpm_client.ek_public_sha256)):
        refusal = refused(lambda: verifier.check_in(key, Claim(*claim), first.lease))
        assert refusal.reason == Reason.ANCHOR_REQUESTED and refusal.status == 403
        assert refusal.details["machine_id"] == first.machine_id
    assert verifier.machines(info["id"])[0]["identifier"] != machine.identifier

    # Activating with the anchor: a challenge; its answer proves the same TPM, and the licence moves.
    challenge = verifier.activate(key, Claim(*machine.claim(), _anchor(tpm_client)))
    assert challenge.status == "challenge"
    secret = tpm_client.answer(base64.b64encode(challenge.challenge).decode())
    moved = verifier.answer(key, challenge.challenge_id, secret, tpm_client.ek_public_sha256)
    assert (moved.verdict, moved.machine_id) == ("same_machine_rebound", first.machine_id)
    machines = verifier.machines(info["id"])
    assert [m["identifier"] for m in machines] == [machine.identifier]
    assert verifier.check_in(key, Claim(*machine.claim()), moved.lease).verdict == "same_instance"
    assert any(e["kind"] == "rebound" for e in verifier.events(info["id"]))


def test_the_weighted_answers_over_http(store):
    with ThreadServer(store) as server:
        api = Api(server.url)
        try:
            licence = api.licence({"seats": 1, "matching": {"rule": "weighted", "threshold": 20}})
            assert licence["policy"]["matching"]["rule"] == "weighted"
            machine = Machine("m", adapters=3)
            identifier, status, snapshot = machine.claim()
            body = {"licence_key": licence["licence_key"], "identifier": identifier, "status": status,
                    "snapshot": snapshot}
            activated = api.post("/v1/activate", body).json()
            cases = [(new_adapter, 200, "same_machine_rebound"), (new_board, 403, "same_machine_unproven"),
                     (new_unit, 404, "not_activated")]
            for change, status_code, answer in cases:
                changed = Machine("m", adapters=3)
                changed.parts, changed.adapters = dict(machine.parts), list(machine.adapters)
                change(changed)
                identifier, status, snapshot = changed.claim()
                response = api.post("/v1/check-in", {**body, "identifier": identifier, "status": status,
                                                     "snapshot": snapshot, "lease": activated["lease"]})
                assert response.status_code == status_code, response.text
                assert response.json().get("verdict", response.json().get("reason")) == answer
                if status_code == 200:
                    machine = changed
        finally:
            api.close()
