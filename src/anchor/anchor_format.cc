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

std::optional<Challenge> ParseChallenge(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 8) return std::nullopt;
  if (LoadBe32(data) != kChallengeMagic || LoadBe32(data + 4) != kChallengeVersion) return std::nullopt;
  std::size_t at = 8;
  const auto take = [&](std::size_t max, std::vector<std::uint8_t>& out) {
    if (size - at < 2) return false;
    const std::size_t length = LoadBe16(data + at);
    at += 2;
    if (length == 0 || length > max || size - at < length) return false;
    out.assign(data + at, data + at + length);
    at += length;
    return true;
  };
  Challenge challenge;
  if (!take(kIdObjectMax, challenge.credentialBlob) || !take(kEncryptedSecretMax, challenge.encryptedSecret)) {
    return std::nullopt;
  }
  if (at != size) return std::nullopt;
  return challenge;
}

void TrimCertificate(std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0x30 && bytes[1] == 0x82) {
    const std::size_t length = 4 + std::size_t{LoadBe16(bytes.data() + 2)};
    if (length <= bytes.size()) bytes.resize(length);
  }
}

}  // namespace machprint::anchor
