"""EK certificates on the server: is the certificate the client's TPM holds
chained to a root the server trusts, is it valid now, does it certify the EK
the client reported, and was it issued by a software TPM's own CA?

Used through :mod:`machprint.anchor` (``verify_ek_certificate``, and
``python3 -m machprint.anchor verify-cert``). Needs ``cryptography``.

The chain is built from the leaf upwards over the intermediates and roots
the server supplies (the TPM holds only the leaf): each certificate's issuer
is a certificate whose subject is its issuer name and whose key verifies its
signature. Every certificate of the chain must be valid at the time of the
check, every issuer but a root must be a CA (basicConstraints CA true, and
keyCertSign where keyUsage is given, path length honoured), and the chain
must end at one of the roots. Revocation is not checked.

Whatever makes a certificate unreadable or uncheckable (damaged DER, a
duplicate extension, an unknown signature algorithm or key type, a time that
cannot be read, anything else ``cryptography`` refuses) is a
:class:`CertificateError` with the reason, never another exception.

A software TPM is recognised by how it names itself: a certificate of the
chain whose subject or issuer common name or organisation contains
"swtpm" (swtpm's local CA is "CN=swtpm-localca", its root
"CN=swtpm-localca-rootca"), or a leaf whose TPM model attribute
(2.23.133.2.2, in the subject alternative name) is "swtpm". That catches
the local CA that swtpm_setup makes; a software TPM with a CA named like a
manufacturer's is not caught by a name. What keeps it out is trusting only
manufacturers' roots: its certificate then does not validate.
"""
import datetime
import re
from typing import Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

from machprint.anchor_keys import AnchorError, load_ek_public

__all__ = ["CertificateCheck", "CertificateError", "load_certificates", "verify_ek_certificate"]

_MAX_CHAIN = 8
_PEM_CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.S)
_SOFTWARE_MARK = "swtpm"
_TPM_MODEL_OID = "2.23.133.2.2"
_RSA_PSS_OID = "1.2.840.113549.1.1.10"


class CertificateError(ValueError):
    """The EK certificate does not validate; the message says why."""


class CertificateCheck(NamedTuple):
    chain: Tuple[object, ...]       # the leaf first, the root last (cryptography Certificate objects)
    software_tpm: bool              # issued by a software TPM's local CA (see the module's rule)
    software_reason: Optional[str]  # which name showed it, or None


def _refusing(what: str, call, *arguments, **options):
    """`call`'s result; any exception but a CertificateError (and running out
    of memory) becomes one: cryptography parses much of a certificate only
    when asked, and raises its own exceptions for what it cannot read."""
    try:
        return call(*arguments, **options)
    except (CertificateError, MemoryError):
        raise
    except Exception as error:  # noqa: BLE001 - every other failure is the certificate's
        detail = str(error) or type(error).__name__
        raise CertificateError(f"{what}: {detail} ({type(error).__name__})") from None


def load_certificates(data: bytes) -> List[object]:
    """The certificates of PEM bytes (one or more blocks), or of one DER
    certificate. Raises :class:`CertificateError` when they cannot be read."""
    return _refusing("not a certificate (PEM or DER)", _load_certificates, data)


def _load_certificates(data: bytes) -> List[object]:
    from cryptography import x509

    data = bytes(data)
    blocks = _PEM_CERTIFICATE.findall(data)
    try:
        if blocks:
            return [x509.load_pem_x509_certificate(block) for block in blocks]
        if data.lstrip().startswith(b"-----"):
            raise CertificateError("no certificate in the PEM text")
        return [x509.load_der_x509_certificate(_der_certificate(data))]
    except ValueError as error:
        if isinstance(error, CertificateError):
            raise
        raise CertificateError(f"not a certificate (PEM or DER): {error}") from None


def _der_certificate(data: bytes) -> bytes:
    """A DER certificate without what follows it: a TPM's NV index may be
    larger than the certificate (tpm2_nvread writes the whole index)."""
    if len(data) >= 4 and data[0] == 0x30 and data[1] == 0x82:
        return data[:4 + int.from_bytes(data[2:4], "big")]
    if len(data) >= 3 and data[0] == 0x30 and data[1] == 0x81:
        return data[:3 + data[2]]
    return data


def _validity(certificate) -> Tuple[datetime.datetime, datetime.datetime]:
    """Not before and not after, as aware UTC times (cryptography before 42
    has only the naive properties)."""
    if hasattr(certificate, "not_valid_before_utc"):
        return certificate.not_valid_before_utc, certificate.not_valid_after_utc
    utc = datetime.timezone.utc
    return certificate.not_valid_before.replace(tzinfo=utc), certificate.not_valid_after.replace(tzinfo=utc)


def _describe(certificate) -> str:
    return certificate.subject.rfc4514_string() or "(empty subject)"


def _signed_by(certificate, issuer) -> bool:
    """Whether `issuer`'s key verifies `certificate`'s signature."""
    from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

    try:
        algorithm = certificate.signature_hash_algorithm
    except UnsupportedAlgorithm:
        raise CertificateError(f"{_describe(certificate)}: its signature algorithm "
                               f"{certificate.signature_algorithm_oid.dotted_string} is not supported") from None
    if algorithm is None:
        return False
    try:
        key = issuer.public_key()
    except (UnsupportedAlgorithm, ValueError):
        return False  # a key this library cannot read verifies nothing
    try:
        if isinstance(key, rsa.RSAPublicKey):
            if certificate.signature_algorithm_oid.dotted_string == _RSA_PSS_OID:
                pss = getattr(certificate, "signature_algorithm_parameters", None)
                if not isinstance(pss, padding.PSS):
                    return False
                key.verify(certificate.signature, certificate.tbs_certificate_bytes, pss, algorithm)
            else:
                key.verify(certificate.signature, certificate.tbs_certificate_bytes, padding.PKCS1v15(), algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(certificate.signature, certificate.tbs_certificate_bytes, ec.ECDSA(algorithm))
        else:
            return False
    except (InvalidSignature, ValueError, TypeError):
        return False
    return True


def _extension(certificate, kind):
    from cryptography import x509

    try:
        return certificate.extensions.get_extension_for_class(kind).value
    except x509.ExtensionNotFound:
        return None


def _check_issuer(issuer, below: int, is_root: bool) -> Optional[str]:
    """Why `issuer` may not issue certificates with `below` CA certificates
    under it (None: it may). A root without basicConstraints is taken as the
    server chose it; one that says it is no CA is not."""
    from cryptography import x509

    constraints = _extension(issuer, x509.BasicConstraints)
    if constraints is None:
        return None if is_root else f"{_describe(issuer)} is not a CA (no basicConstraints)"
    if not constraints.ca:
        return f"{_describe(issuer)} is not a CA (basicConstraints CA false)"
    if constraints.path_length is not None and below > constraints.path_length:
        return f"{_describe(issuer)} allows {constraints.path_length} CA certificates below it, the chain has {below}"
    usage = _extension(issuer, x509.KeyUsage)
    if usage is not None and not usage.key_cert_sign:
        return f"{_describe(issuer)} may not sign certificates (keyUsage without keyCertSign)"
    return None


def _names(certificate) -> Iterable[Tuple[str, str]]:
    from cryptography.x509.oid import NameOID

    for side, name in (("subject", certificate.subject), ("issuer", certificate.issuer)):
        for oid in (NameOID.COMMON_NAME, NameOID.ORGANIZATION_NAME):
            for attribute in name.get_attributes_for_oid(oid):
                yield side, str(attribute.value)


def _software_reason(chain: Sequence[object]) -> Optional[str]:
    from cryptography import x509

    for certificate in chain:
        for side, value in _names(certificate):
            if _SOFTWARE_MARK in value.lower():
                return f"{side} of {_describe(certificate)} names a software TPM ({value!r})"
    alternative = _extension(chain[0], x509.SubjectAlternativeName)
    if alternative is not None:
        for directory in alternative.get_values_for_type(x509.DirectoryName):
            for attribute in directory:
                if attribute.oid.dotted_string == _TPM_MODEL_OID and _SOFTWARE_MARK in str(attribute.value).lower():
                    return f"the TPM model in the certificate is {attribute.value!r}"
    return None


def _spki(key) -> bytes:
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    return key.public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)


def verify_ek_certificate(certificate: Union[bytes, object], roots: Sequence[Union[bytes, object]],
                          intermediates: Sequence[Union[bytes, object]] = (), ek_public=None,
                          at: Optional[datetime.datetime] = None) -> CertificateCheck:
    """Validates an EK certificate (DER or PEM bytes, or a certificate
    object) against the `roots` the server trusts, with the `intermediates`
    it holds (each: bytes of one or more certificates, or objects). With
    `ek_public` (PEM/DER SubjectPublicKeyInfo bytes or a key object: what the
    client reported) the certificate must certify that key. `at`: the time of
    the check (default now).

    Returns the chain and whether a software TPM's local CA issued it (a
    valid chain can still be a software TPM's when the server trusts its
    root). Raises :class:`CertificateError` with the reason when it does not
    validate, also when a certificate cannot be read or checked at all."""
    return _refusing("a certificate cannot be read or checked", _verify, certificate, roots, intermediates,
                     ek_public, at)


def _verify(certificate, roots, intermediates, ek_public, at) -> CertificateCheck:
    from cryptography import x509
    from cryptography.exceptions import UnsupportedAlgorithm

    def objects(items) -> List[object]:
        out: List[object] = []
        for item in items:
            out.extend(load_certificates(item) if isinstance(item, (bytes, bytearray)) else [item])
        return out

    leaf = objects([certificate])
    if len(leaf) != 1:
        raise CertificateError("give one EK certificate, not several")
    leaf = leaf[0]
    trusted = objects(roots)
    if not trusted:
        raise CertificateError("no root certificate given")
    pool = objects(intermediates)
    now = at or datetime.datetime.now(datetime.timezone.utc)
    if now.tzinfo is None:
        now = now.replace(tzinfo=datetime.timezone.utc)

    try:
        certified = leaf.public_key()
    except (UnsupportedAlgorithm, ValueError) as error:
        raise CertificateError(f"the key in the EK certificate cannot be read: {error}") from None
    if ek_public is not None:
        try:
            reported = load_ek_public(ek_public)
        except AnchorError as error:
            raise CertificateError(f"the reported EK public key: {error}") from None
        if _spki(certified) != _spki(reported):
            raise CertificateError("the certificate is for another key than the EK public key the client reported")

    trusted_der = {c.public_bytes(_der()) for c in trusted}
    chain = [leaf]
    while True:
        current = chain[-1]
        start, end = _validity(current)
        if now < start:
            raise CertificateError(f"{_describe(current)} is not valid before {start.isoformat()}")
        if now > end:
            raise CertificateError(f"{_describe(current)} expired on {end.isoformat()}")
        if current.public_bytes(_der()) in trusted_der:
            break
        if len(chain) > _MAX_CHAIN:
            raise CertificateError(f"no root reached within {_MAX_CHAIN} certificates")
        candidates = [c for c in trusted + pool if c.subject == current.issuer and c not in chain]
        issuer = next((c for c in candidates if _signed_by(current, c)), None)
        if issuer is None:
            what = "no signature of it verifies" if candidates else "no certificate of that name is given"
            raise CertificateError(f"{_describe(current)}: its issuer {current.issuer.rfc4514_string()} is not "
                                   f"among the roots and intermediates ({what})")
        is_root = issuer.public_bytes(_der()) in trusted_der
        reason = _check_issuer(issuer, len(chain) - 1, is_root)
        if reason is not None:
            raise CertificateError(reason)
        chain.append(issuer)
    constraints = _extension(leaf, x509.BasicConstraints)
    if len(chain) > 1 and constraints is not None and constraints.ca:
        raise CertificateError("the EK certificate is a CA certificate")
    reason = _software_reason(chain)
    for member in chain:
        _describe(member)  # every name can be read, for whoever prints the chain
    return CertificateCheck(tuple(chain), reason is not None, reason)


def _der():
    from cryptography.hazmat.primitives.serialization import Encoding

    return Encoding.DER
