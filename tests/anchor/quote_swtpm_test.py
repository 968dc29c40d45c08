"""machprint.quote and machprint.event_log against a software TPM (swtpm):
a synthetic firmware event log is extended into the TPM's PCRs, a restricted
attestation key of the endorsement hierarchy quotes them with the report's
qualifying data (tpm2_quote), tpm2_checkquote accepts the quote, and the
server's half verifies it and refuses every tampered variant with its reason.

Usage: quote_swtpm_test.py PACKAGE_SOURCE BUILD_CONFIG
  PACKAGE_SOURCE  bindings/python/src/machprint
  BUILD_CONFIG    the build's generated _build_config.py
Exits 77 (skipped) when swtpm, tpm2-tools or the cryptography package are
missing (scripts/install-deps installs them)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from swtpm_fixture import Swtpm, missing_programs  # noqa: E402
import event_log_builder as builder  # noqa: E402

quote = event_log = None  # imported by main() from the staged package

AK_ATTRIBUTES = "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|sign"
PCRS = list(range(8))
IDENTIFIER = bytes.fromhex("8f3a5c0e9b1d2f4765a0c3e1d7b9f201")
STATUS = bytes.fromhex("00000000000000010000000000000000")
SNAPSHOT = b'{"format":1,"components":[{"kind":"disk","digest":"5e5e"}]}\n'


class QuotingTpm:
    """A swtpm whose PCRs hold a synthetic boot, with attestation keys made in it."""

    def __init__(self, events):
        self.events = events
        self.log = builder.build_log(events)
        self.tpm = Swtpm(create_ek=False).__enter__()
        self.scratch = tempfile.mkdtemp(prefix="machprint-quote-")
        for argument in builder.extend_commands(events):
            self.tpm.tpm2("tpm2_pcrextend", argument)

    def close(self):
        self.tpm.__exit__(None, None, None)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run(self, *arguments):
        """A tpm2-tools command; then the transient objects it left loaded are
        flushed (there is no resource manager in front of swtpm), and the
        saved context files are what stays."""
        try:
            return self.tpm.tpm2(*arguments)
        finally:
            self.tpm.tpm2("tpm2_flushcontext", "-t")

    def path(self, name):
        return os.path.join(self.scratch, name)

    def read(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()

    def key(self, label, algorithm="ecc256:ecdsa-sha256:null", attributes=AK_ATTRIBUTES):
        """A primary signing key of the endorsement hierarchy: its context file, TPM2B_PUBLIC and name."""
        context = self.path(label + ".ctx")
        self.run("tpm2_createprimary", "-C", "e", "-G", algorithm, "-a", attributes, "-c", context)
        self.run("tpm2_readpublic", "-c", context, "-o", self.path(label + ".pub"), "-n",
                      self.path(label + ".name"))
        return context, self.read(label + ".pub"), self.read(label + ".name")

    def quote(self, context, qualifying, label="quote", scheme=None):
        """tpm2_quote over PCRs 0-7 of the SHA-256 bank: TPMS_ATTEST, TPMT_SIGNATURE, the PCR values;
        its files under `label`."""
        self.run("tpm2_quote", "-c", context, "-l", "sha256:" + ",".join(map(str, PCRS)), "-q", qualifying.hex(),
                 "-m", self.path(label + ".attest"), "-s", self.path(label + ".signature"), "-o",
                 self.path(label + ".pcrs"), "-g", "sha256", *(["--scheme", scheme] if scheme else []))
        self.tpm.tpm2("tpm2_pcrread", "sha256:" + ",".join(map(str, PCRS)), "-o", self.path(label + ".values"))
        values = self.read(label + ".values")
        return (self.read(label + ".attest"), self.read(label + ".signature"),
                {i: values[32 * i:32 * i + 32] for i in PCRS})


def checkquote(tpm, key_label, label, qualifying):
    """tpm2_checkquote (offline) on the files of one quote."""
    return subprocess.run(["tpm2_checkquote", "-u", tpm.path(key_label + ".pub"), "-m", tpm.path(label + ".attest"),
                           "-s", tpm.path(label + ".signature"), "-f", tpm.path(label + ".pcrs"), "-g", "sha256",
                           "-q", qualifying.hex()], capture_output=True, text=True)


class QuoteOverTheReport(unittest.TestCase):
    """Secure Boot on: an ECC and an RSA attestation key; the tampering table."""

    @classmethod
    def setUpClass(cls):
        cls.tpm = QuotingTpm(builder.boot_events(secure_boot=True))
        cls.nonce = os.urandom(32)
        cls.ak, cls.ak_public, cls.ak_name = cls.tpm.key("ak")
        cls.attest, cls.signature, cls.pcrs = cls.tpm.quote(
            cls.ak, quote.qualifying_data(cls.nonce, IDENTIFIER, STATUS, SNAPSHOT))

    @classmethod
    def tearDownClass(cls):
        cls.tpm.close()

    def report(self, **changes):
        """The verification of the untouched report, with some arguments changed."""
        arguments = dict(attest=self.attest, signature=self.signature, ak_public=self.ak_public,
                         proven_ak_name=self.ak_name, nonce=self.nonce, identifier=IDENTIFIER, status=STATUS,
                         snapshot=SNAPSHOT, pcrs=dict(self.pcrs), event_log=self.tpm.log)
        arguments.update(changes)
        return quote.verify_quote(**arguments)

    def test_the_untouched_report_verifies_and_tpm2_checkquote_agrees(self):
        used = set()
        check = self.report(used_nonces=used, reported_nonce=self.nonce)
        self.assertEqual(used, {self.nonce})
        self.assertEqual(check.pcrs, self.pcrs)
        self.assertTrue(check.secure_boot.measured)
        self.assertTrue(check.secure_boot.enabled)
        self.assertEqual(check.secure_boot.pk.hex(),
                         "%s" % __import__("hashlib").sha256(b"platform key list").hexdigest())
        self.assertGreater(check.clock_info.clock, 0)
        attest = quote.parse_attest(self.attest)
        self.assertEqual(attest.pcr_select, [(0x000B, PCRS)])
        self.assertEqual(attest.firmware_version, check.firmware_version)
        # The PCRs replay from the log, as the TPM holds them.
        self.assertEqual(event_log.replay(event_log.parse_event_log(self.tpm.log))[0x000B][:8],
                         [self.pcrs[i] for i in PCRS])
        result = checkquote(self.tpm, "ak", "quote", quote.qualifying_data(self.nonce, IDENTIFIER, STATUS, SNAPSHOT))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_rsa_attestation_key_verifies_too(self):
        for label, algorithm, scheme in (("rsassa", "rsa2048:rsassa-sha256:null", None),
                                         ("rsapss", "rsa2048:rsapss-sha256:null", "rsapss")):
            with self.subTest(label):
                context, public, name = self.tpm.key(label, algorithm)
                qualifying = quote.qualifying_data(self.nonce, IDENTIFIER, STATUS, SNAPSHOT)
                attest, signature, pcrs = self.tpm.quote(context, qualifying, label + "_quote", scheme)
                check = self.report(attest=attest, signature=signature, ak_public=public, proven_ak_name=name,
                                    pcrs=pcrs)
                self.assertTrue(check.secure_boot.enabled)
                if scheme is None:
                    # tpm2_checkquote of Debian's tpm2-tools verifies RSA-PSS with
                    # another salt length than the TPM signs with; this side
                    # takes the salt length from the signature.
                    result = checkquote(self.tpm, label, label + "_quote", qualifying)
                    self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_tampering_is_refused_with_its_reason(self):
        other_nonce = os.urandom(32)
        # Another restricted key of the same TPM (a primary of another
        # template: the same template gives the same key).
        _, other_public, other_name = self.tpm.key("other_ak", "ecc384:ecdsa-sha256:null")
        # A key of the same TPM that is not restricted signs whatever it is
        # given: here a TPMS_ATTEST that claims the report's qualifying data
        # over PCR values of the attacker's choosing.
        forger, forger_public, forger_name = self.tpm.key("forger", attributes=AK_ATTRIBUTES.replace("|restricted", ""))
        forged = bytearray(self.attest)
        forged[-32:] = bytes(32)  # another PCR digest
        with open(self.tpm.path("forged"), "wb") as file:
            file.write(forged)
        self.tpm.run("tpm2_sign", "-c", forger, "-g", "sha256", "-o", self.tpm.path("forged.sig"),
                          self.tpm.path("forged"))
        forged_signature = self.tpm.read("forged.sig")
        # A log of another boot (Secure Boot off) that does not replay to these PCRs.
        other_log = builder.build_log(builder.boot_events(secure_boot=False))
        changed_pcr = dict(self.pcrs)
        changed_pcr[7] = bytes(32)
        clock = quote.parse_attest(self.attest).clock_info
        later = clock._replace(reset_count=clock.reset_count + 1)
        sooner = clock._replace(clock=clock.clock + 1000)
        flipped_snapshot = bytearray(SNAPSHOT)
        flipped_snapshot[5] ^= 1
        flipped_identifier = bytes([IDENTIFIER[0] ^ 1]) + IDENTIFIER[1:]
        cases = [
            ("another nonce named by the report", "wrong_nonce", dict(reported_nonce=other_nonce)),
            ("a quote made for another nonce", "qualifying_data", dict(nonce=other_nonce)),
            ("a reused nonce", "nonce_reused", dict(used_nonces={self.nonce})),
            ("another identifier", "qualifying_data", dict(identifier=flipped_identifier)),
            ("another status pair", "qualifying_data", dict(status=bytes(16))),
            ("another snapshot byte", "qualifying_data", dict(snapshot=bytes(flipped_snapshot))),
            ("a changed PCR value", "pcr_digest", dict(pcrs=changed_pcr)),
            ("a PCR left out", "pcr_selection", dict(pcrs={i: self.pcrs[i] for i in PCRS[:-1]})),
            ("a log that does not replay", "event_log_not_replayed", dict(event_log=other_log)),
            ("a log cut short", "event_log_malformed", dict(event_log=self.tpm.log[:-3])),
            ("a reset count going backwards", "reset_count_went_back", dict(previous=later)),
            ("a clock going backwards", "clock_went_back", dict(previous=sooner)),
            ("a quote signed by a key never proven", "key_not_proven", dict(ak_public=other_public)),
            ("the proven key's name beside another key", "key_not_proven", dict(proven_ak_name=other_name)),
            ("a forged TPMS_ATTEST signed by an unrestricted key", "key_not_restricted",
             dict(attest=bytes(forged), signature=forged_signature, ak_public=forger_public,
                  proven_ak_name=forger_name)),
            ("the forgery against the proven key", "bad_signature",
             dict(attest=bytes(forged), signature=forged_signature)),
            ("a TPMS_ATTEST edited after signing", "bad_signature", dict(attest=bytes(forged))),
            ("another magic", "not_generated", dict(attest=b"\xff\x54\x43\x48" + self.attest[4:])),
            ("another attestation type", "not_a_quote", dict(attest=self.attest[:4] + b"\x80\x17" + self.attest[6:])),
            ("a TPMS_ATTEST cut short", "malformed_quote", dict(attest=self.attest[:-1])),
            ("a signature cut short", "malformed_quote", dict(signature=self.signature[:-1])),
            ("an ECDSA signature of another hash", "bad_signature",
             dict(signature=self.signature[:2] + b"\x00\x0c" + self.signature[4:])),
            ("a public area cut short", "bad_key", dict(ak_public=self.ak_public[:-1])),
        ]
        for name, reason, changes in cases:
            with self.subTest(name):
                used = changes.get("used_nonces")
                with self.assertRaises(quote.QuoteRefused) as refused:
                    self.report(**changes)
                self.assertEqual(refused.exception.reason, reason, str(refused.exception))
                if used is not None:
                    self.assertEqual(used, {self.nonce})
        # A nonce is accepted once: the second use of the same set is refused.
        used = set()
        self.report(used_nonces=used)
        with self.assertRaises(quote.QuoteRefused) as refused:
            self.report(used_nonces=used)
        self.assertEqual(refused.exception.reason, "nonce_reused")
        # The forgery is what a restricted key refuses to sign: tpm2_sign with
        # the attestation key fails on a message starting with the magic.
        result = subprocess.run(["tpm2_sign", "-T", self.tpm.tpm.tcti, "-c", self.ak, "-g", "sha256", "-o",
                                 self.tpm.path("refused.sig"), self.tpm.path("forged")], capture_output=True,
                                text=True)
        self.tpm.tpm.tpm2("tpm2_flushcontext", "-t")
        self.assertNotEqual(result.returncode, 0)


class SecureBootOff(unittest.TestCase):
    def test_a_boot_without_secure_boot_replays_and_reads_as_off(self):
        tpm = QuotingTpm(builder.boot_events(secure_boot=False, pk=b"another platform key"))
        try:
            nonce = os.urandom(16)
            ak, public, name = tpm.key("ak")
            attest, signature, pcrs = tpm.quote(ak, quote.qualifying_data(nonce, IDENTIFIER, STATUS, SNAPSHOT))
            check = quote.verify_quote(attest=attest, signature=signature, ak_public=public, proven_ak_name=name,
                                       nonce=nonce, identifier=IDENTIFIER, status=STATUS, snapshot=SNAPSHOT,
                                       pcrs=pcrs, event_log=tpm.log)
            self.assertTrue(check.secure_boot.measured)
            self.assertFalse(check.secure_boot.enabled)
            self.assertEqual(check.secure_boot.dbx, __import__("hashlib").sha256(b"forbidden signatures").digest())
            # Without the log the quote still verifies, and says nothing of the boot.
            bare = quote.verify_quote(attest=attest, signature=signature, ak_public=public, proven_ak_name=name,
                                      nonce=nonce, identifier=IDENTIFIER, status=STATUS, snapshot=SNAPSHOT, pcrs=pcrs)
            self.assertIsNone(bare.secure_boot)
        finally:
            tpm.close()


def main():
    global quote, event_log
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 64
    missing = missing_programs() + [p for p in ("tpm2_quote", "tpm2_checkquote", "tpm2_sign", "tpm2_pcrextend")
                                    if shutil.which(p) is None]
    try:
        import cryptography  # noqa: F401
    except ImportError:
        missing.append("python3-cryptography")
    if missing:
        print("SKIPPED: not installed: " + " ".join(missing) + " (scripts/install-deps installs them)")
        return 77
    with tempfile.TemporaryDirectory() as packages:
        # The package as the build stages it: its sources and the generated settings.
        shutil.copytree(sys.argv[1], os.path.join(packages, "machprint"))
        shutil.copy(sys.argv[2], os.path.join(packages, "machprint", "_build_config.py"))
        sys.path.insert(0, packages)
        from machprint import event_log as log_module, quote as quote_module
        quote, event_log = quote_module, log_module
        program = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
