#include "anchor/anchor_format.h"

#include "base/big_endian.h"

namespace machprint::anchor {
namespace {

// The fixed DER before the key bits: SEQUENCE { SEQUENCE { rsaEncryption,
// NULL }, BIT STRING { SEQUENCE { INTEGER (257 bytes: 0 and the modulus) ...
constexpr std::uint8_t kRsa2048Prefix[] = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48,
                                           0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01,
                                           0x0f, 0x00, 0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00};
// ... INTEGER 65537 } }
constexpr std::uint8_t kRsaExponent[] = {0x02, 0x03, 0x01, 0x00, 0x01};
// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 04 X Y } }
constexpr std::uint8_t kP256Prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                        0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

void Append(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
  out.insert(out.end(), data, data + size);
}

// A coordinate of at most 32 bytes, left-padded to 32 (a TPM may drop
// leading zero bytes).
bool AppendCoordinate(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& value) {
  if (value.empty() || value.size() > 32) return false;
  out.insert(out.end(), 32 - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  return true;
}

}  // namespace

std::vector<std::uint8_t> SubjectPublicKeyInfo(const EkPublic& ek) {
  std::vector<std::uint8_t> der;
  switch (ek.algorithm) {
    case MACHPRINT_ANCHOR_ALG_RSA2048:
      // A 2048-bit modulus has its top bit set: the INTEGER needs the zero
      // byte in front, which the prefix carries.
      if (ek.rsaModulus.size() != 256 || (ek.rsaModulus[0] & 0x80) == 0) return {};
      Append(der, kRsa2048Prefix, sizeof kRsa2048Prefix);
      Append(der, ek.rsaModulus.data(), ek.rsaModulus.size());
      Append(der, kRsaExponent, sizeof kRsaExponent);
      return der;
    case MACHPRINT_ANCHOR_ALG_ECC_P256:
      Append(der, kP256Prefix, sizeof kP256Prefix);
      der.push_back(0x04);
      if (!AppendCoordinate(der, ek.eccX) || !AppendCoordinate(der, ek.eccY)) return {};
      return der;
    default: return {};
  }
}

Digest16 AnchorDigest(const std::vector<std::uint8_t>& spki) {
  DigestSession session;
  session.Open();
  return session.Tag(kAnchorNonce, spki.data(), spki.size());
}

namespace {

// Why a TPM2B_ID_OBJECT payload cannot be one for a standard EK (nullptr: it
// can): its integrity HMAC (a TPM2B of the EK's name algorithm, SHA-256 in
// both templates) and then the encrypted TPM2B_DIGEST of the credential,
// which is its 2-byte size and 1 to 64 bytes. The TPM decrypts the size, so
// it is not checked here.
const char* IdObjectProblem(const std::vector<std::uint8_t>& id) {
  if (id.size() < 2) return "the ID object is too short to hold its integrity HMAC's size";
  const std::size_t hmacSize = LoadBe16(id.data());
  if (hmacSize != kIntegrityHmacSize) return "the ID object's integrity HMAC is not 32 bytes (HMAC-SHA256)";
  if (id.size() - 2 < hmacSize) return "the ID object is cut off inside its integrity HMAC";
  const std::size_t encrypted = id.size() - 2 - hmacSize;
  if (encrypted < 2 + kCredentialMin) return "the ID object holds no encrypted credential after its integrity HMAC";
  if (encrypted > 2 + kCredentialMax) return "the ID object's encrypted credential is longer than 66 bytes";
  return nullptr;
}

// Why a TPM2B_ENCRYPTED_SECRET payload is neither an RSA-2048 EK's (the
// OAEP block, 256 bytes) nor a P-256 EK's (a TPMS_ECC_POINT: two TPM2Bs of
// 1 to 32 bytes, nothing after).
const char* EncryptedSecretProblem(const std::vector<std::uint8_t>& secret) {
  if (secret.size() == kRsaEncryptedSecretSize) return nullptr;
  const std::size_t size = secret.size();
  if (size >= 2) {
    const std::size_t x = LoadBe16(secret.data());
    if (x >= 1 && x <= 32 && size >= 2 + x + 2) {
      const std::size_t y = LoadBe16(secret.data() + 2 + x);
      if (y >= 1 && y <= 32 && size == 2 + x + 2 + y) return nullptr;
    }
  }
  return "the encrypted secret is neither an RSA-2048 block (256 bytes) nor a P-256 point (two coordinates of 1 to "
         "32 bytes)";
}

}  // namespace

std::optional<Challenge> ParseChallenge(const std::uint8_t* data, std::size_t size, const char** why) {
  const auto refuse = [why](const char* reason) -> std::optional<Challenge> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  if (why != nullptr) *why = nullptr;
  if (data == nullptr || size < 8) return refuse("shorter than the 8-byte header (magic and version)");
  if (LoadBe32(data) != kChallengeMagic) return refuse("the magic number is not 0xBADCC0DE");
  if (LoadBe32(data + 4) != kChallengeVersion) return refuse("the version is not 1");
  std::size_t at = 8;
  // One TPM2B: its 16-bit size and that many bytes, 1 to `max`.
  const auto take = [&](const char* const reasons[4], std::size_t max, std::vector<std::uint8_t>& out) -> const char* {
    if (size - at < 2) return reasons[0];
    const std::size_t length = LoadBe16(data + at);
    at += 2;
    if (length == 0) return reasons[1];
    if (length > max) return reasons[2];
    if (size - at < length) return reasons[3];
    out.assign(data + at, data + at + length);
    at += length;
    return nullptr;
  };
  static constexpr const char* kIdObject[4] = {"the ID object's size is missing", "the ID object is empty",
                                               "the ID object is larger than a TPMS_ID_OBJECT (132 bytes)",
                                               "the file ends inside the ID object"};
  static constexpr const char* kSecret[4] = {"the encrypted secret's size is missing", "the encrypted secret is empty",
                                             "the encrypted secret is larger than a TPMU_ENCRYPTED_SECRET (512 bytes)",
                                             "the file ends inside the encrypted secret"};
  Challenge challenge;
  if (const char* reason = take(kIdObject, kIdObjectMax, challenge.credentialBlob)) return refuse(reason);
  if (const char* reason = IdObjectProblem(challenge.credentialBlob)) return refuse(reason);
  if (const char* reason = take(kSecret, kEncryptedSecretMax, challenge.encryptedSecret)) return refuse(reason);
  if (const char* reason = EncryptedSecretProblem(challenge.encryptedSecret)) return refuse(reason);
  if (at != size) return refuse("bytes follow the encrypted secret");
  return challenge;
}

void TrimCertificate(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0x30 && bytes[1] == 0x82) {
    const std::size_t length = 4 + std::size_t{LoadBe16(bytes.data() + 2)};
    if (length <= bytes.size()) bytes.resize(length);
  }
}

}  // namespace machprint::anchor
