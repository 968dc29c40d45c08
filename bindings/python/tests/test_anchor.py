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
    return rsa.generate_private_key(65537, 2048) if kind == "rsa" else ec.generate_private_key(ec.SECP256R1())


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
    x, y = encrypted[2:34], encrypted[36:68]
    assert encrypted[:2] == encrypted[34:36] == b"\x00\x20" and len(encrypted) == 68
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
