"""The verifier's decisions: a plain library over a :class:`Store`.

Every method takes plain values and returns plain results, or raises
:class:`Refusal` with a reason code; nothing here knows HTTP. Each decision
that a guarantee rests on runs in one database transaction: a challenge is
claimed by a conditional UPDATE that one caller wins; seats and instances
are counted and taken under the licence's row lock (PostgreSQL) or the
write lock BEGIN IMMEDIATE takes (SQLite)."""
import base64
import functools
import hashlib
import hmac
import json
import secrets
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from sqlalchemy import and_, case, func, insert, select, update, delete
from sqlalchemy.dialects.postgresql import insert as postgresql_insert
from sqlalchemy.dialects.sqlite import insert as sqlite_insert
from sqlalchemy.engine import Connection

import machprint

from . import schema
from .evidence import AnchorClaim, Claim, Evidence, changed_kinds, check_claim, check_identity
from .matching import RULES
from .policy import Policy
from .reasons import Reason, Refusal
from .store import Store

LICENCE_KEY_PREFIX = "mpl_"
LEASE_PREFIX = "mpi_"


def _hash(secret: str) -> str:
    return hashlib.sha256(secret.encode()).hexdigest()


@functools.lru_cache(maxsize=1024)
def _policy(text: str) -> Policy:
    """A stored policy, read once per text (policies are immutable values)."""
    return Policy.from_json(text)


def _positions(text: str) -> Tuple[int, ...]:
    return tuple(int(p) for p in text.split(","))


@dataclass(frozen=True)
class Activation:
    """The answer to activate or answer: activated (with the instance's lease) or a challenge to answer."""

    status: str                           # "activated" or "challenge"
    machine_id: Optional[int] = None
    lease: Optional[str] = None           # the instance's lease token: shown once, kept hashed
    lease_expires: Optional[int] = None   # ms since the epoch
    verdict: Optional[str] = None
    challenge_id: Optional[str] = None
    challenge: Optional[bytes] = None
    challenge_expires: Optional[int] = None


@dataclass(frozen=True)
class CheckIn:
    verdict: str                          # same_instance, changed_components, same_machine_rebound, clone, restored
    machine_id: int
    lease_expires: int
    changes: Tuple[str, ...] = ()
    lease: Optional[str] = None           # a new lease token, when this check-in started a new instance
    identifier: Optional[str] = None


@dataclass
class Config:
    """What the verifier's operator sets (not per licence)."""

    #: Folder of the EK certificate roots trusted (PEM or DER files); an
    #: "intermediates" folder inside holds the manufacturers' intermediate CAs.
    ek_roots: Optional[Path] = None
    clock: Callable[[], float] = time.time


@dataclass
class _Licence:
    id: int
    product_id: int
    policy: Policy
    positions: Tuple[int, ...]
    key_fingerprint: Optional[str]


class Verifier:
    def __init__(self, store: Store, config: Optional[Config] = None) -> None:
        self.store = store
        self.config = config or Config()
        self._roots: Optional[Tuple[Dict[str, bytes], List[bytes]]] = None

    # --- time, events, limits -------------------------------------------------
    def now(self) -> int:
        return int(self.config.clock() * 1000)

    def _event(self, connection: Connection, kind: str, licence_id: Optional[int] = None,
               machine_id: Optional[int] = None, reason: Optional[str] = None, address: Optional[str] = None,
               **detail: Any) -> None:
        connection.execute(insert(schema.events).values(
            at=self.now(), licence_id=licence_id, machine_id=machine_id, kind=kind, reason=reason,
            address=(address or None) and address[:64], detail=json.dumps(detail, sort_keys=True) if detail else None))

    def _log_refusal(self, refusal: Refusal, kind: str, licence_id: Optional[int], address: Optional[str],
                     machine_id: Optional[int] = None) -> None:
        detail = {k: v for k, v in refusal.details.items() if isinstance(v, (str, int, bool))}
        machine_id = detail.pop("machine_id", machine_id)
        with self.store.transaction() as connection:
            self._event(connection, kind, licence_id, machine_id, refusal.reason.value, address, **detail)

    def _count(self, bucket: str, limit: int) -> None:
        """One attempt against a fixed one-hour window kept in the database
        (shared by every process); refuses past `limit`."""
        now = self.now()
        window = now - now % 3_600_000
        table = schema.rate_counters
        # One statement that inserts the bucket or counts on in its row: two
        # first attempts at once never both insert (on PostgreSQL the second
        # waits for the first's row, then counts on).
        dialect_insert = postgresql_insert if self.store.is_postgresql else sqlite_insert
        in_window = table.c.window_start == window
        with self.store.transaction() as connection:
            connection.execute(
                dialect_insert(table).values(bucket=bucket, window_start=window, count=1).on_conflict_do_update(
                    index_elements=[table.c.bucket],
                    set_={"count": case((in_window, table.c.count + 1), else_=1), "window_start": window}))
            count = connection.execute(select(table.c.count).where(table.c.bucket == bucket)).scalar_one()
        if count > limit:
            raise Refusal(Reason.RATE_LIMITED, "too many attempts; try again later",
                          retry_after=int((window + 3_600_000 - now) / 1000) + 1)

    def _rate_limit(self, licence: _Licence, address: Optional[str]) -> None:
        self._count(f"licence:{licence.id}", licence.policy.attempts_per_hour_per_licence)
        if address:
            self._count(f"address:{licence.id}:{address[:64]}", licence.policy.attempts_per_hour_per_address)

    # --- the licence ----------------------------------------------------------
    def _licence(self, key: Optional[str]) -> _Licence:
        if not isinstance(key, str) or not key:
            raise Refusal(Reason.UNKNOWN_LICENCE, "a licence key is required")
        l, p = schema.licences, schema.products
        with self.store.engine.connect() as connection:
            row = connection.execute(
                select(l.c.id, l.c.product_id, l.c.policy, l.c.revoked, p.c.mask_positions, p.c.key_fingerprint)
                .select_from(l.join(p, p.c.id == l.c.product_id)).where(l.c.key_hash == _hash(key))).first()
        # The lookup is by a hash of a random key of 192 bits: timing tells nothing of the key.
        if row is None:
            raise Refusal(Reason.UNKNOWN_LICENCE, "no licence has this key")
        if row.revoked:
            raise Refusal(Reason.LICENCE_REVOKED, "the licence was revoked")
        return _Licence(row.id, row.product_id, _policy(row.policy), _positions(row.mask_positions),
                        row.key_fingerprint)

    # --- the checks of policy ---------------------------------------------------
    def _trusted_roots(self, names: Optional[Sequence[str]]) -> Tuple[List[bytes], List[bytes]]:
        """The roots of the configured folder (those named, or all) and its intermediates; read once."""
        if self._roots is None:
            roots: Dict[str, bytes] = {}
            intermediates: List[bytes] = []
            folder = self.config.ek_roots
            if folder is not None and Path(folder).is_dir():
                for path in sorted(Path(folder).iterdir()):
                    if path.is_file():
                        roots[path.name] = path.read_bytes()
                middle = Path(folder) / "intermediates"
                if middle.is_dir():
                    intermediates = [p.read_bytes() for p in sorted(middle.iterdir()) if p.is_file()]
            self._roots = (roots, intermediates)
        roots, intermediates = self._roots
        return [data for name, data in roots.items() if names is None or name in names], intermediates

    def _check_policy(self, policy: Policy, evidence: Evidence) -> None:
        if evidence.indicator != 0 and not policy.allow_virtual_machines:
            raise Refusal(Reason.VIRTUAL_MACHINE_REFUSED, "the licence's policy refuses virtual machines",
                          indicator=evidence.indicator)
        if evidence.container and not policy.allow_containers:
            raise Refusal(Reason.CONTAINER_REFUSED, "the licence's policy refuses containers")
        if policy.require_anchor and evidence.anchor is None:
            raise Refusal(Reason.ANCHOR_REQUIRED, "the licence's policy requires the TPM anchor")
        if evidence.thin and policy.thin_identifier != "allow":
            has_anchor, has_instance = evidence.anchor is not None, evidence.instance_key != ""
            enough = {"anchor_or_instance": has_anchor or has_instance, "anchor": has_anchor,
                      "instance": has_instance}[policy.thin_identifier]
            if not enough:
                raise Refusal(Reason.THIN_IDENTIFIER, "this identifier rests on the host name and machine-id alone; "
                              f"the policy asks for {policy.thin_identifier.replace('_', ' ')}")
        anchor = evidence.anchor
        if anchor is None:
            return
        if anchor.certificate is None:
            if not policy.allow_no_ek_certificate:
                raise Refusal(Reason.EK_CERTIFICATE_REQUIRED, "the TPM sent no EK certificate")
            return
        from machprint import anchor as anchor_module
        roots, intermediates = self._trusted_roots(policy.ek_roots)
        if not roots:
            raise Refusal(Reason.EK_CERTIFICATE_INVALID, "no EK certificate root this licence trusts is configured")
        try:
            check = anchor_module.verify_ek_certificate(anchor.certificate, roots, intermediates,
                                                        ek_public=anchor.ek_public)
        except anchor_module.CertificateError as error:
            raise Refusal(Reason.EK_CERTIFICATE_INVALID, f"the EK certificate does not validate: {error}") from None
        if check.software_tpm and not policy.allow_software_tpm:
            raise Refusal(Reason.SOFTWARE_TPM_REFUSED, "the EK certificate is a software TPM's")

    # --- seats and instances (inside the licence's lock) -----------------------
    def _live_machines(self, connection: Connection, licence: _Licence, now: int, other_than: Optional[int]) -> int:
        m = schema.machines
        query = select(func.count()).select_from(m).where(
            m.c.licence_id == licence.id, m.c.state == "active",
            m.c.lease_expires + licence.policy.grace_seconds * 1000 > now)
        if other_than is not None:
            query = query.where(m.c.id != other_than)
        return connection.execute(query).scalar_one()

    def _live_instances(self, connection: Connection, machine_id: int, now: int, grace_ms: int,
                        other_than_key: Optional[str]) -> int:
        i = schema.instances
        query = select(func.count()).select_from(i).where(i.c.machine_id == machine_id,
                                                          i.c.lease_expires + grace_ms > now)
        if other_than_key is not None:
            query = query.where(i.c.instance_key != other_than_key)
        return connection.execute(query).scalar_one()

    def _new_lease(self, connection: Connection, machine_id: int, evidence: Evidence, address: Optional[str],
                   now: int, policy: Policy) -> Tuple[str, int]:
        """Starts (or restarts) the instance of `evidence` on the machine: a new lease token."""
        i = schema.instances
        lease = LEASE_PREFIX + secrets.token_urlsafe(24)
        expires = now + policy.lease_seconds * 1000
        values = dict(lease_hash=_hash(lease), snapshot=evidence.snapshot_text, address=address,
                      lease_expires=expires, last_seen=now)
        updated = connection.execute(update(i).where(i.c.machine_id == machine_id,
                                                     i.c.instance_key == evidence.instance_key).values(**values))
        if not updated.rowcount:
            connection.execute(insert(i).values(machine_id=machine_id, instance_key=evidence.instance_key, **values))
        return lease, expires

    def _touch_machine(self, connection: Connection, machine_id: int, evidence: Evidence, now: int,
                       **more: Any) -> int:
        i, m = schema.instances, schema.machines
        expires = connection.execute(select(func.max(i.c.lease_expires)).where(i.c.machine_id == machine_id)).scalar()
        connection.execute(update(m).where(m.c.id == machine_id).values(
            snapshot=evidence.snapshot_text, status_pair=evidence.status, indicator=evidence.indicator,
            lease_expires=expires or now, updated_at=now, **more))
        return expires or now

    def _enrol(self, connection: Connection, licence: _Licence, evidence: Evidence, address: Optional[str]) -> Activation:
        """Takes a seat (or the machine's own) and an instance; the caller holds the licence's lock."""
        now, policy, m = self.now(), licence.policy, schema.machines
        grace_ms = policy.grace_seconds * 1000
        machine = connection.execute(select(m).where(m.c.licence_id == licence.id,
                                                     m.c.identifier == evidence.identifier)).first()
        if machine is not None and machine.state == "revoked":
            raise Refusal(Reason.MACHINE_REVOKED, "this machine was revoked for the licence")
        rebound = False
        if machine is None:
            machine = self._proven_same_machine(connection, licence, evidence)
            rebound = machine is not None
        machine_live = machine is not None and machine.state == "active" and machine.lease_expires + grace_ms > now
        if not machine_live and self._live_machines(connection, licence, now, None) >= policy.seats:
            raise Refusal(Reason.LICENCE_FULL, f"the licence's {policy.seats} seat(s) are taken", seats=policy.seats)
        anchor = evidence.anchor
        anchor_values = dict(ek_public_sha256=anchor.ek_public_sha256 if anchor else None,
                             ek_public=anchor.ek_public if anchor else None, ak_name=anchor.ak_name if anchor else None,
                             ak_public=anchor.ak_public if anchor else None)
        verdict = "same_machine_rebound" if rebound else "activated"
        if machine is None:
            machine_id = connection.execute(insert(m).values(
                licence_id=licence.id, identifier=evidence.identifier, status_pair=evidence.status,
                indicator=evidence.indicator, state="active", snapshot=evidence.snapshot_text, lease_expires=now,
                created_at=now, updated_at=now, **anchor_values)).inserted_primary_key[0]
        else:
            machine_id = machine.id
            if not machine_live:
                # A machine coming back takes a seat again; its old instances ended with its lease.
                connection.execute(delete(schema.instances).where(schema.instances.c.machine_id == machine_id))
            else:
                others = self._live_instances(connection, machine_id, now, grace_ms, evidence.instance_key)
                known = connection.execute(select(schema.instances.c.id).where(
                    schema.instances.c.machine_id == machine_id,
                    schema.instances.c.instance_key == evidence.instance_key)).first()
                if known is None:
                    verdict = "clone"
                    if others >= policy.instances_per_machine:
                        raise Refusal(Reason.INSTANCE_LIMIT, "this machine's instances allowed are in use",
                                      verdict="clone", instances=policy.instances_per_machine)
            if anchor is None:
                anchor_values = {}
            connection.execute(update(m).where(m.c.id == machine_id).values(state="active", **anchor_values))
        lease, _ = self._new_lease(connection, machine_id, evidence, address, now, policy)
        expires = self._touch_machine(connection, machine_id, evidence, now)
        self._event(connection, "clone" if verdict == "clone" else "activated", licence.id, machine_id,
                    address=address, identifier=evidence.identifier, anchored=anchor is not None)
        return Activation("activated", machine_id, lease, expires, verdict)

    # --- the client API ---------------------------------------------------------
    def activate(self, key: str, claim: Claim, address: Optional[str] = None) -> Activation:
        licence = self._licence(key)
        self._rate_limit(licence, address)
        try:
            evidence = check_claim(claim, licence.positions, licence.key_fingerprint)
            self._check_policy(licence.policy, evidence)
            if evidence.anchor is not None:
                return self._challenge(licence, evidence, address)
            with self.store.transaction() as connection:
                self.store.lock_licence(connection, licence.id)
                return self._enrol(connection, licence, evidence, address)
        except Refusal as refusal:
            self._log_refusal(refusal, "activation refused", licence.id, address)
            raise

    def _challenge(self, licence: _Licence, evidence: Evidence, address: Optional[str]) -> Activation:
        from machprint import anchor as anchor_module
        checked = evidence.anchor
        assert checked is not None
        challenge = anchor_module.make_challenge(checked.ek_public, bytes.fromhex(checked.ak_name))
        challenge_id = secrets.token_urlsafe(24)
        now = self.now()
        expires = now + licence.policy.challenge_seconds * 1000
        kept = {"identifier": evidence.identifier, "status": evidence.status, "snapshot": evidence.snapshot_text,
                "ek_public": base64.b64encode(checked.ek_public).decode(), "ak_name": checked.ak_name,
                "certificate": base64.b64encode(checked.certificate).decode() if checked.certificate else None,
                "ak_public": base64.b64encode(checked.ak_public).decode() if checked.ak_public else None}
        with self.store.transaction() as connection:
            connection.execute(insert(schema.challenges).values(
                id=challenge_id, licence_id=licence.id, ek_public_sha256=checked.ek_public_sha256,
                ak_name=checked.ak_name, secret_hash=hashlib.sha256(challenge.secret).hexdigest(), state="open",
                expires_at=expires, created_at=now, address=address, evidence=json.dumps(kept)))
            self._event(connection, "challenge", licence.id, address=address, ek=checked.ek_public_sha256)
        return Activation("challenge", challenge_id=challenge_id, challenge=challenge.blob, challenge_expires=expires)

    def answer(self, key: str, challenge_id: str, secret_hex: str, ek_public_sha256: str,
               address: Optional[str] = None) -> Activation:
        licence = self._licence(key)
        self._rate_limit(licence, address)
        c = schema.challenges
        wrong: Optional[Refusal] = None
        try:
            with self.store.transaction() as connection:
                row = connection.execute(select(c).where(c.c.id == str(challenge_id)[:64])).first()
                now = self.now()
                if row is None:
                    raise Refusal(Reason.UNKNOWN_CHALLENGE, "no such challenge")
                if row.licence_id != licence.id:
                    raise Refusal(Reason.CHALLENGE_NOT_YOURS, "the challenge was made for another licence")
                if not isinstance(ek_public_sha256, str) or not hmac.compare_digest(
                        row.ek_public_sha256.encode(), ek_public_sha256.lower().encode()):
                    raise Refusal(Reason.CHALLENGE_OTHER_EK, "the challenge was made for another TPM")
                if row.state != "open":
                    raise Refusal(Reason.CHALLENGE_REPLAYED, "the challenge was already answered")
                if row.expires_at <= now:
                    raise Refusal(Reason.CHALLENGE_EXPIRED, "the challenge expired")
                # One caller wins the challenge: the state changes from open only once.
                claimed = connection.execute(update(c).where(c.c.id == row.id, c.c.state == "open",
                                                             c.c.expires_at > now).values(state="used")).rowcount
                if claimed != 1:
                    raise Refusal(Reason.CHALLENGE_REPLAYED, "the challenge was already answered")
                try:
                    answer = bytes.fromhex(secret_hex) if isinstance(secret_hex, str) else b""
                except ValueError:
                    answer = b""
                if not hmac.compare_digest(hashlib.sha256(answer).hexdigest(), row.secret_hash):
                    # The challenge is spent either way: one answer per challenge.
                    connection.execute(update(c).where(c.c.id == row.id).values(state="failed"))
                    wrong = Refusal(Reason.WRONG_ANSWER, "the answer is not the challenge's secret")
                else:
                    kept = json.loads(row.evidence)
                    anchor = AnchorClaim(base64.b64decode(kept["ek_public"]), kept["ak_name"],
                                         base64.b64decode(kept["certificate"]) if kept["certificate"] else None,
                                         base64.b64decode(kept["ak_public"]) if kept["ak_public"] else None)
                    evidence = check_claim(Claim(kept["identifier"], kept["status"], kept["snapshot"], anchor),
                                           licence.positions, licence.key_fingerprint)
                    self.store.lock_licence(connection, licence.id)
                    return self._enrol(connection, licence, evidence, address)
        except Refusal as refusal:
            self._log_refusal(refusal, "answer refused", licence.id, address)
            raise
        assert wrong is not None
        self._log_refusal(wrong, "answer refused", licence.id, address)
        raise wrong

    def check_in(self, key: str, claim: Claim, lease: Optional[str] = None, address: Optional[str] = None) -> CheckIn:
        licence = self._licence(key)
        try:
            evidence = check_claim(Claim(claim.identifier, claim.status, claim.snapshot), licence.positions,
                                   licence.key_fingerprint)
            with self.store.transaction() as connection:
                result, clone_event = self._check_in(connection, licence, evidence, lease, address)
                if clone_event:
                    self._event(connection, "clone", licence.id, result.machine_id, address=address,
                                identifier=evidence.identifier)
                return result
        except Refusal as refusal:
            self._log_refusal(refusal, "check-in refused", licence.id, address)
            raise

    def _machine_of_lease(self, connection: Connection, licence: _Licence, lease: Optional[str]):
        if not lease:
            return None
        i, m = schema.instances, schema.machines
        return connection.execute(select(m, i.c.instance_key.label("lease_instance_key"))
                                  .select_from(i.join(m, m.c.id == i.c.machine_id))
                                  .where(m.c.licence_id == licence.id, i.c.lease_hash == _hash(lease))).first()

    def _check_in(self, connection: Connection, licence: _Licence, evidence: Evidence, lease: Optional[str],
                  address: Optional[str]) -> Tuple[CheckIn, bool]:
        now, policy, m, i = self.now(), licence.policy, schema.machines, schema.instances
        grace_ms = policy.grace_seconds * 1000
        by_identifier = select(m).where(m.c.licence_id == licence.id, m.c.identifier == evidence.identifier)
        machine = connection.execute(by_identifier).first()
        if machine is not None and machine.state == "active" and machine.lease_expires + grace_ms > now:
            # A live machine holds its seat: its own row's lock is enough (instances are per machine),
            # and check-ins of a licence's machines do not queue on the licence.
            machine = self.store.lock_machine(connection, machine.id)
        else:
            # A seat may be taken again, or the licence moved to this identifier: the licence's lock.
            self.store.lock_licence(connection, licence.id)
            machine = connection.execute(by_identifier).first()
        rebound = False
        changes: Tuple[str, ...] = ()
        if machine is None:
            machine = self._same_machine(connection, licence, evidence, lease)
            if machine is None:
                raise Refusal(Reason.NOT_ACTIVATED, "no machine of this licence has this identifier, and no "
                              "activated machine matches the snapshot")
            if not policy.matching.rebind:
                raise Refusal(Reason.REBIND_REFUSED, "the same machine under another identifier; the policy "
                              "does not move licences", machine_id=machine.id)
            changes = changed_kinds(machine.snapshot, evidence.snapshot_text)
            connection.execute(update(m).where(m.c.id == machine.id).values(identifier=evidence.identifier))
            self._event(connection, "rebound", licence.id, machine.id, address=address,
                        before=machine.identifier, now=evidence.identifier)
            rebound = True
        if machine.state == "revoked":
            raise Refusal(Reason.MACHINE_REVOKED, "this machine was revoked for the licence")
        if machine.state != "active":
            raise Refusal(Reason.NOT_ACTIVATED, "this machine was deactivated; activate it again")
        if machine.lease_expires + grace_ms <= now and \
                self._live_machines(connection, licence, now, machine.id) >= policy.seats:
            raise Refusal(Reason.LICENCE_FULL, "the lease ran out and the seat was taken", seats=policy.seats)
        instance = connection.execute(select(i).where(i.c.machine_id == machine.id,
                                                      i.c.instance_key == evidence.instance_key)).first()
        lease_ok = bool(lease) and instance is not None and hmac.compare_digest(instance.lease_hash, _hash(lease))
        new_lease: Optional[str] = None
        clone = False
        if lease_ok:
            verdict = "same_machine_rebound" if rebound else "same_instance"
            if not rebound:
                changes = changed_kinds(instance.snapshot, evidence.snapshot_text)
                if changes:
                    verdict = "changed_components"
            connection.execute(update(i).where(i.c.id == instance.id).values(
                snapshot=evidence.snapshot_text, address=address, last_seen=now,
                lease_expires=now + policy.lease_seconds * 1000))
        elif instance is not None and instance.lease_expires + grace_ms > now:
            # Two live leases of one instance: a copy that shares every instance digest.
            raise Refusal(Reason.INSTANCE_LIMIT, "this instance is checked in under another lease: a clone",
                          verdict="clone")
        else:
            # Another instance digest, or a lease that lapsed.
            own = self._machine_of_lease(connection, licence, lease)
            if own is not None and own.id == machine.id and own.lease_instance_key != evidence.instance_key:
                # The same running copy whose instance digest moved (a restored snapshot): it keeps one instance.
                connection.execute(delete(i).where(i.c.machine_id == machine.id, i.c.lease_hash == _hash(lease)))
                verdict = "restored"
            elif instance is not None:
                verdict = "restored"
            else:
                verdict, clone = "clone", True
            others = self._live_instances(connection, machine.id, now, grace_ms, evidence.instance_key)
            if others >= policy.instances_per_machine:
                raise Refusal(Reason.INSTANCE_LIMIT, "this machine's instances allowed are in use",
                              verdict=verdict, instances=policy.instances_per_machine)
            new_lease, _ = self._new_lease(connection, machine.id, evidence, address, now, policy)
        expires = self._touch_machine(connection, machine.id, evidence, now)
        return CheckIn(verdict, machine.id, expires, changes, new_lease, evidence.identifier), clone

    def _same_machine(self, connection: Connection, licence: _Licence, evidence: Evidence, lease: Optional[str]):
        """The activated machine that the policy's rule takes for this one: the machine of the lease
        presented, else the first live machine of the licence the rule accepts. Another machine for
        every candidate: None (it activates as a new machine, on a seat of its own). Where the rule
        cannot tell and accepts no other candidate, the check-in is refused: with
        ``anchor_requested`` when that machine's TPM was proven for this licence (activating again
        with the anchor makes a challenge; its answer proves the same TPM and moves the licence),
        else with ``same_machine_unproven``. A check-in carries no proof, so rules that take the
        anchor are called with anchor=None here."""
        m = schema.machines
        rule = RULES[licence.policy.matching.rule]
        threshold = licence.policy.matching.threshold
        own = self._machine_of_lease(connection, licence, lease)
        candidates = [own] if own is not None else list(connection.execute(
            select(m).where(m.c.licence_id == licence.id, m.c.state == "active").order_by(m.c.id)))
        undecided = None
        for candidate in candidates:
            try:
                kept = machprint.parse_snapshot(candidate.snapshot)
                decision = rule.decide(kept, evidence.snapshot, threshold, anchor=None) if rule.anchored \
                    else rule.decide(kept, evidence.snapshot, threshold)
            except machprint.SnapshotError:
                continue  # another product's key: never the same machine
            if decision is True:
                return candidate
            if decision is None and undecided is None:
                undecided = candidate
        if undecided is not None:
            if undecided.ek_public_sha256:
                raise Refusal(Reason.ANCHOR_REQUESTED, "the policy's rule cannot tell whether this is the same "
                              "machine: activate with the TPM anchor to prove it", machine_id=undecided.id,
                              ek_public_sha256=undecided.ek_public_sha256)
            raise Refusal(Reason.SAME_MACHINE_UNPROVEN, "the policy's rule cannot tell whether this is the same "
                          "machine, and no TPM of that machine was proven for this licence", machine_id=undecided.id)
        return None

    def _proven_same_machine(self, connection: Connection, licence: _Licence, evidence: Evidence):
        """Under a new identifier, the active machine of the licence whose TPM this activation has just
        proven again (its challenge answered), when the policy's rule takes the anchor and accepts it:
        the machine, moved to the new identifier; else None. Only a challenge answered for this licence
        counts: the machine's EK was stored when its own challenge was answered, and this one's now."""
        rule = RULES[licence.policy.matching.rule]
        anchor = evidence.anchor
        if anchor is None or not rule.anchored:
            return None
        m = schema.machines
        machine = connection.execute(select(m).where(
            m.c.licence_id == licence.id, m.c.state == "active",
            m.c.ek_public_sha256 == anchor.ek_public_sha256).order_by(m.c.id)).first()
        if machine is None:
            return None
        try:
            kept = machprint.parse_snapshot(machine.snapshot)
        except machprint.SnapshotError:
            return None
        if rule.decide(kept, evidence.snapshot, licence.policy.matching.threshold, anchor=True) is not True:
            return None
        if not licence.policy.matching.rebind:
            raise Refusal(Reason.REBIND_REFUSED, "the same machine under another identifier; the policy "
                          "does not move licences", machine_id=machine.id)
        connection.execute(update(m).where(m.c.id == machine.id).values(identifier=evidence.identifier))
        self._event(connection, "rebound", licence.id, machine.id, before=machine.identifier,
                    now=evidence.identifier, anchored=True)
        return connection.execute(select(m).where(m.c.id == machine.id)).first()

    def deactivate(self, key: str, identifier: str, status: str, address: Optional[str] = None) -> int:
        licence = self._licence(key)
        identifier, _, _ = check_identity(identifier, status, licence.positions)
        m = schema.machines
        with self.store.transaction() as connection:
            self.store.lock_licence(connection, licence.id)
            machine = connection.execute(select(m).where(m.c.licence_id == licence.id, m.c.identifier == identifier,
                                                         m.c.state == "active")).first()
            if machine is None:
                raise Refusal(Reason.NOT_ACTIVATED, "no active machine of this licence has this identifier")
            connection.execute(delete(schema.instances).where(schema.instances.c.machine_id == machine.id))
            connection.execute(update(m).where(m.c.id == machine.id).values(state="deactivated", updated_at=self.now()))
            self._event(connection, "deactivated", licence.id, machine.id, address=address)
            return machine.id

    # --- the admin API ------------------------------------------------------------
    def create_product(self, name: str, mask_positions: Sequence[int] = machprint.MASK_POSITIONS,
                       key_fingerprint: Optional[str] = None) -> Dict[str, Any]:
        positions = tuple(mask_positions)
        if len(positions) != 6 or len(set(positions)) != 6 or any(type(p) is not int or not 0 <= p <= 15
                                                                    for p in positions):
            raise Refusal(Reason.MALFORMED_REQUEST, "mask positions are six distinct numbers 0 to 15")
        if key_fingerprint is not None and (len(key_fingerprint) != 32 or
                                            any(ch not in "0123456789abcdef" for ch in key_fingerprint)):
            raise Refusal(Reason.MALFORMED_REQUEST, "key_fingerprint is 32 lowercase hex digits")
        p = schema.products
        with self.store.transaction() as connection:
            if connection.execute(select(p.c.id).where(p.c.name == name)).first() is not None:
                raise Refusal(Reason.CONFLICT, "a product of that name exists")
            product_id = connection.execute(insert(p).values(
                name=name, mask_positions=",".join(map(str, positions)), key_fingerprint=key_fingerprint,
                created_at=self.now())).inserted_primary_key[0]
        return {"id": product_id, "name": name, "mask_positions": list(positions), "key_fingerprint": key_fingerprint}

    def products(self) -> List[Dict[str, Any]]:
        p = schema.products
        with self.store.engine.connect() as connection:
            return [{"id": r.id, "name": r.name, "mask_positions": list(_positions(r.mask_positions)),
                     "key_fingerprint": r.key_fingerprint} for r in connection.execute(select(p).order_by(p.c.id))]

    def create_licence(self, product_id: int, name: str, policy: Optional[Dict[str, Any]] = None
                       ) -> Tuple[Dict[str, Any], str]:
        checked = Policy.from_mapping(policy)
        key = LICENCE_KEY_PREFIX + secrets.token_urlsafe(24)
        with self.store.transaction() as connection:
            if connection.execute(select(schema.products.c.id).where(schema.products.c.id == product_id)).first() is None:
                raise Refusal(Reason.NOT_FOUND, "no such product")
            licence_id = connection.execute(insert(schema.licences).values(
                product_id=product_id, name=name, key_hash=_hash(key), policy=checked.to_json(), revoked=False,
                created_at=self.now())).inserted_primary_key[0]
            self._event(connection, "licence created", licence_id)
        return self.licence(licence_id), key

    def licence(self, licence_id: int) -> Dict[str, Any]:
        l = schema.licences
        with self.store.engine.connect() as connection:
            row = connection.execute(select(l).where(l.c.id == licence_id)).first()
            if row is None:
                raise Refusal(Reason.NOT_FOUND, "no such licence")
            live = connection.execute(select(func.count()).select_from(schema.machines).where(
                schema.machines.c.licence_id == licence_id, schema.machines.c.state == "active",
                schema.machines.c.lease_expires + _policy(row.policy).grace_seconds * 1000 > self.now())
            ).scalar_one()
        return {"id": row.id, "product_id": row.product_id, "name": row.name, "revoked": bool(row.revoked),
                "policy": json.loads(row.policy), "machines_live": live}

    def update_licence(self, licence_id: int, policy: Optional[Dict[str, Any]] = None,
                       revoked: Optional[bool] = None) -> Dict[str, Any]:
        l = schema.licences
        with self.store.transaction() as connection:
            row = connection.execute(select(l).where(l.c.id == licence_id)).first()
            if row is None:
                raise Refusal(Reason.NOT_FOUND, "no such licence")
            values: Dict[str, Any] = {}
            if policy is not None:
                values["policy"] = _policy(row.policy).merged(policy).to_json()
            if revoked is not None:
                values["revoked"] = bool(revoked)
            if values:
                connection.execute(update(l).where(l.c.id == licence_id).values(**values))
                self._event(connection, "licence changed", licence_id, **{k: str(v) for k, v in values.items()})
        return self.licence(licence_id)

    def machines(self, licence_id: int) -> List[Dict[str, Any]]:
        m, i = schema.machines, schema.instances
        now = self.now()
        with self.store.engine.connect() as connection:
            rows = list(connection.execute(select(m).where(m.c.licence_id == licence_id).order_by(m.c.id)))
            out = []
            for r in rows:
                instances = [{"instance_key": x.instance_key, "address": x.address, "lease_expires": x.lease_expires,
                              "last_seen": x.last_seen, "live": x.lease_expires > now}
                             for x in connection.execute(select(i).where(i.c.machine_id == r.id).order_by(i.c.id))]
                out.append({"id": r.id, "identifier": r.identifier, "status_pair": r.status_pair,
                            "indicator": r.indicator, "state": r.state, "ek_public_sha256": r.ek_public_sha256,
                            "ak_name": r.ak_name, "lease_expires": r.lease_expires, "snapshot": r.snapshot,
                            "instances": instances})
        return out

    def revoke_machine(self, machine_id: int) -> None:
        m = schema.machines
        with self.store.transaction() as connection:
            row = connection.execute(select(m.c.licence_id).where(m.c.id == machine_id)).first()
            if row is None:
                raise Refusal(Reason.NOT_FOUND, "no such machine")
            connection.execute(delete(schema.instances).where(schema.instances.c.machine_id == machine_id))
            connection.execute(update(m).where(m.c.id == machine_id).values(state="revoked", updated_at=self.now()))
            self._event(connection, "revoked", row.licence_id, machine_id)

    def events(self, licence_id: Optional[int] = None, limit: int = 200) -> List[Dict[str, Any]]:
        e = schema.events
        query = select(e).order_by(e.c.id.desc()).limit(max(1, min(limit, 1000)))
        if licence_id is not None:
            query = query.where(e.c.licence_id == licence_id)
        with self.store.engine.connect() as connection:
            return [{"id": r.id, "at": r.at, "licence_id": r.licence_id, "machine_id": r.machine_id, "kind": r.kind,
                     "reason": r.reason, "address": r.address, "detail": json.loads(r.detail) if r.detail else None}
                    for r in connection.execute(query)]
