// Known-answer tests: the FIPS-197 examples and the NIST AESAVS ECB files,
// forward through ECB and backward through the context's decryption routine.
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "digest/aes_block.h"
#include "digest/aes_context.h"
#include "digest/digest_test_support.h"

namespace machprint {
namespace {

using testing::AesVector;
using testing::Bytes;
using testing::FromHex;
using testing::KeyedBuffer;

Bytes DecryptWithContext(KeyedBuffer& buffer, const Bytes& ciphertext) {
  const AesContext& ctx = buffer.context();
  Bytes out(16);
  ctx.decryptBlock(ciphertext.data(), out.data(), ctx.rounds,
                   reinterpret_cast<const std::uint8_t*>(ctx.decryptionRoundKeys));
  return out;
}

struct FipsCase {
  const char* key;
  const char* ciphertext;
};

void PrintTo(const FipsCase& c, std::ostream* os) { *os << "key " << c.key; }

class AesFipsExampleTest : public ::testing::TestWithParam<FipsCase> {};

TEST_P(AesFipsExampleTest, EncryptsAndDecryptsTheAppendixCExample) {
  // FIPS-197 Appendix C: one plaintext under 128-, 192- and 256-bit keys.
  const Bytes plaintext = FromHex("00112233445566778899aabbccddeeff");
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(FromHex(GetParam().key)), AesStatus::Ok);
  EXPECT_EQ(buffer.Encrypt(plaintext), FromHex(GetParam().ciphertext));
  EXPECT_EQ(DecryptWithContext(buffer, FromHex(GetParam().ciphertext)), plaintext);
}

INSTANTIATE_TEST_SUITE_P(
    AppendixC, AesFipsExampleTest,
    ::testing::Values(
        FipsCase{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        FipsCase{"000102030405060708090a0b0c0d0e0f1011121314151617",
                 "dda97ca4864cdfe06eaf70a0ec0d7191"},
        FipsCase{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                 "8ea2b7ca516745bfeafc49904b496089"}));

TEST(AesFipsExampleTest, AppendixBCipherExample) {
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(FromHex("2b7e151628aed2a6abf7158809cf4f3c")), AesStatus::Ok);
  EXPECT_EQ(buffer.Encrypt(FromHex("3243f6a8885a308d313198a2e0370734")),
            FromHex("3925841d02dc09fbdc118597196a0b32"));
}

struct AesavsFile {
  const char* name;
  std::size_t keyBytes;
  std::size_t vectors;  // [ENCRYPT] entries in the published file
};

void PrintTo(const AesavsFile& f, std::ostream* os) { *os << f.name; }

class AesavsTest : public ::testing::TestWithParam<AesavsFile> {};

TEST_P(AesavsTest, EveryEncryptVectorMatchesAndDecryptsBack) {
  const AesavsFile& file = GetParam();
  std::string error;
  const std::vector<AesVector> vectors = testing::ReadAesavsEncryptVectors(file.name, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(vectors.size(), file.vectors) << "file read incompletely";
  KeyedBuffer buffer;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const AesVector& v = vectors[i];
    SCOPED_TRACE(::testing::Message() << file.name << " COUNT = " << i);
    ASSERT_EQ(v.key.size(), file.keyBytes);
    ASSERT_EQ(buffer.Key(v.key), AesStatus::Ok);
    EXPECT_EQ(buffer.Encrypt(v.plaintext), v.ciphertext);
    EXPECT_EQ(DecryptWithContext(buffer, v.ciphertext), v.plaintext);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ecb, AesavsTest,
    ::testing::Values(AesavsFile{"ECBGFSbox128.rsp", 16, 7}, AesavsFile{"ECBGFSbox192.rsp", 24, 6},
                      AesavsFile{"ECBGFSbox256.rsp", 32, 5}, AesavsFile{"ECBKeySbox128.rsp", 16, 21},
                      AesavsFile{"ECBKeySbox192.rsp", 24, 24},
                      AesavsFile{"ECBKeySbox256.rsp", 32, 16},
                      AesavsFile{"ECBVarKey128.rsp", 16, 128},
                      AesavsFile{"ECBVarKey192.rsp", 24, 192},
                      AesavsFile{"ECBVarKey256.rsp", 32, 256},
                      AesavsFile{"ECBVarTxt128.rsp", 16, 128},
                      AesavsFile{"ECBVarTxt192.rsp", 24, 128},
                      AesavsFile{"ECBVarTxt256.rsp", 32, 128}),
    [](const ::testing::TestParamInfo<AesavsFile>& info) {
      std::string name = info.param.name;
      return name.substr(0, name.find('.'));
    });

TEST(AesEncryptBlockTest, AgreesWithTheReferenceRoutineAndWorksInPlace) {
  // AesEncryptBlock may be rewritten for speed; it must stay bit-for-bit the
  // byte-wise reference, including when source and destination coincide.
  std::mt19937 random(20240611);
  for (const std::size_t keyBytes : {16u, 24u, 32u}) {
    for (int trial = 0; trial < 200; ++trial) {
      Bytes key(keyBytes);
      Bytes block(16);
      for (auto& b : key) b = static_cast<std::uint8_t>(random());
      for (auto& b : block) b = static_cast<std::uint8_t>(random());
      KeyedBuffer buffer;
      ASSERT_EQ(buffer.Key(key), AesStatus::Ok);
      const AesContext& ctx = buffer.context();
      const auto* roundKeys = reinterpret_cast<const std::uint8_t*>(ctx.encryptionRoundKeys);

      Bytes reference(16);
      AesEncryptBlockReference(block.data(), reference.data(), ctx.rounds, roundKeys);
      Bytes fast(16);
      AesEncryptBlock(block.data(), fast.data(), ctx.rounds, roundKeys);
      ASSERT_EQ(fast, reference) << "key size " << keyBytes << " trial " << trial;
      Bytes inPlace = block;
      AesEncryptBlock(inPlace.data(), inPlace.data(), ctx.rounds, roundKeys);
      ASSERT_EQ(inPlace, reference);
      AesDecryptBlock(inPlace.data(), inPlace.data(), ctx.rounds,
                      reinterpret_cast<const std::uint8_t*>(ctx.decryptionRoundKeys));
      ASSERT_EQ(inPlace, block) << "decryption in place";
    }
  }
}

}  // namespace
}  // namespace machprint
