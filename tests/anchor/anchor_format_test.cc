// The anchor's pure parts: the SubjectPublicKeyInfo of an EK and the
// credential challenge file.
#include "anchor/anchor_format.h"
#include "explain/components.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace machprint::anchor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the DER by offset. The outer header takes 4 bytes, the algorithm identifier 15, the BIT
// STRING header with its unused-bits byte 5, and the inner SEQUENCE and INTEGER headers 4 each, so
// the sign byte is at 32 and the modulus at 33 to 288. The exponent's 5 bytes end the 294.
TEST(AnchorSpki, RsaModulusGoesIntoTheFixedRsa2048Layout) {
  EkPublic ek;
  ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
  ek.rsaModulus.assign(256, 0x5a);
  // 0xc1 sets the top bit. With 0x5a in front the number would have 2047 bits, which
  // KeysOfOtherSizesGiveNothing expects to be refused.
  ek.rsaModulus[0] = 0xc1;
  const Bytes der = SubjectPublicKeyInfo(ek);
  ASSERT_EQ(der.size(), 294u);
  // The length 0x0122 is 290, the 294 bytes less this 4-byte header.
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 4), (Bytes{0x30, 0x82, 0x01, 0x22}));
  EXPECT_EQ(der[32], 0x00);  // the INTEGER's sign byte before a modulus with its top bit set
  EXPECT_EQ(Bytes(der.begin() + 33, der.begin() + 289), ek.rsaModulus);
  EXPECT_EQ(Bytes(der.end() - 5, der.end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
}

// 91 bytes are 26 of fixed header, the 0x04 that marks an uncompressed point, and two coordinates
// of 32 bytes. The 31-byte X therefore gets one zero at offset 27 and starts at 28, while Y keeps
// its place at 59.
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

// Each case breaks one condition and keeps the others good where it can, so an empty result points
// at the check that is named. The result must be an empty vector, not a shorter or padded
// encoding.
TEST(AnchorSpki, KeysOfOtherSizesGiveNothing) {
  struct Case {
    const char* name;
    EkPublic ek;
  };
  std::vector<Case> cases(5);
  cases[0] = {"no algorithm", {}};
  cases[1].name = "rsa-1024";
  cases[1].ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
  // The top bit is set here, so the length of 128 bytes is the reason to refuse.
  cases[1].ek.rsaModulus.assign(128, 0xff);
  cases[2].name = "rsa modulus of 2047 bits";
  cases[2].ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
  // 256 bytes, but 0x7f leaves the top bit clear: checking the length alone would let this
  // 2047-bit number through.
  cases[2].ek.rsaModulus.assign(256, 0x7f);
  cases[3].name = "ecc coordinate of 33 bytes";
  cases[3].ek.algorithm = MACHPRINT_ANCHOR_ALG_ECC_P256;
  // Padding can only lengthen a coordinate. 33 bytes do not fit the 32-byte slot and must not be
  // cut down to it.
  cases[3].ek.eccX.assign(33, 1);
  cases[3].ek.eccY.assign(32, 1);
  cases[4].name = "ecc without y";
  cases[4].ek.algorithm = MACHPRINT_ANCHOR_ALG_ECC_P256;
  cases[4].ek.eccX.assign(32, 1);
  for (const Case& c : cases) EXPECT_TRUE(SubjectPublicKeyInfo(c.ek).empty()) << c.name;
}

// Ties AnchorDigest to the tags that explain computes. The two nonces below differ in byte 5
// alone, the component kind, so the unequal and the equal result together show that the kind takes
// part in the digest. A change to the nonce layout would change the anchors of existing machines.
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
  // Writes each byte as two lower-case digits, high half first: 0xba gives "b" and then "a".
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
  // 56 bytes of text need a 0x80 byte and an 8-byte length after them, 65 in all, so the padding
  // spills into a second 64-byte block.
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Builds a TPM2B: a 2-byte big-endian size, then the payload. 32 bytes get 00 20 in front, 256 get
// 01 00. A payload over 65535 bytes would lose the high bits of its size.
Bytes Sized(const Bytes& payload) {
  Bytes out(2 + payload.size());
  out[0] = static_cast<std::uint8_t>(payload.size() >> 8);
  out[1] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Writes both words most significant byte first, 8 bytes in all. The defaults make a header that
// parses; the refusal cases pass another magic or version and keep the rest of the file valid.
Bytes Header(std::uint32_t magic = kChallengeMagic, std::uint32_t version = kChallengeVersion) {
  Bytes out;
  for (std::uint32_t word : {magic, version}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return out;
}

// The TPMS_ID_OBJECT of a SHA-256 EK: the integrity HMAC as a TPM2B, then the
// encrypted credential (its encrypted 2-byte size and `credential` bytes).
Bytes IdObject(std::size_t hmac = 32, std::size_t credential = 32) {
  // The default is 2 + 32 + 2 + 32 = 68 bytes. The credential's own size is encrypted, so the
  // filler 0xecec in its place must not be taken for a length; a parser can check only how many
  // bytes there are.
  return Concat({Sized(Bytes(hmac, 0x1d)), Bytes(2 + credential, 0xec)});
}

// A P-256 EK's encrypted secret: the ephemeral point, two TPM2Bs.
Bytes EccPoint(std::size_t x = 32, std::size_t y = 32) {
  return Concat({Sized(Bytes(x, 0x0e)), Sized(Bytes(y, 0x0f))});
}

// With the default ID object and a 256-byte secret the file has 336 bytes: header 0 to 7, ID
// object size at 8, ID object 10 to 77, secret size at 78, secret 80 to 335. The cut() cases
// further down count from these offsets.
Bytes ChallengeFile(const Bytes& idObject, const Bytes& secret) {
  return Concat({Header(), Sized(idObject), Sized(secret)});
}

// The accepted shapes, with the credential at both ends of its range (1 and 64 bytes) and
// coordinates shorter than 32 bytes. Both parts must come back byte for byte, without their outer
// sizes.
TEST(AnchorChallenge, ReadsTheTpm2ToolsCredentialFile) {
  const struct {
    const char* name;
    Bytes id;
    Bytes secret;
  } cases[] = {
      {"RSA EK, 32-byte credential", IdObject(), Bytes(256, 0x5e)},
      {"ECC EK, 32-byte credential", IdObject(), EccPoint()},
      {"ECC EK, coordinates without leading zero bytes", IdObject(), EccPoint(31, 1)},
      {"1-byte credential", IdObject(32, 1), Bytes(256, 0x5e)},
      {"64-byte credential", IdObject(32, 64), EccPoint()},
  };
  for (const auto& c : cases) {
    const Bytes file = ChallengeFile(c.id, c.secret);
    // Starts as a non-null text, so the check for nullptr below proves that a successful parse
    // clears the reason.
    const char* why = "unset";
    const auto challenge = ParseChallenge(file.data(), file.size(), &why);
    ASSERT_TRUE(challenge.has_value()) << c.name << ": " << why;
    EXPECT_EQ(why, nullptr) << c.name;
    EXPECT_EQ(challenge->credentialBlob, c.id) << c.name;
    EXPECT_EQ(challenge->encryptedSecret, c.secret) << c.name;
  }
}

// Each field short, long or absent: refused here with its reason, so that
// the TPM never sees it (a 1- or 2-byte ID object used to reach the TPM and
// come back as a TPM failure).
TEST(AnchorChallenge, EachFieldShortLongOrAbsentIsRefusedWithItsReason) {
  const Bytes id = IdObject();
  const Bytes rsa(256, 0x5e);
  const Bytes good = ChallengeFile(id, rsa);
  const Bytes point = EccPoint();
  // Keeps the first `size` bytes of a valid file. cut(9) leaves one of the two bytes of the ID
  // object's size, and cut(10 + 68) ends just before the secret's size.
  const auto cut = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + size); };
  // The other field stays valid in this helper and the next, so the reason returned must come from
  // the field under test.
  const auto withIdObject = [&](const Bytes& other) { return ChallengeFile(other, rsa); };
  const auto withSecret = [&](const Bytes& other) { return ChallengeFile(id, other); };
  // Some rows turn on a single byte. {0x00, 0x20} promises a 32-byte HMAC and holds none of it,
  // the ID object cut to 20 bytes holds 18 of the 32, and IdObject(32, 65) has 67 encrypted bytes
  // where 2 + 64 are the most.
  const struct {
    const char* name;
    Bytes bytes;
    const char* reason;  // a fragment of it
  } cases[] = {
      {"empty", {}, "header"},
      {"magic cut short", cut(3), "header"},
      {"version cut short", cut(7), "header"},
      {"other magic", Concat({Header(0xBADCC0DF), Sized(id), Sized(rsa)}), "magic"},
      {"version 2", Concat({Header(kChallengeMagic, 2), Sized(id), Sized(rsa)}), "version"},
      {"version 0", Concat({Header(kChallengeMagic, 0), Sized(id), Sized(rsa)}), "version"},
      {"ID object absent", Header(), "ID object's size is missing"},
      {"ID object's size cut", cut(9), "ID object's size is missing"},
      {"ID object empty", withIdObject({}), "ID object is empty"},
      {"ID object of 1 byte", withIdObject({0x00}), "too short to hold its integrity HMAC's size"},
      {"ID object of 2 bytes", withIdObject({0x00, 0x20}), "cut off inside its integrity HMAC"},
      {"ID object of 2 zero bytes", withIdObject({0x00, 0x00}), "not 32 bytes"},
      {"integrity HMAC short", withIdObject(IdObject(31)), "not 32 bytes"},
      {"integrity HMAC long", withIdObject(IdObject(33)), "not 32 bytes"},
      {"integrity HMAC cut", withIdObject(Bytes(id.begin(), id.begin() + 20)), "cut off inside its integrity HMAC"},
      {"credential absent", withIdObject(Sized(Bytes(32, 0x1d))), "no encrypted credential"},
      {"credential's size only", withIdObject(Concat({Sized(Bytes(32, 0x1d)), {0, 0}})), "no encrypted credential"},
      {"credential long", withIdObject(IdObject(32, 65)), "longer than 66 bytes"},
      {"ID object larger than TPMS_ID_OBJECT", withIdObject(Bytes(kIdObjectMax + 1, 0)),
       "larger than a TPMS_ID_OBJECT"},
      {"file ends inside the ID object", cut(10 + id.size() - 1), "ends inside the ID object"},
      {"encrypted secret absent", cut(10 + id.size()), "encrypted secret's size is missing"},
      {"encrypted secret's size cut", cut(10 + id.size() + 1), "encrypted secret's size is missing"},
      {"encrypted secret empty", withSecret({}), "encrypted secret is empty"},
      {"encrypted secret short", withSecret(Bytes(255, 0x5e)), "neither an RSA-2048 block"},
      {"encrypted secret long", withSecret(Bytes(257, 0x5e)), "neither an RSA-2048 block"},
      {"encrypted secret of 1 byte", withSecret({0x5e}), "neither an RSA-2048 block"},
      {"encrypted secret larger than TPMU_ENCRYPTED_SECRET", withSecret(Bytes(kEncryptedSecretMax + 1, 0)),
       "larger than a TPMU_ENCRYPTED_SECRET"},
      {"ECC point without y", withSecret(Sized(Bytes(32, 0x0e))), "neither an RSA-2048 block"},
      {"ECC point with an empty x", withSecret(EccPoint(0, 32)), "neither an RSA-2048 block"},
      {"ECC point with an empty y", withSecret(EccPoint(32, 0)), "neither an RSA-2048 block"},
      {"ECC coordinate long", withSecret(EccPoint(33, 32)), "neither an RSA-2048 block"},
      {"ECC point with a byte after it", withSecret(Concat({EccPoint(), {0}})), "neither an RSA-2048 block"},
      {"ECC point cut", withSecret(Bytes(point.begin(), point.end() - 1)), "neither an RSA-2048 block"},
      {"file ends inside the encrypted secret", cut(good.size() - 1), "ends inside the encrypted secret"},
      {"one byte more", Concat({good, {0}}), "bytes follow the encrypted secret"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a refusal without a reason fails the next assertion instead of
    // passing on the previous case's text.
    const char* why = nullptr;
    EXPECT_FALSE(ParseChallenge(c.bytes.data(), c.bytes.size(), &why).has_value()) << c.name;
    ASSERT_NE(why, nullptr) << c.name;
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.name << ": " << why;
  }
  const char* why = nullptr;
  EXPECT_FALSE(ParseChallenge(nullptr, 0, &why).has_value());
  EXPECT_NE(why, nullptr);
  EXPECT_FALSE(ParseChallenge(nullptr, 0).has_value());  // without a reason asked for
}

// The DER length decides. 30 82 00 02 announces 2 bytes of content, 6 with the header, so the two
// 0xFF go. 30 82 01 00 announces 260 bytes where 5 exist, and the data is left as it was.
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
