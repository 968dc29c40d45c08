"""What a check-in reports, on both databases: the same instance, changed
components, the same machine under another identifier (moved or not, by
the policy's rule), a clone by instance digest or by a second lease, a
restored instance, a revoked machine."""
import pytest

from machines import Machine
from machprint_verifier import Claim, Reason, Refusal, Verifier


def licensed(store, **policy):
    verifier = Verifier(store)
    product = verifier.create_product("product")
    info, key = verifier.create_licence(product["id"], "licence", {"seats": 2, **policy})
    return verifier, info, key


def refused(call) -> Reason:
    with pytest.raises(Refusal) as refusal:
        call()
    return refusal.value.reason


def test_same_instance_then_changed_components_kinds(store):
    verifier, _, key = licensed(store)
    machine = Machine("m", container="c1")
    lease = verifier.activate(key, Claim(*machine.claim())).lease
    assert verifier.check_in(key, Claim(*machine.claim()), lease).verdict == "same_instance"


@pytest.mark.parametrize("change, rule, verdict", [
    ("adapter", {}, "same_machine_rebound"),
    ("disk", {}, "same_machine_rebound"),
    ("adapter", {"matching": {"rebind": False}}, Reason.REBIND_REFUSED),
    ("adapter", {"matching": {"rule": "identifier"}}, Reason.NOT_ACTIVATED),
    ("adapter", {"matching": {"threshold": 6}}, Reason.NOT_ACTIVATED),
    ("board", {}, Reason.NOT_ACTIVATED),
])
def test_a_new_identifier_is_judged_by_the_policys_rule(store, change, rule, verdict):
    verifier, info, key = licensed(store, **rule)
    machine = Machine("m", adapters=3)
    lease = verifier.activate(key, Claim(*machine.claim())).lease
    before = machine.identifier
    if change == "adapter":
        machine.adapters[0] = "ab" * 16
    elif change == "disk":
        machine.parts["disk"] = "cd" * 16
    else:  # a new main board: firmware and the on-board adapters
        machine.parts["firmware"] = "ef" * 16
        machine.adapters = ["01" * 16, "02" * 16, "03" * 16]
    for presented in (lease, None):  # recognised by the lease, or by the rule among the licence's machines
        if isinstance(verdict, Reason):
            assert refused(lambda: verifier.check_in(key, Claim(*machine.claim()), presented)) == verdict
            continue
        result = verifier.check_in(key, Claim(*machine.claim()), presented)
        assert (result.verdict, result.identifier) == (verdict, machine.identifier)
        assert any(change in c for c in result.changes), result.changes
        break
    machines = verifier.machines(info["id"])
    assert machines[0]["identifier"] == (before if isinstance(verdict, Reason) else machine.identifier)


def test_clones_count_against_the_instances_allowed(store):
    verifier, info, key = licensed(store, instances_per_machine=2)
    original = Machine("image", container="first")
    lease = verifier.activate(key, Claim(*original.claim())).lease
    copy = Machine("image", container="second")
    assert copy.identifier == original.identifier
    result = verifier.check_in(key, Claim(*copy.claim()))
    assert result.verdict == "clone" and result.lease
    third = Machine("image", container="third")
    assert refused(lambda: verifier.check_in(key, Claim(*third.claim()))) == Reason.INSTANCE_LIMIT
    # Two live leases of one instance: the copy shares every instance digest.
    assert refused(lambda: verifier.check_in(key, Claim(*original.claim()), "mpi_another")) == Reason.INSTANCE_LIMIT
    assert verifier.check_in(key, Claim(*original.claim()), lease).verdict == "same_instance"
    kinds = [e["kind"] for e in verifier.events(info["id"])]
    assert "clone" in kinds


def test_an_instance_whose_digest_moved_under_its_own_lease_is_restored_not_cloned(store):
    verifier, info, key = licensed(store, instances_per_machine=1)
    machine = Machine("vm", container="before restore")
    lease = verifier.activate(key, Claim(*machine.claim())).lease
    machine.container = "after restore"
    result = verifier.check_in(key, Claim(*machine.claim()), lease)
    assert result.verdict == "restored" and result.lease and result.lease != lease
    assert len(verifier.machines(info["id"])[0]["instances"]) == 1


def test_a_revoked_machine_is_refused_and_frees_its_seat(store):
    verifier, info, key = licensed(store, seats=1)
    machine = Machine("m")
    lease = verifier.activate(key, Claim(*machine.claim())).lease
    verifier.revoke_machine(verifier.machines(info["id"])[0]["id"])
    assert refused(lambda: verifier.check_in(key, Claim(*machine.claim()), lease)) == Reason.MACHINE_REVOKED
    assert refused(lambda: verifier.activate(key, Claim(*machine.claim()))) == Reason.MACHINE_REVOKED
    verifier.activate(key, Claim(*Machine("next").claim()))


@pytest.mark.parametrize("policy", [{"seats": 0}, {"thin_identifier": "never"}, {"matching": {"rule": "magic"}},
                                    {"matching": {"threshold": 0.5}}, {"typo_seats": 3}, {"require_anchor": "yes"},
                                    {"ek_roots": ["../etc/passwd"]}, {"ek_roots": "root.pem"}])
def test_a_bad_policy_is_refused(store, policy):
    verifier = Verifier(store)
    product = verifier.create_product("product")
    assert refused(lambda: verifier.create_licence(product["id"], "licence", policy)) == Reason.MALFORMED_REQUEST
