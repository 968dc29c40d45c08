"""The server's half of the hardware anchor: credential challenges for a TPM
endorsement key (EK), as TPM2_MakeCredential makes them, without a TPM.

The client sends its EK public key (a SubjectPublicKeyInfo, what
``machprint anchor`` reports and ``tpm2_readpublic -f der`` writes) and the
name of its attestation key (``ak_name``); the server makes a challenge that
only the TPM holding that EK, with that attestation key loaded, can open::

    from machprint import anchor
    challenge = anchor.make_challenge(ek_public_der, bytes.fromhex(ak_name_hex))
    send(challenge.blob)                         # the client runs: machprint anchor activate FILE
    if anchor.check_answer(challenge.secret, answer_hex): ...

RSA-2048 EKs: the seed is encrypted with RSA-OAEP (SHA-256, label
"IDENTITY\\0"); ECC P-256 EKs: an ephemeral ECDH key and KDFe. Both: the
credential is encrypted with AES-128-CFB under a KDFa key bound to the
attestation key's name, and protected by an HMAC-SHA256 (TPM 2.0 Part 1,
"Credential Protection"). The file is the one ``tpm2_makecredential``
writes. Needs the ``cryptography`` package (Debian: python3-cryptography).

``python3 -m machprint.anchor challenge --ek-public FILE --ak-name HEX --out
CHALLENGE --secret-out SECRET`` is the same from the command line: FILE is
PEM or DER; SECRET receives the raw secret bytes. Exits 0, 2 when FILE is not
an RSA-2048 or P-256 public key or AK name is not a SHA-256 name, 1 when a
file cannot be written, 64 on a usage error.

The EK certificate the client reports is checked with
:func:`verify_ek_certificate` (see :mod:`machprint.anchor_certificates` for
the rules, and for how a software TPM's local CA is recognised), or
``python3 -m machprint.anchor verify-cert --cert FILE --roots FILE...
[--intermediates FILE...] [--ek-public FILE]``: it prints the chain and
exits 0 when the certificate validates, 3 when it validates but was issued
by a software TPM's local CA, 2 when it does not validate or a file cannot
be read or is not a certificate or key (the message says why), 64 on a
usage error.

Both commands exit 69 with one line saying so when the ``cryptography``
package is not installed (Debian: python3-cryptography).
"""
import argparse
import hmac
import os
import struct
import sys
from hashlib import sha256
from typing import List, NamedTuple, Optional, Tuple, Union

from machprint.anchor_certificates import (CertificateCheck, CertificateError, load_certificates,
                                          verify_ek_certificate)
from machprint.anchor_keys import AnchorError, load_ek_public

__all__ = ["AnchorError", "CertificateCheck", "CertificateError", "Challenge", "check_answer", "load_certificates",
           "load_ek_public", "make_challenge", "verify_ek_certificate"]

CHALLENGE_MAGIC = 0xBADCC0DE
CHALLENGE_VERSION = 1
SECRET_SIZE = 32  # the most a SHA-256 EK takes: its name algorithm's digest size
EXIT_NO_CRYPTOGRAPHY = 69  # the command line without the cryptography package (sysexits' EX_UNAVAILABLE)
_SHA256_NAME_PREFIX = b"\x00\x0b"


class Challenge(NamedTuple):
    blob: bytes    # the challenge file, for the client
    secret: bytes  # what the client's TPM recovers: keep it on the server


def _kdfa(key: bytes, label: bytes, context_u: bytes, context_v: bytes, bits: int) -> bytes:
    """KDFa with HMAC-SHA256 (TPM 2.0 Part 1, 11.4.10.2); the label includes its terminating zero."""
    out = b""
    counter = 0
    while len(out) * 8 < bits:
        counter += 1
        message = struct.pack(">I", counter) + label + b"\x00" + context_u + context_v + struct.pack(">I", bits)
        out += hmac.new(key, message, sha256).digest()
    return out[: (bits + 7) // 8]


def _kdfe(z: bytes, label: bytes, party_u: bytes, party_v: bytes, bits: int) -> bytes:
    """KDFe with SHA-256 (TPM 2.0 Part 1, 11.4.10.3); the label includes its terminating zero."""
    out = b""
    counter = 0
    while len(out) * 8 < bits:
        counter += 1
        out += sha256(struct.pack(">I", counter) + z + label + b"\x00" + party_u + party_v).digest()
    return out[: (bits + 7) // 8]


def _check_name(ak_name: bytes) -> bytes:
    ak_name = bytes(ak_name)
    if len(ak_name) != 34 or not ak_name.startswith(_SHA256_NAME_PREFIX):
        raise AnchorError("the attestation key's name is 34 bytes: 000b and a SHA-256 digest")
    return ak_name


def _encrypt_seed(ek) -> Tuple[bytes, bytes]:
    """A fresh seed and its encryption to the EK (the TPM2B_ENCRYPTED_SECRET payload)."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding

    if isinstance(ek, ec.EllipticCurvePublicKey):
        ephemeral = ec.generate_private_key(ec.SECP256R1())
        return _ecc_seed(ek, ephemeral)
    seed = os.urandom(32)
    encrypted = ek.encrypt(seed, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                                              label=b"IDENTITY\x00"))
    return seed, encrypted


def _ecc_seed(ek, ephemeral) -> Tuple[bytes, bytes]:
    from cryptography.hazmat.primitives.asymmetric import ec

    z = ephemeral.exchange(ec.ECDH(), ek)
    ours = ephemeral.public_key().public_numbers()
    x, y = ours.x.to_bytes(32, "big"), ours.y.to_bytes(32, "big")
    ek_x = ek.public_numbers().x.to_bytes(32, "big")
    seed = _kdfe(z, b"IDENTITY", x, ek_x, 256)
    return seed, struct.pack(">H", 32) + x + struct.pack(">H", 32) + y


def _wrap_credential(seed: bytes, ak_name: bytes, secret: bytes) -> bytes:
    """The TPM2B_ID_OBJECT payload: integrity HMAC (as a TPM2B) and the encrypted credential."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
    try:  # CFB moved here in cryptography 47; Debian 12 has 38
        from cryptography.hazmat.decrepit.ciphers.modes import CFB
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.modes import CFB

    symmetric_key = _kdfa(seed, b"STORAGE", ak_name, b"", 128)
    encryptor = Cipher(algorithms.AES(symmetric_key), CFB(b"\x00" * 16)).encryptor()
    enc_identity = encryptor.update(struct.pack(">H", len(secret)) + secret) + encryptor.finalize()
    hmac_key = _kdfa(seed, b"INTEGRITY", b"", b"", 256)
    integrity = hmac.new(hmac_key, enc_identity + ak_name, sha256).digest()
    return struct.pack(">H", len(integrity)) + integrity + enc_identity


def _challenge_file(id_object: bytes, encrypted_secret: bytes) -> bytes:
    return (struct.pack(">II", CHALLENGE_MAGIC, CHALLENGE_VERSION) + struct.pack(">H", len(id_object)) + id_object +
            struct.pack(">H", len(encrypted_secret)) + encrypted_secret)


def make_challenge(ek_public, ak_name: bytes, secret: Optional[bytes] = None) -> Challenge:
    """A challenge for the TPM holding `ek_public` (PEM/DER bytes or a key object), bound to the
    attestation key named `ak_name` (34 bytes). `secret` (1 to 32 bytes) defaults to 32 random bytes."""
    ek = load_ek_public(ek_public)
    ak_name = _check_name(ak_name)
    secret = os.urandom(SECRET_SIZE) if secret is None else bytes(secret)
    if not 1 <= len(secret) <= SECRET_SIZE:
        raise AnchorError(f"the secret is 1 to {SECRET_SIZE} bytes")
    seed, encrypted_secret = _encrypt_seed(ek)
    return Challenge(_challenge_file(_wrap_credential(seed, ak_name, secret), encrypted_secret), secret)


def check_answer(secret: bytes, answer: Union[bytes, str]) -> bool:
    """Whether the client's answer (raw bytes, or hex as ``machprint anchor activate`` prints it) is the secret."""
    if isinstance(answer, str):
        try:
            answer = bytes.fromhex(answer.strip())
        except ValueError:
            return False
    return hmac.compare_digest(bytes(secret), bytes(answer))


def _have_cryptography() -> bool:
    try:
        import cryptography.hazmat.primitives  # noqa: F401
    except ImportError:
        return False
    return True


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m machprint.anchor",
                                     description="The server's half of the TPM endorsement-key anchor.")
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("challenge", help="make a credential challenge for an EK and attestation key")
    make.add_argument("--ek-public", required=True, metavar="FILE", help="the EK public key: PEM or DER SPKI")
    make.add_argument("--ak-name", required=True, metavar="HEX", help="the attestation key's name (68 hex digits)")
    make.add_argument("--out", required=True, metavar="CHALLENGE", help="where the challenge file goes")
    make.add_argument("--secret-out", required=True, metavar="SECRET", help="where the raw secret goes")
    verify = commands.add_parser("verify-cert", help="validate an EK certificate against trusted roots")
    verify.add_argument("--cert", required=True, metavar="FILE", help="the EK certificate: DER or PEM")
    verify.add_argument("--roots", required=True, nargs="+", metavar="FILE", help="trusted roots: PEM or DER")
    verify.add_argument("--intermediates", nargs="+", default=[], metavar="FILE", help="intermediate CAs")
    verify.add_argument("--ek-public", metavar="FILE", help="the EK public key the client reported: PEM or DER")
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return 0 if exit_.code == 0 else 64
    if not _have_cryptography():
        print("machprint.anchor: the cryptography package is needed (Debian: python3-cryptography)", file=sys.stderr)
        return EXIT_NO_CRYPTOGRAPHY
    if args.command == "verify-cert":
        return _verify_cert(args)
    try:
        with open(args.ek_public, "rb") as file:
            ek = file.read(1 << 16)
    except OSError as error:
        print(f"machprint.anchor: cannot read {args.ek_public}: {error.strerror}", file=sys.stderr)
        return 2
    try:
        name = bytes.fromhex(args.ak_name)
    except ValueError:
        print("machprint.anchor: --ak-name is not hex", file=sys.stderr)
        return 64
    try:
        challenge = make_challenge(ek, name)
    except AnchorError as error:
        print(f"machprint.anchor: {error}", file=sys.stderr)
        return 2
    try:
        # The secret first, readable by its owner only: a challenge without
        # its secret on the server is useless.
        descriptor = os.open(args.secret_out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "wb") as file:
            file.write(challenge.secret)
        with open(args.out, "wb") as file:
            file.write(challenge.blob)
    except OSError as error:
        print(f"machprint.anchor: cannot write {error.filename}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read(1 << 20)


def _verify_cert(args) -> int:
    try:
        certificate = _read(args.cert)
        roots = [_read(path) for path in args.roots]
        intermediates = [_read(path) for path in args.intermediates]
        ek = _read(args.ek_public) if args.ek_public else None
    except OSError as error:
        print(f"machprint.anchor: cannot read {error.filename}: {error.strerror}", file=sys.stderr)
        return 2
    try:
        check = verify_ek_certificate(certificate, roots, intermediates, ek)
    except CertificateError as error:
        print(f"machprint.anchor: the EK certificate does not validate: {error}", file=sys.stderr)
        return 2
    for certificate in check.chain:
        print(certificate.subject.rfc4514_string() or "(empty subject)")
    if check.software_tpm:
        print(f"machprint.anchor: issued by a software TPM's local CA: {check.software_reason}", file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
