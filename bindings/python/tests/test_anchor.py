"""machprint.anchor, the server's half of the TPM anchor: its challenges are
the blobs tpm2_makecredential makes from the same seed, and a software
stand-in for the TPM (holding the EK private key) recovers the secret from
them. The answer by a real TPM (swtpm) is tested by tests/anchor."""
import shutil
import struct
import subprocess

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
