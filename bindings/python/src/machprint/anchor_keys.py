"""What both halves of the server's anchor share: the EK public key as the
client reports it, and the error that says it cannot be used.

:mod:`machprint.anchor` makes challenges for the key;
:mod:`machprint.anchor_certificates` checks that the EK certificate certifies
it. Both import this module, and neither imports the other's internals
(``anchor`` re-exports the certificate check as its public API). Needs
``cryptography`` (Debian: python3-cryptography), imported when a key is read.
"""
from typing import Union

__all__ = ["AnchorError", "load_ek_public"]


class AnchorError(ValueError):
    """The EK public key or the attestation key's name cannot be used."""


def load_ek_public(data: Union[bytes, object]):
    """An RSA-2048 or ECC P-256 public key from PEM or DER SubjectPublicKeyInfo bytes (or a key object)."""
    from cryptography.exceptions import UnsupportedAlgorithm
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.hazmat.primitives.serialization import load_der_public_key, load_pem_public_key

    key = data
    if isinstance(data, (bytes, bytearray)):
        try:
            key = load_pem_public_key(bytes(data)) if bytes(data).lstrip().startswith(b"-----") else \
                load_der_public_key(bytes(data))
        except (ValueError, UnsupportedAlgorithm) as error:
            raise AnchorError(f"not a public key (PEM or DER SubjectPublicKeyInfo): {error}") from None
    if isinstance(key, rsa.RSAPublicKey):
        if key.key_size != 2048:
            raise AnchorError(f"an RSA EK has 2048 bits, not {key.key_size}")
        return key
    if isinstance(key, ec.EllipticCurvePublicKey):
        if not isinstance(key.curve, ec.SECP256R1):
            raise AnchorError(f"an ECC EK is on NIST P-256, not {key.curve.name}")
        return key
    raise AnchorError("the EK must be an RSA-2048 or ECC P-256 public key")
