"""machprint anchor and machprint.anchor against a software TPM (swtpm).

Usage: anchor_swtpm_test.py TOOL PACKAGE_SOURCE BUILD_CONFIG
  TOOL            the machprint tool of the build under test
  PACKAGE_SOURCE  bindings/python/src/machprint
  BUILD_CONFIG    the build's generated _build_config.py
Exits 77 (skipped) when swtpm or tpm2-tools are not installed
(scripts/install-deps installs them)."""
import base64
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from swtpm_fixture import SilentProxy, Swtpm, flush_everything, missing_programs  # noqa: E402

TOOL = None
PACKAGE_DIR = None
TIMEOUT_MS = 1500


def run_tool(*arguments, timeout=60, tss2_log=None):
    """The tool with TSS2_LOG as given (unset by default: the tool keeps tpm2-tss's lines off stderr itself)."""
    environment = {key: value for key, value in os.environ.items() if key != "TSS2_LOG"}
    if tss2_log is not None:
        environment["TSS2_LOG"] = tss2_log
    return subprocess.run([TOOL, *arguments], capture_output=True, text=True, timeout=timeout, env=environment)


def anchor_json(tpm, *extra):
    result = run_tool("anchor", "--tpm", tpm, "--json", *extra)
    return result, json.loads(result.stdout)


def make_challenge(directory, ek_der, ak_name):
    """The server's half through the Python package's command line; the challenge file and the secret."""
    ek_file = os.path.join(directory, "ek.der")
    with open(ek_file, "wb") as file:
        file.write(ek_der)
    challenge = os.path.join(directory, "challenge")
    secret = os.path.join(directory, "secret")
    environment = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    subprocess.run([sys.executable, "-m", "machprint.anchor", "challenge", "--ek-public", ek_file, "--ak-name",
                    ak_name, "--out", challenge, "--secret-out", secret], check=True, env=environment)
    with open(secret, "rb") as file:
        return challenge, file.read()


def assert_keys_given(test, out, ek_der):
    """--json's ek_public is the EK's SubjectPublicKeyInfo, and ak_public the TPM2B_PUBLIC its ak_name names."""
    test.assertEqual(base64.b64decode(out["ek_public"], validate=True), ek_der)
    ak_public = base64.b64decode(out["ak_public"], validate=True)
    test.assertEqual(int.from_bytes(ak_public[:2], "big"), len(ak_public) - 2)
    test.assertEqual(out["ak_name"], "000b" + hashlib.sha256(ak_public[2:]).hexdigest())


class PersistedEk(unittest.TestCase):
    """One swtpm as swtpm_setup leaves it: an RSA EK at 0x81010001 and its certificate in NV."""

    @classmethod
    def setUpClass(cls):
        cls.tpm = Swtpm().__enter__()
        cls.scratch = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tpm.__exit__(None, None, None)
        cls.scratch.cleanup()

    def ek_der(self):
        path = os.path.join(self.scratch.name, "readpublic.der")
        self.tpm.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", path)
        with open(path, "rb") as file:
            return file.read()

    def test_reads_the_persisted_ek_its_certificate_and_the_attestation_key(self):
        result, out = anchor_json(self.tpm.tpm)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(out["status"], "ok")
        self.assertEqual(out["algorithm"], "rsa2048")
        self.assertFalse(out["ek_created"])
        # The same key as tpm2-tools sees it.
        self.assertEqual(out["ek_public_sha256"], hashlib.sha256(self.ek_der()).hexdigest())
        self.assertRegex(out["anchor"], "^[0-9a-f]{32}$")
        self.assertRegex(out["ak_name"], "^000b[0-9a-f]{64}$")
        assert_keys_given(self, out, self.ek_der())
        # The certificate swtpm_setup stored, and it certifies this EK.
        certificate = base64.b64decode(out["certificate"])
        path = os.path.join(self.scratch.name, "cert.der")
        self.tpm.tpm2("tpm2_nvread", "0x01c00002", "-o", path)
        with open(path, "rb") as file:
            self.assertEqual(certificate, file.read()[:len(certificate)])
        from cryptography import x509
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        spki = x509.load_der_x509_certificate(certificate).public_key().public_bytes(
            Encoding.DER, PublicFormat.SubjectPublicKeyInfo)
        self.assertEqual(spki, self.ek_der())
        # The same attestation key and anchor on every call, and nothing left in the TPM.
        _, again = anchor_json(self.tpm.tpm)
        self.assertEqual((again["ak_name"], again["anchor"]), (out["ak_name"], out["anchor"]))
        self.assertEqual(self.tpm.transient_handles(), [])

    def test_the_ek_certificate_validates_against_the_local_ca_and_is_flagged_as_software(self):
        _, out = anchor_json(self.tpm.tpm)
        certificate = os.path.join(self.scratch.name, "ek-cert.der")
        with open(certificate, "wb") as file:
            file.write(base64.b64decode(out["certificate"]))
        ek = os.path.join(self.scratch.name, "ek-for-cert.der")
        with open(ek, "wb") as file:
            file.write(self.ek_der())
        ca = os.path.join(self.tpm.directory, "ca")
        root, local_ca = os.path.join(ca, "swtpm-localca-rootca-cert.pem"), os.path.join(ca, "issuercert.pem")
        environment = dict(os.environ, PYTHONPATH=PACKAGE_DIR)

        def verify(*arguments):
            return subprocess.run([sys.executable, "-m", "machprint.anchor", "verify-cert", "--cert", certificate,
                                   *arguments], capture_output=True, text=True, env=environment)

        # Valid through the local CA to its root, or with the local CA as the root: exit 3, a software TPM.
        for arguments in (("--roots", root, "--intermediates", local_ca, "--ek-public", ek), ("--roots", local_ca)):
            result = verify(*arguments)
            self.assertEqual(result.returncode, 3, result.stderr)
            self.assertIn("software TPM", result.stderr)
            self.assertIn("swtpm-localca", result.stderr)
        # The root alone does not reach the certificate; another TPM's EK is not the one certified.
        result = verify("--roots", root)
        self.assertEqual(result.returncode, 2)
        self.assertIn("CN=swtpm-localca is not among the roots", result.stderr)
        with Swtpm() as other:
            other_ek = os.path.join(self.scratch.name, "other-ek.der")
            other.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", other_ek)
        result = verify("--roots", local_ca, "--ek-public", other_ek)
        self.assertEqual(result.returncode, 2)
        self.assertIn("another key", result.stderr)

    def test_a_challenge_made_by_the_python_server_side_is_answered(self):
        _, out = anchor_json(self.tpm.tpm)
        challenge, secret = make_challenge(self.scratch.name, self.ek_der(), out["ak_name"])
        result = run_tool("anchor", "activate", "--tpm", self.tpm.tpm, challenge)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, secret.hex() + "\n")
        self.assertEqual(self.tpm.transient_handles(), [])

    def test_a_challenge_made_by_tpm2_makecredential_is_answered(self):
        _, out = anchor_json(self.tpm.tpm)
        pem = os.path.join(self.scratch.name, "ek.pem")
        self.tpm.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "pem", "-o", pem)
        secret_file = os.path.join(self.scratch.name, "tools-secret")
        with open(secret_file, "wb") as file:
            file.write(bytes(range(1, 33)))
        blob = os.path.join(self.scratch.name, "tools-challenge")
        subprocess.run(["tpm2_makecredential", "-Q", "-T", "none", "-u", pem, "-G", "rsa", "-s", secret_file, "-n",
                        out["ak_name"], "-o", blob], check=True)
        result = run_tool("anchor", "activate", "--tpm", self.tpm.tpm, blob)
        self.assertEqual((result.returncode, result.stdout), (0, bytes(range(1, 33)).hex() + "\n"), result.stderr)

    def test_a_challenge_for_another_tpm_exits_2(self):
        with Swtpm() as other:
            _, theirs = anchor_json(other.tpm)
            path = os.path.join(self.scratch.name, "other.der")
            other.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", path)
            with open(path, "rb") as file:
                challenge, _ = make_challenge(self.scratch.name, file.read(), theirs["ak_name"])
        result = run_tool("anchor", "activate", "--tpm", self.tpm.tpm, challenge)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("not made for this TPM", result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(self.tpm.transient_handles(), [])
        # Bound to this TPM's EK but to another attestation key: refused the same way.
        _, ours = anchor_json(self.tpm.tpm)
        challenge, _ = make_challenge(self.scratch.name, self.ek_der(), theirs["ak_name"])
        result = run_tool("anchor", "activate", "--tpm", self.tpm.tpm, challenge)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertNotEqual(ours["ak_name"], theirs["ak_name"])

    def test_a_damaged_challenge_exits_2(self):
        _, out = anchor_json(self.tpm.tpm)
        challenge, _ = make_challenge(self.scratch.name, self.ek_der(), out["ak_name"])
        with open(challenge, "rb") as file:
            blob = file.read()
        header, (id_size,) = blob[:8], struct.unpack(">H", blob[8:10])
        id_object, secret = blob[10:10 + id_size], blob[12 + id_size:]

        def file(id_part, secret_part):
            return header + struct.pack(">H", len(id_part)) + id_part + struct.pack(">H", len(secret_part)) + \
                secret_part

        # Each field short, long or absent never reaches the TPM: the reason, exit 2.
        cases = {"cut": (blob[:-1], "ends inside"), "extended": (blob + b"\0", "bytes follow"),
                 "magic": (b"\0" + blob[1:], "magic"), "empty": (b"", "header"),
                 "flipped": (blob[:20] + bytes([blob[20] ^ 1]) + blob[21:], "not made for this TPM"),
                 "no ID object": (header, "ID object's size is missing"),
                 "ID object empty": (file(b"", secret), "ID object is empty"),
                 "ID object of 1 byte": (file(id_object[:1], secret), "integrity HMAC's size"),
                 "ID object of 2 bytes": (file(id_object[:2], secret), "inside its integrity HMAC"),
                 "integrity HMAC short": (file(b"\0\x1f" + id_object[2:33] + id_object[34:], secret), "32 bytes"),
                 "integrity HMAC long": (file(b"\0\x21" + id_object[2:34] + b"\0" + id_object[34:], secret),
                                         "32 bytes"),
                 "no credential": (file(id_object[:34], secret), "no encrypted credential"),
                 "credential long": (file(id_object + bytes(33), secret), "longer than 66 bytes"),
                 "no encrypted secret": (header + struct.pack(">H", id_size) + id_object, "secret's size is missing"),
                 "encrypted secret empty": (file(id_object, b""), "encrypted secret is empty"),
                 "encrypted secret short": (file(id_object, secret[:-1]), "neither an RSA-2048 block"),
                 "encrypted secret long": (file(id_object, secret + b"\0"), "neither an RSA-2048 block")}
        for case, (data, reason) in cases.items():
            with self.subTest(case):
                path = os.path.join(self.scratch.name, "damaged")
                with open(path, "wb") as file_:
                    file_.write(data)
                result = run_tool("anchor", "activate", "--tpm", self.tpm.tpm, path)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertEqual(self.tpm.transient_handles(), [])

    def test_a_tpm_that_stops_answering_times_out_within_the_limit(self):
        self.tpm.stop_answering()
        try:
            started = time.monotonic()
            result = run_tool("anchor", "--tpm", self.tpm.tpm, "--json", "--timeout", str(TIMEOUT_MS))
            elapsed = time.monotonic() - started
        finally:
            self.tpm.resume()
        self.assertEqual(json.loads(result.stdout)["status"], "timeout")
        self.assertEqual(result.returncode, 1)
        self.assertIn("did not answer", result.stderr)
        # The limit plus the start of a process, far from the 15 s default.
        self.assertLess(elapsed, TIMEOUT_MS / 1000 + 3)


    def test_a_tpm_path_that_is_no_device_is_refused_and_left_as_it_was(self):
        _, out = anchor_json(self.tpm.tpm)
        challenge, _ = make_challenge(self.scratch.name, self.ek_der(), out["ak_name"])
        with tempfile.TemporaryDirectory() as scratch:
            regular = os.path.join(scratch, "keep.txt")
            with open(regular, "wb") as file:
                file.write(b"precious data\n")
            directory = os.path.join(scratch, "directory")
            os.mkdir(directory)
            with open(os.path.join(directory, "inside"), "wb") as file:
                file.write(b"kept\n")
            fifo = os.path.join(scratch, "fifo")
            os.mkfifo(fifo)
            os.symlink(regular, os.path.join(scratch, "link-to-file"))
            os.symlink(directory, os.path.join(scratch, "link-to-directory"))
            os.symlink(fifo, os.path.join(scratch, "link-to-fifo"))
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)

            def state():
                seen = {}
                for folder, _, names in os.walk(scratch):
                    for name in names + [folder]:
                        path = os.path.join(folder, name)
                        info = os.lstat(path)
                        content = None
                        if os.path.isfile(path) and not os.path.islink(path):
                            with open(path, "rb") as file:
                                content = file.read()
                        seen[path] = (info.st_mode, info.st_size, info.st_mtime_ns, content)
                return seen

            before = state()
            targets = [regular, directory, fifo] + [os.path.join(scratch, name) for name in
                                                    ("link-to-file", "link-to-directory", "link-to-fifo")]
            targets += ["tcp:127.0.0.1", "tcp::1", "tcp:127.0.0.1:port"]  # malformed tcp: forms
            calls = [("anchor", "--json", "--tpm"), ("anchor", "activate", challenge, "--tpm"),
                     ("explain", "--root", FIXTURE, "--json", "--tpm")]
            try:
                for target in targets:
                    for call in calls:
                        with self.subTest(target=os.path.basename(target), call=call[0:2]):
                            result = run_tool(*call, target)
                            self.assertEqual(result.returncode, 64, result.stderr)
                            self.assertIn("neither a TPM character device nor tcp:HOST:PORT", result.stderr)
                            self.assertEqual(result.stdout, "")
                self.assertEqual(state(), before)
                try:
                    written = os.read(reader, 4096)
                except BlockingIOError:
                    written = b""
                self.assertEqual(written, b"")
            finally:
                os.close(reader)


class WithoutPersistedEk(unittest.TestCase):
    """The persisted EK evicted, or another key planted at its handle."""

    def test_no_persisted_ek_without_and_with_create(self):
        with Swtpm() as tpm:
            _, before = anchor_json(tpm.tpm)
            tpm.tpm2("tpm2_evictcontrol", "-C", "o", "-c", "0x81010001")
            result, out = anchor_json(tpm.tpm)
            self.assertEqual((result.returncode, out["status"]), (1, "no_ek"))
            self.assertIn("--create", result.stderr)
            result, out = anchor_json(tpm.tpm, "--create")
            self.assertEqual((result.returncode, out["status"]), (0, "ok"), result.stderr)
            self.assertTrue(out["ek_created"])
            # The template gives back the EK swtpm_setup made and its certificate.
            for key in ("algorithm", "ek_public_sha256", "ek_public", "anchor", "ak_name", "ak_public", "certificate"):
                self.assertEqual(out[key], before[key], key)
            # Created for the call only: not persisted, nothing left.
            self.assertNotIn("0x81010001", tpm.tpm2("tpm2_getcap", "handles-persistent"))
            self.assertEqual(tpm.transient_handles(), [])

    def test_a_planted_non_template_key_is_not_standard(self):
        with Swtpm() as tpm, tempfile.TemporaryDirectory() as scratch:
            tpm.tpm2("tpm2_evictcontrol", "-C", "o", "-c", "0x81010001")
            context = os.path.join(scratch, "planted.ctx")
            # An RSA-2048 decryption key under the endorsement hierarchy, with the default attributes and no policy.
            tpm.tpm2("tpm2_createprimary", "-C", "e", "-G", "rsa2048", "-c", context)
            tpm.tpm2("tpm2_evictcontrol", "-C", "o", "-c", context, "0x81010001")
            tpm.tpm2("tpm2_flushcontext", "-t")
            for extra in ((), ("--create",)):
                result, out = anchor_json(tpm.tpm, *extra)
                self.assertEqual((result.returncode, out["status"]), (1, "not_standard"), extra)
                for key in ("ek_public_sha256", "ek_public", "ak_name", "ak_public"):
                    self.assertIsNone(out[key], key)
            self.assertEqual(tpm.transient_handles(), [])


class EccEk(unittest.TestCase):
    def test_an_ecc_ek_alone_is_read_and_answers_an_ecdh_challenge(self):
        # The RSA EK evicted and the standard ECC EK persisted at 0x81010002
        # (swtpm cannot be made ECC-only; the RSA handle is simply empty).
        with Swtpm() as tpm, tempfile.TemporaryDirectory() as scratch:
            tpm.tpm2("tpm2_evictcontrol", "-C", "o", "-c", "0x81010001")
            tpm.tpm2("tpm2_createek", "-G", "ecc", "-c", "0x81010002")
            result, out = anchor_json(tpm.tpm)
            self.assertEqual((result.returncode, out["status"], out["algorithm"]), (0, "ok", "ecc_p256"), result.stderr)
            path = os.path.join(scratch, "ecc.der")
            tpm.tpm2("tpm2_readpublic", "-c", "0x81010002", "-f", "der", "-o", path)
            with open(path, "rb") as file:
                ek_der = file.read()
            self.assertEqual(out["ek_public_sha256"], hashlib.sha256(ek_der).hexdigest())
            assert_keys_given(self, out, ek_der)
            challenge, secret = make_challenge(scratch, ek_der, out["ak_name"])
            result = run_tool("anchor", "activate", "--tpm", tpm.tpm, challenge)
            self.assertEqual((result.returncode, result.stdout), (0, secret.hex() + "\n"), result.stderr)
            self.assertEqual(tpm.transient_handles(), [])


FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "laptop")
TPM_KIND = 11
LIMIT_MS = 1000
SLACK_S = 0.5  # what a call may take beyond its limit
EXPLAIN_LIMIT_S = 2.0  # explain's documented limit for the TPM


class SilentTpm(unittest.TestCase):
    """A TPM that answers the first K commands of a call and then goes
    silent, for every K the call has: every call ends by its limit plus
    SLACK_S with the status timeout; so does a simulator stopped in the
    middle of a call."""

    def every_k(self, tpm, arguments, check, limit_s, overhead_s=0.0):
        with SilentProxy(tpm.port) as proxy:
            proxy.passed = None
            result = run_tool(*arguments(proxy.tpm))
            self.assertIn(result.returncode, (0, 1), result.stderr)
            answered = proxy.counts[-1]
            self.assertGreater(answered, 3)
            for passed in range(answered):
                with self.subTest(call=arguments("TPM")[0:2], passed=passed):
                    proxy.passed = passed
                    started = time.monotonic()
                    result = run_tool(*arguments(proxy.tpm))
                    elapsed = time.monotonic() - started
                    flush_everything(tpm)  # what a TPM without a resource manager kept
                    self.assertLess(elapsed, limit_s + SLACK_S + overhead_s)
                    if proxy.withheld[-1]:
                        check(result)
                        self.assertEqual(proxy.counts[-1], passed)
                    else:
                        # The TPM asked to retry a command in the counted run
                        # (TPM_RC_RETRY, resent by ESAPI): this run needed no more.
                        self.assertEqual(result.returncode, 0, result.stderr)

    def check_anchor_timeout(self, result):
        self.assertEqual((result.returncode, json.loads(result.stdout)["status"]), (1, "timeout"), result.stderr)
        self.assertEqual(result.stderr.splitlines(), [result.stderr.splitlines()[0]])
        self.assertIn("did not answer within the time limit (status timeout)", result.stderr)

    def check_activate_timeout(self, result):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertIn("did not answer within the time limit (status timeout)", result.stderr)

    def check_explain_timeout(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        component = tpm_component(json.loads(result.stdout))
        self.assertFalse(component["present"])
        self.assertIn("(status timeout)", component["warnings"][0])

    def test_read_and_activate_for_every_k(self):
        with Swtpm() as tpm, tempfile.TemporaryDirectory() as scratch:
            _, out = anchor_json(tpm.tpm)
            path = os.path.join(scratch, "ek.der")
            tpm.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", path)
            with open(path, "rb") as file:
                challenge, _ = make_challenge(scratch, file.read(), out["ak_name"])
            limit = str(LIMIT_MS)
            self.every_k(tpm, lambda at: ("anchor", "--tpm", at, "--json", "--timeout", limit),
                         self.check_anchor_timeout, LIMIT_MS / 1000)
            self.every_k(tpm, lambda at: ("anchor", "activate", "--tpm", at, "--timeout", limit, challenge),
                         self.check_activate_timeout, LIMIT_MS / 1000)
            # explain's limit is its own; the rest of explain's work is measured without a TPM.
            started = time.monotonic()
            self.assertEqual(explain("--json", "--tpm", "tcp:127.0.0.1:1").returncode, 0)
            overhead = time.monotonic() - started
            self.every_k(tpm, lambda at: ("explain", "--root", FIXTURE, "--json", "--tpm", at),
                         self.check_explain_timeout, EXPLAIN_LIMIT_S, overhead)
            self.assertEqual(tpm.transient_handles(), [])

    def test_read_creating_the_ek_for_every_k(self):
        with Swtpm() as tpm:
            tpm.tpm2("tpm2_evictcontrol", "-C", "o", "-c", "0x81010001")
            self.every_k(tpm, lambda at: ("anchor", "--tpm", at, "--json", "--create", "--timeout", str(LIMIT_MS)),
                         self.check_anchor_timeout, LIMIT_MS / 1000)

    def test_a_device_that_never_answers(self):
        """The device path: a terminal in raw mode is a character device that
        takes the command and answers nothing (no /dev/tpm* here)."""
        started = time.monotonic()
        self.assertEqual(explain("--json", "--tpm", "tcp:127.0.0.1:1").returncode, 0)
        explain_overhead = time.monotonic() - started
        master, slave = os.openpty()
        try:
            tty.setraw(slave)
            device = os.ttyname(slave)
            cases = [(("anchor", "--tpm", device, "--json", "--timeout", str(LIMIT_MS)), self.check_anchor_timeout,
                      LIMIT_MS / 1000),
                     (("explain", "--root", FIXTURE, "--json", "--tpm", device), self.check_explain_timeout,
                      EXPLAIN_LIMIT_S + explain_overhead)]
            for arguments, check, limit in cases:
                with self.subTest(arguments[0]):
                    started = time.monotonic()
                    result = run_tool(*arguments)
                    elapsed = time.monotonic() - started
                    check(result)
                    self.assertLess(elapsed, limit + SLACK_S)
                    # The first command reached the device whole: ReadPublic of the RSA EK's handle.
                    written = os.read(master, 4096)
                    self.assertEqual(written[6:14].hex(), "0000017381010001")
        finally:
            os.close(master)
            os.close(slave)

    def test_a_simulator_stopped_during_the_call(self):
        environment = {key: value for key, value in os.environ.items() if key != "TSS2_LOG"}
        with Swtpm() as tpm:
            for delay in (0.0, 0.004, 0.007, 0.010, 0.014, 0.025, 0.05):
                with self.subTest(delay=delay):
                    started = time.monotonic()
                    process = subprocess.Popen([TOOL, "anchor", "--tpm", tpm.tpm, "--json", "--timeout", str(LIMIT_MS)],
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                               env=environment)
                    time.sleep(delay)
                    tpm.stop_answering()
                    try:
                        stdout, _ = process.communicate(timeout=30)
                        elapsed = time.monotonic() - started
                    finally:
                        tpm.resume()
                    flush_everything(tpm)
                    self.assertIn(json.loads(stdout)["status"], ("ok", "timeout"))
                    self.assertLess(elapsed, LIMIT_MS / 1000 + SLACK_S)


class TpmLibraryLog(unittest.TestCase):
    """tpm2-tss's own lines stay off the tool's stderr unless the user set TSS2_LOG."""

    def test_no_ek_and_wrong_tpm_print_only_the_tools_line(self):
        with Swtpm() as tpm, Swtpm() as other, tempfile.TemporaryDirectory() as scratch:
            _, theirs = anchor_json(other.tpm)
            path = os.path.join(scratch, "other.der")
            other.tpm2("tpm2_readpublic", "-c", "0x81010001", "-f", "der", "-o", path)
            with open(path, "rb") as file:
                challenge, _ = make_challenge(scratch, file.read(), theirs["ak_name"])
            wrong_tpm = ("anchor", "activate", "--tpm", tpm.tpm, challenge)
            result = run_tool(*wrong_tpm)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertTrue(result.stderr.startswith("machprint: the challenge was not made for this TPM"))
            # The user's own setting is left to tpm2-tss.
            noisy = run_tool(*wrong_tpm, tss2_log="all+warning")
            self.assertEqual(noisy.returncode, 2)
            self.assertRegex(noisy.stderr, "(WARNING|ERROR):")

            tpm.tpm2("tpm2_evictcontrol", "-C", "o", "-c", "0x81010001")
            result, out = anchor_json(tpm.tpm)
            self.assertEqual((result.returncode, out["status"]), (1, "no_ek"))
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertTrue(result.stderr.startswith("machprint: no endorsement key is persisted"))


def explain(*arguments):
    return run_tool("explain", "--root", FIXTURE, *arguments)


def tpm_component(document):
    found = [c for c in document["components"] if c["kind"] == TPM_KIND]
    return found[0] if found else None


class ExplainComponent(unittest.TestCase):
    """explain's TPM endorsement key: the anchor digest, compared apart from the identifier."""

    def test_the_component_is_the_anchor_and_another_tpm_shows_as_changed(self):
        with Swtpm() as first, Swtpm() as second, tempfile.TemporaryDirectory() as scratch:
            result = explain("--json", "--tpm", first.tpm)
            self.assertEqual(result.returncode, 0, result.stderr)
            component = tpm_component(json.loads(result.stdout))
            _, anchor = anchor_json(first.tpm)
            self.assertEqual((component["name"], component["present"], component["digest"], component["warnings"]),
                             ("TPM endorsement key", True, anchor["anchor"], []))
            self.assertEqual(first.transient_handles(), [])

            snapshot = os.path.join(scratch, "before.json")
            self.assertEqual(explain("--save", snapshot, "--tpm", first.tpm).returncode, 0)
            cases = [  # what is read now, exit code, the lines after the identifier's
                ("the same TPM", ("--tpm", first.tpm), ["no component changed"]),
                ("another TPM", ("--tpm", second.tpm), ["changed  TPM endorsement key"]),
                ("no TPM", ("--tpm", os.path.join(scratch, "tpmrm0")), ["removed  TPM endorsement key"]),
                ("the TPM not read (--root without --tpm)", (), ["no component changed"]),
            ]
            for case, arguments, expected in cases:
                with self.subTest(case):
                    result = explain("--against", snapshot, *arguments)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    lines = result.stdout.splitlines()
                    self.assertTrue(lines[0].startswith("identifier unchanged"), result.stdout)
                    self.assertEqual(lines[1:], expected)

            # A snapshot from before the component existed reads and compares.
            with open(snapshot) as file:
                old = json.load(file)
            old["components"] = [c for c in old["components"] if c["kind"] != TPM_KIND]
            with open(snapshot, "w") as file:
                json.dump(old, file)
            result = explain("--against", snapshot, "--tpm", second.tpm)
            self.assertEqual((result.returncode, result.stdout.splitlines()[1:]), (0, ["no component changed"]))

    def test_absent_without_a_tpm_and_never_creating_an_ek(self):
        with tempfile.TemporaryDirectory() as scratch:
            result = explain("--json", "--tpm", os.path.join(scratch, "tpmrm0"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(tpm_component(json.loads(result.stdout)),
                             {"name": "TPM endorsement key", "kind": TPM_KIND, "index": 0, "present": False,
                              "digest": None, "warnings": []})
            result = explain("--json")
            self.assertIsNone(tpm_component(json.loads(result.stdout)))
        with Swtpm() as tpm:
            tpm.tpm2("tpm2_evictcontrol", "-C", "o", "-c", "0x81010001")
            result = explain("--json", "--tpm", tpm.tpm)
            component = tpm_component(json.loads(result.stdout))
            self.assertFalse(component["present"])
            self.assertIn("no endorsement key is persisted", component["warnings"][0])
            self.assertNotIn("0x81010001", tpm.tpm2("tpm2_getcap", "handles-persistent"))
            self.assertEqual(tpm.transient_handles(), [])


class NoTpm(unittest.TestCase):
    def test_no_tpm_at_once(self):
        with tempfile.TemporaryDirectory() as scratch:
            cases = {"missing device": os.path.join(scratch, "tpmrm0"), "nothing listening": "tcp:127.0.0.1:1"}
            for case, tpm in cases.items():
                with self.subTest(case):
                    result, out = anchor_json(tpm)
                    self.assertEqual((result.returncode, out["status"]), (1, "no_tpm"))
                    self.assertIn("no TPM", result.stderr)
                    for key in ("ek_public", "ak_public"):
                        self.assertIsNone(out[key], key)
                    result = run_tool("anchor", "activate", "--tpm", tpm, __file__)
                    self.assertEqual(result.returncode, 2)  # not a challenge: the file is refused first


    def test_help_lists_json_and_its_keys(self):
        result = run_tool("anchor", "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        for part in ("--json", '"ek_public"', '"ak_public"'):
            self.assertIn(part, result.stdout)

    def test_a_port_nothing_listens_on_is_no_tpm(self):
        # The transport speaks only to the command port: a bound port that
        # does not listen refuses the connection at once.
        with socket.socket() as bound:
            bound.bind(("127.0.0.1", 0))
            port = bound.getsockname()[1]
            result, out = anchor_json(f"tcp:127.0.0.1:{port}")
        self.assertEqual((result.returncode, out["status"]), (1, "no_tpm"))
        self.assertIn(f"no TPM at tcp:127.0.0.1:{port}", result.stderr)
        self.assertNotIn("control port", result.stderr)


def process_runs(pid):
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


SWTPM_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "swtpm")


class WalkthroughScript(unittest.TestCase):
    """scripts/swtpm, the software TPM of docs/ANCHOR.md's walkthrough: start, use, stop."""

    def script(self, *arguments):
        return subprocess.run([SWTPM_SCRIPT, *arguments], capture_output=True, text=True, timeout=120)

    def test_start_gives_a_tpm_with_a_certified_ek_and_stop_removes_it(self):
        with tempfile.TemporaryDirectory() as scratch:
            directory = os.path.join(scratch, "tpm")
            started = self.script("start", directory)
            self.assertEqual(started.returncode, 0, started.stderr)
            try:
                printed = dict(line.split(None, 1) for line in started.stdout.splitlines())
                with open(os.path.join(directory, "tpm")) as file:
                    self.assertEqual(file.read(), printed["tpm"] + "\n")
                self.assertRegex(printed["tpm"], r"^tcp:127\.0\.0\.1:[0-9]+$")
                result, out = anchor_json(printed["tpm"])
                self.assertEqual((result.returncode, out["status"], out["ek_created"]), (0, "ok", False), result.stderr)
                # The printed roots validate the EK certificate: a software TPM's (exit 3).
                certificate, ek = os.path.join(scratch, "ek-cert.der"), os.path.join(scratch, "ek.der")
                for path, key in ((certificate, "certificate"), (ek, "ek_public")):
                    with open(path, "wb") as file:
                        file.write(base64.b64decode(out[key]))
                verified = subprocess.run(
                    [sys.executable, "-m", "machprint.anchor", "verify-cert", "--cert", certificate, "--roots",
                     printed["ca_root"], "--intermediates", printed["local_ca"], "--ek-public", ek],
                    capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=PACKAGE_DIR))
                self.assertEqual(verified.returncode, 3, verified.stderr)
                with open(os.path.join(directory, "swtpm.pid")) as file:
                    pid = int(file.read())
            finally:
                stopped = self.script("stop", directory)
            self.assertEqual(stopped.returncode, 0, stopped.stderr)
            self.assertFalse(os.path.exists(directory))
            self.assertFalse(process_runs(pid))
            self.assertEqual(anchor_json(printed["tpm"])[1]["status"], "no_tpm")

    def test_refuses_a_directory_with_files_and_stop_without_a_tpm(self):
        with tempfile.TemporaryDirectory() as scratch:
            with open(os.path.join(scratch, "notes"), "w") as file:
                file.write("mine")
            result = self.script("start", scratch)
            self.assertEqual(result.returncode, 1)
            self.assertIn("not empty", result.stderr)
            result = self.script("stop", scratch)
            self.assertEqual(result.returncode, 1)
            self.assertIn("no TPM was started", result.stderr)
            self.assertEqual(os.listdir(scratch), ["notes"])
        self.assertEqual(self.script("start", "a", "b").returncode, 64)


def main():
    global TOOL, PACKAGE_DIR
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 64
    TOOL = sys.argv[1]
    missing = missing_programs()
    if missing:
        print("SKIPPED: not installed: " + " ".join(missing) + " (scripts/install-deps installs them)")
        return 77
    with tempfile.TemporaryDirectory() as packages:
        # The package as the build stages it: its sources and the generated settings.
        shutil.copytree(sys.argv[2], os.path.join(packages, "machprint"))
        shutil.copy(sys.argv[3], os.path.join(packages, "machprint", "_build_config.py"))
        PACKAGE_DIR = packages
        program = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
