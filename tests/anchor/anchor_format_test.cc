// The anchor's pure parts: the SubjectPublicKeyInfo of an EK and the
// credential challenge file.
#include "anchor/anchor_format.h"
#include "explain/components.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace machprint::anchor {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AnchorSpki, RsaModulusGoesIntoTheFixedRsa2048Layout) {
  EkPublic ek;
  ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
  ek.rsaModulus.assign(256, 0x5a);
  ek.rsaModulus[0] = 0xc1;
  const Bytes der = SubjectPublicKeyInfo(ek);
  ASSERT_EQ(der.size(), 294u);
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 4), (Bytes{0x30, 0x82, 0x01, 0x22}));
  EXPECT_EQ(der[32], 0x00);  // the INTEGER's sign byte before a modulus with its top bit set
  EXPECT_EQ(Bytes(der.begin() + 33, der.begin() + 289), ek.rsaModulus);
  EXPECT_EQ(Bytes(der.end() - 5, der.end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
}

TEST(AnchorSpki, EccCoordinatesAreLeftPaddedTo32Bytes) {
  EkPublic ek;
  ek.algorithm = MACHPRINT_ANCHOR_ALG_ECC_P256;
  ek.eccX.assign(31, 0x11);  // a TPM may drop a leading zero byte
  ek.eccY.assign(32, 0x22);
  const Bytes der = SubjectPublicKeyInfo(ek);
  ASSERT_EQ(der.size(), 91u);
  EXPECT_EQ(der[26], 0x04);
  EXPECT_EQ(der[27], 0x00);
  EXPECT_EQ(Bytes(der.begin() + 28, der.begin() + 59), ek.eccX);
  EXPECT_EQ(Bytes(der.begin() + 59, der.end()), ek.eccY);
}

TEST(AnchorSpki, KeysOfOtherSizesGiveNothing) {
  struct Case {
    const char* name;
    EkPublic ek;
  };
  std::vector<Case> cases(5);
  cases[0] = {"no algorithm", {}};
  cases[1].name = "rsa-1024";
  cases[1].ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
  cases[1].ek.rsaModulus.assign(128, 0xff);
  cases[2].name = "rsa modulus of 2047 bits";
  cases[2].ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
  cases[2].ek.rsaModulus.assign(256, 0x7f);
  cases[3].name = "ecc coordinate of 33 bytes";
  cases[3].ek.algorithm = MACHPRINT_ANCHOR_ALG_ECC_P256;
  cases[3].ek.eccX.assign(33, 1);
  cases[3].ek.eccY.assign(32, 1);
  cases[4].name = "ecc without y";
  cases[4].ek.algorithm = MACHPRINT_ANCHOR_ALG_ECC_P256;
  cases[4].ek.eccX.assign(32, 1);
  for (const Case& c : cases) EXPECT_TRUE(SubjectPublicKeyInfo(c.ek).empty()) << c.name;
}

TEST(AnchorDigest, IsKeyedWithItsOwnNonceAndStable) {
  const Bytes spki(91, 0x33);
  EXPECT_EQ(AnchorDigest(spki), AnchorDigest(spki));
  EXPECT_NE(AnchorDigest(spki), AnchorDigest(Bytes(91, 0x34)));
  // Not explain's digest of another component kind over the same bytes.
  std::uint8_t firmwareNonce[16] = {'M', 'P', 'C', 'F', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  DigestSession session;
  session.Open();
  EXPECT_NE(AnchorDigest(spki), session.Tag(firmwareNonce, spki.data(), spki.size()));
  // It is explain's digest of the TPM endorsement key component (kind 11).
  std::uint8_t tpmNonce[16] = {
      'M', 'P', 'C', 'F', 1, static_cast<std::uint8_t>(ComponentKind::TpmEndorsementKey), 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(AnchorDigest(spki), session.Tag(tpmNonce, spki.data(), spki.size()));
}

// The system's SHA-256 (libcrypto on Linux, CNG under Windows and Wine)
// against the FIPS 180-2 examples, the second past one block.
TEST(AnchorSha256, KnownAnswers) {
  const auto hex = [](const std::string& text) {
    const auto digest = Sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    for (std::uint8_t byte : digest) {
      out += "0123456789abcdef"[byte >> 4];
      out += "0123456789abcdef"[byte & 15];
    }
    return out;
  };
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

Bytes ChallengeFile(std::uint32_t magic, std::uint32_t version, std::size_t idSize, std::size_t secretSize) {
  Bytes out;
  for (std::uint32_t word : {magic, version}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  for (std::size_t size : {idSize, secretSize}) {
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), size, static_cast<std::uint8_t>(size));
  }
  return out;
}

TEST(AnchorChallenge, ReadsTheTpm2ToolsCredentialFile) {
  const Bytes file = ChallengeFile(kChallengeMagic, 1, 68, 256);
  const auto challenge = ParseChallenge(file.data(), file.size());
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->credentialBlob, Bytes(68, 68));
  EXPECT_EQ(challenge->encryptedSecret, Bytes(256, 0));  // 256 & 0xff
}

TEST(AnchorChallenge, RefusesAnythingElse) {
  const Bytes good = ChallengeFile(kChallengeMagic, 1, 68, 256);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + 8)},
      {"cut by one byte", Bytes(good.begin(), good.end() - 1)},
      {"one byte more",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"other magic", ChallengeFile(0xBADCC0DF, 1, 68, 256)},
      {"version 2", ChallengeFile(kChallengeMagic, 2, 68, 256)},
      {"empty credential", ChallengeFile(kChallengeMagic, 1, 0, 256)},
      {"empty secret", ChallengeFile(kChallengeMagic, 1, 68, 0)},
      {"credential larger than TPMS_ID_OBJECT", ChallengeFile(kChallengeMagic, 1, kIdObjectMax + 1, 256)},
      {"secret larger than TPMU_ENCRYPTED_SECRET", ChallengeFile(kChallengeMagic, 1, 68, kEncryptedSecretMax + 1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseChallenge(c.bytes.data(), c.bytes.size()).has_value()) << c.name;
  EXPECT_FALSE(ParseChallenge(nullptr, 0).has_value());
}

TEST(AnchorCertificate, APaddedNvIndexIsCutToItsCertificate) {
  Bytes padded = {0x30, 0x82, 0x00, 0x02, 0xAA, 0xBB, 0xFF, 0xFF};
  TrimCertificate(padded);
  EXPECT_EQ(padded, (Bytes{0x30, 0x82, 0x00, 0x02, 0xAA, 0xBB}));
  Bytes cutShort = {0x30, 0x82, 0x01, 0x00, 0xAA};  // claims more than there is: left whole
  TrimCertificate(cutShort);
  EXPECT_EQ(cutShort.size(), 5u);
}

}  // namespace
}  // namespace machprint::anchor
