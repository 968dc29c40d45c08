#ifndef MACHPRINT_ANCHOR_ANCHOR_FORMAT_H_
#define MACHPRINT_ANCHOR_ANCHOR_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "anchor/anchor_provider.h"
#include "digest/digest_session.h"

namespace machprint::anchor {

// The pure parts of the anchor: no TPM, no system calls.

// The DER SubjectPublicKeyInfo of an EK public key (rsaEncryption with
// exponent 65537, or id-ecPublicKey on prime256v1 with an uncompressed
// point). Empty when the key is not a well-formed RSA-2048 / P-256 key.
std::vector<std::uint8_t> SubjectPublicKeyInfo(const EkPublic& ek);

// The nonce of the anchor digest: laid out like explain's component nonces
// ("MPCF", format 1, the kind, last byte 1) with kind 11, the TPM
// endorsement key, so that it can never equal an identifier or another
// component's digest of the same bytes.
inline constexpr std::uint8_t kAnchorNonce[16] = {'M', 'P', 'C', 'F', 1, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The keyed 16-byte anchor digest of a SubjectPublicKeyInfo.
Digest16 AnchorDigest(const std::vector<std::uint8_t>& spki);

// The credential file tpm2_makecredential writes and machprint.anchor
// makes: magic 0xBADCC0DE and version 1 (big-endian 32-bit each), then the
// TPM2B_ID_OBJECT and the TPM2B_ENCRYPTED_SECRET, each a big-endian 16-bit
// size and its bytes, and nothing after. The parts are checked as far as
// they can be without the TPM, so that a damaged file is told apart from a
// TPM that fails: the ID object holds a 32-byte integrity HMAC (as a TPM2B)
// and an encrypted credential of 3 to 66 bytes; the encrypted secret is an
// RSA-2048 block or a P-256 point. nullopt when the bytes are not that;
// `why`, when given, then receives the reason (a static string).
std::optional<Challenge> ParseChallenge(const std::uint8_t* data, std::size_t size, const char** why = nullptr);

// The certificate in an NV index's bytes: some TPMs pad the index after the
// DER, so a DER SEQUENCE with a two-byte length is cut to its own length.
void TrimCertificate(std::vector<std::uint8_t>& bytes);

// SHA-256 of `size` bytes, through the system's crypto library: OpenSSL's
// libcrypto (sha256_openssl.cc), Windows CNG (sha256_bcrypt.cc).
std::array<std::uint8_t, 32> Sha256(const std::uint8_t* data, std::size_t size);

inline constexpr std::uint32_t kChallengeMagic = 0xBADCC0DE;
inline constexpr std::uint32_t kChallengeVersion = 1;
inline constexpr std::size_t kIdObjectMax = 132;         // sizeof(TPMS_ID_OBJECT)
inline constexpr std::size_t kEncryptedSecretMax = 512;  // sizeof(TPMU_ENCRYPTED_SECRET)
inline constexpr std::size_t kIntegrityHmacSize = 32;    // HMAC-SHA256: the EK templates' name algorithm
inline constexpr std::size_t kCredentialMin = 1;         // the credential (the secret) in the ID object
inline constexpr std::size_t kCredentialMax = 64;        // a TPM2B_DIGEST: sizeof(TPMU_HA), MACHPRINT_ANCHOR_SECRET_MAX
inline constexpr std::size_t kRsaEncryptedSecretSize = 256;

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_ANCHOR_FORMAT_H_
