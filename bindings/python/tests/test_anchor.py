"""machprint.anchor, the server's half of the TPM anchor: its challenges are
the blobs tpm2_makecredential makes from the same seed, and a software
stand-in for the TPM (holding the EK private key) recovers the secret from
them. The answer by a real TPM (swtpm) is tested by tests/anchor."""
import os
import re
import shutil
import struct
import subprocess
import sys

import pytest

cryptography = pytest.importorskip("cryptography")
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa  # noqa: E402

from machprint import anchor  # noqa: E402

NAME = bytes.fromhex("000b" + "5e" * 32)


def _key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(65537, 2048)
    # A TPM keeps its EK's coordinates at full size; tpm2_makecredential,
    # reading the key from a PEM file, would drop a leading zero byte.
    while True:
        key = ec.generate_private_key(ec.SECP256R1())
        point = key.public_key().public_numbers()
        if point.x >> 248 and point.y >> 248:
            return key


def _spki(key, encoding=serialization.Encoding.DER):
    return key.public_key().public_bytes(encoding, serialization.PublicFormat.SubjectPublicKeyInfo)


def _split(blob):
    magic, version, size = struct.unpack(">IIH", blob[:10])
    assert (magic, version) == (0xBADCC0DE, 1)
    id_object = blob[10:10 + size]
    (secret_size,) = struct.unpack(">H", blob[10 + size:12 + size])
    encrypted = blob[12 + size:]
    assert len(encrypted) == secret_size
    return id_object, encrypted


def _seed(key, encrypted):
    """What the TPM does with its EK private key: the seed."""
    if isinstance(key, rsa.RSAPrivateKey):
        return key.decrypt(encrypted, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                                                   label=b"IDENTITY\x00"))
    # Each coordinate is a sized buffer; tpm2_makecredential drops a leading
    # zero byte (one time in 256), and the TPM uses the x it was given as is.
    (x_size,) = struct.unpack(">H", encrypted[:2])
    x = encrypted[2:2 + x_size]
    (y_size,) = struct.unpack(">H", encrypted[2 + x_size:4 + x_size])
    y = encrypted[4 + x_size:4 + x_size + y_size]
    assert x_size <= 32 and y_size <= 32 and len(encrypted) == 4 + x_size + y_size
    point = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"), ec.SECP256R1())
    z = key.exchange(ec.ECDH(), point.public_key())
    return anchor._kdfe(z, b"IDENTITY", x, key.public_key().public_numbers().x.to_bytes(32, "big"), 256)


def _activate(key, name, blob):
    """TPM2_ActivateCredential in software: the secret, or None when the integrity check fails."""
    import hmac
    from hashlib import sha256
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    try:
        from cryptography.hazmat.decrepit.ciphers.modes import CFB
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.modes import CFB
    id_object, encrypted = _split(blob)
    seed = _seed(key, encrypted)
    integrity, enc_identity = id_object[2:34], id_object[34:]
    hmac_key = anchor._kdfa(seed, b"INTEGRITY", b"", b"", 256)
    if not hmac.compare_digest(hmac.new(hmac_key, enc_identity + name, sha256).digest(), integrity):
        return None
    decryptor = Cipher(algorithms.AES(anchor._kdfa(seed, b"STORAGE", name, b"", 128)), CFB(bytes(16))).decryptor()
    plain = decryptor.update(enc_identity) + decryptor.finalize()
    (size,) = struct.unpack(">H", plain[:2])
    return plain[2:2 + size]


@pytest.mark.parametrize("kind", ["rsa", "ecc"])
def test_the_holder_of_the_ek_recovers_the_secret_and_no_one_else(kind):
    key = _key(kind)
    for encoding in (serialization.Encoding.DER, serialization.Encoding.PEM):
        challenge = anchor.make_challenge(_spki(key, encoding), NAME)
        assert len(challenge.secret) == 32
        assert _activate(key, NAME, challenge.blob) == challenge.secret
        assert anchor.check_answer(challenge.secret, challenge.secret.hex())
    # Bound to the attestation key's name: another name fails the integrity check.
    assert _activate(key, bytes.fromhex("000b" + "00" * 32), challenge.blob) is None
    assert not anchor.check_answer(challenge.secret, "00" * 32)
    assert not anchor.check_answer(challenge.secret, "not hex")


@pytest.mark.skipif(shutil.which("tpm2_makecredential") is None, reason="tpm2-tools is not installed")
@pytest.mark.parametrize("kind", ["rsa", "ecc"])
def test_same_blob_as_tpm2_makecredential_from_the_same_seed(kind, tmp_path):
    # tpm2_makecredential draws its own seed (OAEP and the ephemeral ECDH key
    # are randomised): the seed is recovered with the EK's private key and
    # the credential wrapped again from it must be the same bytes.
    key = _key(kind)
    (tmp_path / "ek.pem").write_bytes(_spki(key, serialization.Encoding.PEM))
    secret = bytes(range(7, 39))
    (tmp_path / "secret").write_bytes(secret)
    subprocess.run(["tpm2_makecredential", "-Q", "-T", "none", "-u", str(tmp_path / "ek.pem"), "-G", kind, "-s",
                    str(tmp_path / "secret"), "-n", NAME.hex(), "-o", str(tmp_path / "blob")], check=True)
    blob = (tmp_path / "blob").read_bytes()
    id_object, encrypted = _split(blob)
    assert anchor._wrap_credential(_seed(key, encrypted), NAME, secret) == id_object
    assert anchor._challenge_file(id_object, encrypted) == blob
    if kind == "ecc":
        # The ECDH half too, from a known ephemeral key.
        ephemeral = ec.generate_private_key(ec.SECP256R1())
        seed, encrypted = anchor._ecc_seed(key.public_key(), ephemeral)
        assert _seed(key, encrypted) == seed


@pytest.mark.parametrize("case, key, name, message", [
    ("rsa-1024", lambda: rsa.generate_private_key(65537, 1024), NAME, "2048"),
    ("p-384", lambda: ec.generate_private_key(ec.SECP384R1()), NAME, "P-256"),
    ("short name", lambda: _key("ecc"), NAME[:-1], "34 bytes"),
    ("sha-1 name", lambda: _key("ecc"), b"\x00\x04" + NAME[2:], "34 bytes"),
])
def test_unusable_keys_and_names_are_refused(case, key, name, message):
    with pytest.raises(anchor.AnchorError, match=message):
        anchor.make_challenge(_spki(key()), name)


def test_command_line(tmp_path):
    key = _key("rsa")
    (tmp_path / "ek.der").write_bytes(_spki(key))
    arguments = ["challenge", "--ek-public", str(tmp_path / "ek.der"), "--ak-name", NAME.hex(),
                 "--out", str(tmp_path / "challenge"), "--secret-out", str(tmp_path / "secret")]
    assert anchor.main(arguments) == 0
    secret = (tmp_path / "secret").read_bytes()
    assert (tmp_path / "secret").stat().st_mode & 0o077 == 0
    assert _activate(key, NAME, (tmp_path / "challenge").read_bytes()) == secret
    (tmp_path / "garbage").write_bytes(b"not a key")
    assert anchor.main(["challenge", "--ek-public", str(tmp_path / "garbage")] + arguments[3:]) == 2
    assert anchor.main(arguments[:4] + ["zz"] + arguments[5:]) == 64
    assert anchor.main(["challenge"]) == 64


def test_the_server_guide_example_runs_as_written():
    from conftest import REPOSITORY
    import re
    import textwrap
    guide = (REPOSITORY / "docs" / "SERVER.md").read_text()
    example = next(block for block in re.findall(r"```python\n(.*?)```", guide, re.S) if "make_challenge" in block)
    key = _key("ecc")
    sent = []
    namespace = {"ek_der": _spki(key), "ak_name": NAME.hex(), "send_to_client": sent.append}
    exec(textwrap.dedent(example), namespace)
    assert _activate(key, NAME, sent[0]) == namespace["challenge"].secret


# EK certificates: a small chain made here (root, intermediate, EK
# certificate) shows each fault; swtpm's own chain is tested by tests/anchor.

def _name(common_name):
    from cryptography import x509
    from cryptography.x509.oid import NameOID
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _certificate(subject, subject_key, issuer, issuer_key, ca, days=(-1, 365), path_length=None, cert_sign=None):
    import datetime
    from cryptography import x509
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(_name(subject)).issuer_name(_name(issuer))
               .public_key(subject_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now + datetime.timedelta(days=days[0]))
               .not_valid_after(now + datetime.timedelta(days=days[1]))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=path_length), critical=True))
    cert_sign = ca if cert_sign is None else cert_sign
    builder = builder.add_extension(x509.KeyUsage(
        digital_signature=not cert_sign, content_commitment=False, key_encipherment=not ca, data_encipherment=False,
        key_agreement=False, key_cert_sign=cert_sign, crl_sign=cert_sign, encipher_only=False, decipher_only=False),
        critical=True)
    return builder.sign(issuer_key, hashes.SHA256())


@pytest.fixture(scope="module")
def chain():
    """A manufacturer-like chain: root (RSA), intermediate (ECC), EK certificate for an RSA EK."""
    root_key, intermediate_key, ek_key = _key("rsa"), _key("ecc"), _key("rsa")
    root = _certificate("Maker Root CA", root_key, "Maker Root CA", root_key, ca=True)
    intermediate = _certificate("Maker EK CA", intermediate_key, "Maker Root CA", root_key, ca=True, path_length=0)
    leaf = _certificate("", ek_key, "Maker EK CA", intermediate_key, ca=False)
    return {"root": root, "root_key": root_key, "intermediate": intermediate,
            "intermediate_key": intermediate_key, "leaf": leaf, "ek_key": ek_key}


def _der(certificate):
    return certificate.public_bytes(serialization.Encoding.DER)


def _pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM)


def test_a_manufacturer_chain_validates(chain):
    check = anchor.verify_ek_certificate(_der(chain["leaf"]), [_pem(chain["root"])], [_pem(chain["intermediate"])],
                                         ek_public=_spki(chain["ek_key"]))
    assert [c.subject for c in check.chain] == [chain["leaf"].subject, chain["intermediate"].subject,
                                                chain["root"].subject]
    assert not check.software_tpm and check.software_reason is None
    # Several roots in one PEM file, the right one among them; the intermediate as a root of its own.
    other = _certificate("Other Root", chain["ek_key"], "Other Root", chain["ek_key"], ca=True)
    roots = _pem(other) + _pem(chain["root"])
    assert len(anchor.verify_ek_certificate(_pem(chain["leaf"]), [roots], [_der(chain["intermediate"])]).chain) == 3
    assert len(anchor.verify_ek_certificate(_der(chain["leaf"]), [_der(chain["intermediate"])]).chain) == 2
    # A TPM's NV index may hold padding after the DER.
    assert anchor.verify_ek_certificate(_der(chain["leaf"]) + b"\xff" * 40, [_der(chain["intermediate"])])


def test_faults_are_refused_with_their_reason(chain):
    root, root_key = chain["root"], chain["root_key"]
    intermediate, intermediate_key, ek_key = chain["intermediate"], chain["intermediate_key"], chain["ek_key"]
    leaf = chain["leaf"]
    # A root of the same name with another key: the name matches, the signature does not.
    wrong_root_key = _key("rsa")
    wrong_root = _certificate("Maker Root CA", wrong_root_key, "Maker Root CA", wrong_root_key, ca=True)
    sub_key = _key("ecc")
    sub = _certificate("Sub CA", sub_key, "Maker EK CA", intermediate_key, ca=True)

    def ek_certificate(issuer="Maker EK CA", issuer_key=intermediate_key, days=(-1, 365)):
        return _certificate("", ek_key, issuer, issuer_key, ca=False, days=days)

    def intermediate_with(**options):
        return _certificate("Maker EK CA", intermediate_key, "Maker Root CA", root_key, **options)

    cases = [  # case, roots, intermediates, EK certificate, reported EK, reason
        ("wrong root", [wrong_root], [intermediate], leaf, None, "no signature of it verifies"),
        ("no intermediate", [root], [], leaf, None, "not among the roots"),
        ("no root", [], [intermediate], leaf, None, "no root"),
        ("expired", [root], [intermediate], ek_certificate(days=(-30, -1)), None, "expired"),
        ("not yet valid", [root], [intermediate], ek_certificate(days=(2, 30)), None, "not valid before"),
        ("expired intermediate", [root], [intermediate_with(ca=True, days=(-30, -1))], leaf, None, "expired"),
        ("intermediate not a CA", [root], [intermediate_with(ca=False)], leaf, None, "not a CA"),
        ("intermediate may not sign", [root], [intermediate_with(ca=True, cert_sign=False)], leaf, None,
         "keyCertSign"),
        ("path length 0 exceeded", [root], [intermediate, sub], ek_certificate("Sub CA", sub_key), None, "allows 0"),
        ("another EK", [root], [intermediate], leaf, _spki(_key("rsa")), "another key"),
    ]
    for case, roots, intermediates, certificate, ek, reason in cases:
        with pytest.raises(anchor.CertificateError, match=reason):
            anchor.verify_ek_certificate(_der(certificate), [_pem(r) for r in roots],
                                         [_pem(c) for c in intermediates], ek_public=ek)
            pytest.fail(case)


def test_a_local_ca_named_like_swtpm_is_flagged(chain):
    root_key = chain["root_key"]
    root = _certificate("swtpm-localca-rootca", root_key, "swtpm-localca-rootca", root_key, ca=True)
    leaf = _certificate("", chain["ek_key"], "swtpm-localca-rootca", root_key, ca=False)
    check = anchor.verify_ek_certificate(_der(leaf), [_pem(root)])
    assert check.software_tpm and "swtpm-localca-rootca" in check.software_reason


def test_verify_cert_command_line(chain, tmp_path, capsys):
    (tmp_path / "leaf.der").write_bytes(_der(chain["leaf"]))
    (tmp_path / "root.pem").write_bytes(_pem(chain["root"]))
    (tmp_path / "intermediate.pem").write_bytes(_pem(chain["intermediate"]))
    (tmp_path / "ek.pem").write_bytes(_spki(chain["ek_key"], serialization.Encoding.PEM))
    (tmp_path / "other.der").write_bytes(_spki(_key("ecc")))
    base = ["verify-cert", "--cert", str(tmp_path / "leaf.der"), "--roots", str(tmp_path / "root.pem"),
            "--intermediates", str(tmp_path / "intermediate.pem")]
    assert anchor.main(base + ["--ek-public", str(tmp_path / "ek.pem")]) == 0
    assert capsys.readouterr().out.splitlines()[1:] == ["CN=Maker EK CA", "CN=Maker Root CA"]
    assert anchor.main(base + ["--ek-public", str(tmp_path / "other.der")]) == 2
    assert "another key" in capsys.readouterr().err
    assert anchor.main(base[:5]) == 2  # no intermediate
    assert anchor.main(base[:4] + [str(tmp_path / "missing")]) == 2
    assert "cannot read" in capsys.readouterr().err
    assert anchor.main(["verify-cert", "--cert", str(tmp_path / "ek.pem"), "--roots", str(tmp_path / "root.pem")]) == 2
    assert anchor.main(["verify-cert", "--cert", str(tmp_path / "leaf.der")]) == 64


# Certificates that cannot be read or checked: whatever cryptography raises
# for them (DuplicateExtension, UnsupportedAlgorithm, ValueError, ...) must
# come out as CertificateError, and the command line exits 2 without a
# traceback. Each mutation is made on the DER of a certificate of the test
# chain; where the signature matters it is signed again by its issuer.

def _der_length(size):
    if size < 0x80:
        return bytes([size])
    body = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _der_parts(der):
    """The tbsCertificate, signatureAlgorithm and signature value (with its unused-bits byte) of a certificate."""
    def element(at):
        length, start = der[at + 1], at + 2
        if length & 0x80:
            count = length & 0x7F
            length, start = int.from_bytes(der[start:start + count], "big"), start + count
        return der[at:start + length], start + length

    _, body = element(0)
    body = 2 + (der[1] & 0x7F if der[1] & 0x80 else 0)
    tbs, at = element(body)
    algorithm, at = element(at)
    signature, _ = element(at)
    return tbs, algorithm, signature


def _assemble(tbs, algorithm, signature_value):
    bit_string = b"\x03" + _der_length(len(signature_value) + 1) + b"\x00" + signature_value
    body = tbs + algorithm + bit_string
    return b"\x30" + _der_length(len(body)) + body


def _resigned(certificate, issuer_key, replace):
    """The certificate with `replace(tbs_bytes)` as its content, signed again by `issuer_key`."""
    tbs, algorithm, _ = _der_parts(_der(certificate))
    new_tbs = replace(tbs)
    assert new_tbs != tbs
    if isinstance(issuer_key, rsa.RSAPrivateKey):
        signature = issuer_key.sign(new_tbs, padding.PKCS1v15(), hashes.SHA256())
    else:
        signature = issuer_key.sign(new_tbs, ec.ECDSA(hashes.SHA256()))
    return _assemble(new_tbs, algorithm, signature)


def _swap(old, new):
    def replace(data):
        assert data.count(old) >= 1, (old, data)
        return data.replace(old, new)
    return replace


_BASIC_CONSTRAINTS = b"\x06\x03\x55\x1d\x13"  # 2.5.29.19
_STAND_IN = b"\x06\x03\x55\x1d\x63"           # 2.5.29.99, renamed to basicConstraints after building


def _with_second_basic_constraints(subject, subject_key, issuer, issuer_key, ca):
    from cryptography import x509
    base = _certificate(subject, subject_key, issuer, issuer_key, ca=ca)
    builder = (x509.CertificateBuilder().subject_name(base.subject).issuer_name(base.issuer)
               .public_key(base.public_key()).serial_number(base.serial_number)
               .not_valid_before(base.not_valid_before).not_valid_after(base.not_valid_after))
    for extension in base.extensions:
        builder = builder.add_extension(extension.value, extension.critical)
    stand_in = x509.UnrecognizedExtension(x509.ObjectIdentifier("2.5.29.99"), b"\x30\x03\x01\x01\xff")
    built = builder.add_extension(stand_in, critical=False).sign(issuer_key, hashes.SHA256())
    return _resigned(built, issuer_key, _swap(_STAND_IN, _BASIC_CONSTRAINTS))


def _mutated_certificates(chain):
    """(case, EK certificate DER, intermediates DER) that must all be refused."""
    root_key, intermediate_key, ek_key = chain["root_key"], chain["intermediate_key"], chain["ek_key"]
    leaf, intermediate = _der(chain["leaf"]), _der(chain["intermediate"])
    ecdsa_sha256 = b"\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02"
    unknown_signature = b"\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x09"  # 1.2.840.10045.4.3.9
    rsa_encryption = b"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01"
    unknown_key = b"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x63"
    validity_start = re.search(rb"\x17\x0d\d{12}Z", _der_parts(leaf)[0]).group(0)
    cases = [
        ("duplicate basicConstraints", _with_second_basic_constraints("", ek_key, "Maker EK CA", intermediate_key,
                                                                      False), [intermediate]),
        ("duplicate basicConstraints in the intermediate", leaf,
         [_with_second_basic_constraints("Maker EK CA", intermediate_key, "Maker Root CA", root_key, True)]),
        ("unknown signature algorithm", leaf.replace(ecdsa_sha256, unknown_signature), [intermediate]),
        ("unknown key type", _resigned(chain["leaf"], intermediate_key, _swap(rsa_encryption, unknown_key)),
         [intermediate]),
        ("month 13", _resigned(chain["leaf"], intermediate_key,
                               _swap(validity_start, validity_start[:4] + b"13" + validity_start[6:])),
         [intermediate]),
        ("time not digits", _resigned(chain["leaf"], intermediate_key,
                                      _swap(validity_start, validity_start[:2] + b"ab" + validity_start[4:])),
         [intermediate]),
        ("version 6", _resigned(chain["leaf"], intermediate_key,
                                _swap(b"\xa0\x03\x02\x01\x02", b"\xa0\x03\x02\x01\x05")), [intermediate]),
        ("issuer name undecodable", leaf,
         [_resigned(chain["intermediate"], root_key, _swap(b"\x0c\x0bMaker EK CA", b"\x1e\x0bMaker EK CA"))]),
        ("empty", b"", [intermediate]),
        ("garbage", b"\x30\x03\x02\x01", [intermediate]),
    ]
    cases += [(f"cut to {size} bytes", leaf[:size], [intermediate]) for size in range(1, len(leaf))]
    cases += [(f"intermediate cut to {size} bytes", leaf, [intermediate[:size]])
              for size in range(1, len(intermediate), 7)]
    cases += [(f"byte {at} flipped", leaf[:at] + bytes([leaf[at] ^ 0xFF]) + leaf[at + 1:], [intermediate])
              for at in range(len(leaf))]
    return cases


def _named(case):
    """Whether a case of _mutated_certificates is one of its named ones (not a cut or a flipped byte)."""
    return not case.startswith(("cut", "byte", "intermediate cut"))


def test_mutated_certificates_give_only_certificate_error(chain):
    root = _der(chain["root"])
    cases = _mutated_certificates(chain)
    import warnings
    ek = _spki(chain["ek_key"])
    for index, (case, certificate, intermediates) in enumerate(cases):
        # The named cases with and without the reported key (read before the chain).
        for reported in ((None, ek) if _named(case) else (ek if index % 2 else None,)):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # a flipped sign bit makes a negative serial number
                    check = anchor.verify_ek_certificate(certificate, [root], intermediates, ek_public=reported)
            except anchor.CertificateError as error:
                assert str(error), case
            except Exception as error:  # noqa: BLE001 - what the test is about
                pytest.fail(f"{case}: {type(error).__name__}: {error}")
            else:
                pytest.fail(f"{case}: validated ({check})")
    # The two the reason is named for.
    with pytest.raises(anchor.CertificateError, match="Duplicate"):
        anchor.verify_ek_certificate(cases[0][1], [root], cases[0][2])
    with pytest.raises(anchor.CertificateError, match="1.2.840.10045.4.3.9"):
        anchor.verify_ek_certificate(cases[2][1], [root], cases[2][2])
    # The certificates given as objects fail the same way: cryptography parses them lazily.
    from cryptography import x509
    loaded = x509.load_der_x509_certificate(cases[0][1])
    with pytest.raises(anchor.CertificateError):
        anchor.verify_ek_certificate(loaded, [chain["root"]], [chain["intermediate"]])
    with pytest.raises(anchor.CertificateError):
        anchor.load_certificates(b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")


def test_mutated_certificates_exit_2_on_the_command_line(chain, tmp_path, capsys):
    (tmp_path / "root.der").write_bytes(_der(chain["root"]))
    cases = _mutated_certificates(chain)
    named = [case for case in cases if _named(case[0])]
    sampled = [case for case in cases if case not in named][::25]
    for case, certificate, intermediates in named + sampled:
        (tmp_path / "cert.der").write_bytes(certificate)
        (tmp_path / "intermediate.der").write_bytes(intermediates[0])
        code = anchor.main(["verify-cert", "--cert", str(tmp_path / "cert.der"), "--roots", str(tmp_path / "root.der"),
                            "--intermediates", str(tmp_path / "intermediate.der")])
        err = capsys.readouterr().err
        assert code == 2, case
        assert err.count("\n") == 1 and "does not validate" in err, (case, err)
    # And as a process: one line, no traceback.
    (tmp_path / "cert.der").write_bytes(named[0][1])
    (tmp_path / "intermediate.der").write_bytes(named[0][2][0])
    arguments = ["verify-cert", "--cert", str(tmp_path / "cert.der"), "--roots", str(tmp_path / "root.der"),
                 "--intermediates", str(tmp_path / "intermediate.der")]
    result = subprocess.run([sys.executable, "-m", "machprint.anchor", *arguments], capture_output=True, text=True,
                            env=_package_environment())
    assert result.returncode == 2, result.stderr
    assert "Traceback" not in result.stderr and result.stderr.count("\n") == 1, result.stderr
    assert "Duplicate" in result.stderr


def _package_environment():
    """The environment in which a child Python imports this same machprint package."""
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(anchor.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join([package_parent, os.environ.get("PYTHONPATH", "")]))


# Without cryptography the command line says so in one line (exit 69); the
# child hides the package from its imports as an uninstalled one would be.
_WITHOUT_CRYPTOGRAPHY = """
import runpy, sys
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == "cryptography" or name.startswith("cryptography."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None
sys.meta_path.insert(0, Hide())
for name in [name for name in sys.modules if name == "cryptography" or name.startswith("cryptography.")]:
    del sys.modules[name]
sys.argv = ["machprint.anchor"] + sys.argv[1:]
runpy.run_module("machprint.anchor", run_name="__main__", alter_sys=True)
"""


def test_without_cryptography_the_command_line_says_so(tmp_path):
    (tmp_path / "ek.der").write_bytes(_spki(_key("rsa")))
    (tmp_path / "cert.der").write_bytes(b"")
    for arguments in (["challenge", "--ek-public", str(tmp_path / "ek.der"), "--ak-name", NAME.hex(), "--out",
                       str(tmp_path / "challenge"), "--secret-out", str(tmp_path / "secret")],
                      ["verify-cert", "--cert", str(tmp_path / "cert.der"), "--roots", str(tmp_path / "cert.der")]):
        result = subprocess.run([sys.executable, "-c", _WITHOUT_CRYPTOGRAPHY, *arguments], capture_output=True,
                                text=True, env=_package_environment())
        assert result.returncode == anchor.EXIT_NO_CRYPTOGRAPHY == 69, result.stderr
        assert result.stderr == ("machprint.anchor: the cryptography package is needed "
                                 "(Debian: python3-cryptography)\n"), result.stderr
        assert not (tmp_path / "challenge").exists() and not (tmp_path / "secret").exists()
    # A usage error is still one, with or without it.
    result = subprocess.run([sys.executable, "-c", _WITHOUT_CRYPTOGRAPHY, "challenge"], capture_output=True, text=True,
                            env=_package_environment())
    assert result.returncode == 64, result.stderr


def test_the_certificate_check_does_not_import_the_challenge_module(chain, tmp_path):
    # No circle: both use machprint.anchor_keys, and the certificate check,
    # also when it reads the reported EK, never imports machprint.anchor.
    (tmp_path / "leaf.der").write_bytes(_der(chain["leaf"]))
    (tmp_path / "root.der").write_bytes(_der(chain["root"]))
    (tmp_path / "intermediate.der").write_bytes(_der(chain["intermediate"]))
    (tmp_path / "ek.der").write_bytes(_spki(chain["ek_key"]))
    code = """if True:
        import sys
        from machprint import anchor_certificates, anchor_keys
        read = lambda name: open(sys.argv[1] + "/" + name, "rb").read()
        check = anchor_certificates.verify_ek_certificate(read("leaf.der"), [read("root.der")],
                                                          [read("intermediate.der")], ek_public=read("ek.der"))
        assert len(check.chain) == 3
        assert "machprint.anchor" not in sys.modules, "the certificate check imported machprint.anchor"
        import machprint.anchor
        assert machprint.anchor.AnchorError is anchor_keys.AnchorError
        assert machprint.anchor.CertificateError is anchor_certificates.CertificateError
    """
    result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                            env=_package_environment())
    assert result.returncode == 0, result.stderr
