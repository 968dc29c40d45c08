// Known-answer tests: the FIPS-197 examples and the NIST AESAVS ECB files,
// forward through ECB on every block encryption path and backward through the
// context's decryption routine.
#include <ostream>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "digest/aes_block.h"
#include "digest/aes_context.h"
#include "digest/digest_test_support.h"

namespace machprint {
namespace {

using testing::AesPathName;
using testing::AesVector;
using testing::Bytes;
using testing::FromHex;
using testing::kAesPaths;
using testing::KeyedBuffer;

// Calls through the function pointer kept in the context, with the context's own round count and
// decryption round keys, so a wrong value in any of them shows up as a wrong block. The buffer
// must already be keyed, and `ciphertext` must hold at least 16 bytes, since exactly one block is
// decrypted.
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

// GoogleTest finds this by argument-dependent lookup and prints the key in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const FipsCase& c, std::ostream* os) { *os << "key " << c.key; }

class AesFipsExampleTest : public ::testing::TestWithParam<std::tuple<FipsCase, AesPath>> {};

TEST_P(AesFipsExampleTest, EncryptsAndDecryptsTheAppendixCExample) {
  // Has to come before Key: on a path that is not offered Key returns PathNotOffered, and the
  // ASSERT would report a failure where a skip is meant.
  MACHPRINT_SKIP_WITHOUT_AES_PATH(std::get<1>(GetParam()));
  const FipsCase& c = std::get<0>(GetParam());
  // FIPS-197 Appendix C: one plaintext under 128-, 192- and 256-bit keys.
  const Bytes plaintext = FromHex("00112233445566778899aabbccddeeff");
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(FromHex(c.key), std::get<1>(GetParam())), AesStatus::Ok);
  EXPECT_EQ(buffer.Encrypt(plaintext), FromHex(c.ciphertext));
  // Starts from the published ciphertext, not from what Encrypt returned, so matching errors in
  // the two directions cannot cancel out.
  EXPECT_EQ(DecryptWithContext(buffer, FromHex(c.ciphertext)), plaintext);
}

INSTANTIATE_TEST_SUITE_P(
    AppendixC, AesFipsExampleTest,
    ::testing::Combine(::testing::Values(FipsCase{"000102030405060708090a0b0c0d0e0f",
                                                  "69c4e0d86a7b0430d8cdb78070b4c55a"},
                                         FipsCase{"000102030405060708090a0b0c0d0e0f1011121314151617",
                                                  "dda97ca4864cdfe06eaf70a0ec0d7191"},
                                         FipsCase{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                                  "8ea2b7ca516745bfeafc49904b496089"}),
                       ::testing::ValuesIn(kAesPaths)),
    [](const auto& info) {
      // A hex digit carries 4 bits, so a key of 48 characters gives 192 and a name such as
      // Aes192_Sliced. Key size and path together keep the names unique, which GoogleTest
      // requires.
      const std::size_t bits = std::string(std::get<0>(info.param).key).size() * 4;
      return "Aes" + std::to_string(bits) + "_" + AesPathName(std::get<1>(info.param));
    });

class AesPathExampleTest : public ::testing::TestWithParam<AesPath> {};

TEST_P(AesPathExampleTest, AppendixBCipherExample) {
  MACHPRINT_SKIP_WITHOUT_AES_PATH(GetParam());
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(FromHex("2b7e151628aed2a6abf7158809cf4f3c"), GetParam()), AesStatus::Ok);
  EXPECT_EQ(buffer.Encrypt(FromHex("3243f6a8885a308d313198a2e0370734")), FromHex("3925841d02dc09fbdc118597196a0b32"));
}

struct AesavsFile {
  const char* name;
  std::size_t keyBytes;
  std::size_t vectors;  // [ENCRYPT] entries in the published file
};

void PrintTo(const AesavsFile& f, std::ostream* os) { *os << f.name; }

class AesavsTest : public ::testing::TestWithParam<std::tuple<AesavsFile, AesPath>> {};

TEST_P(AesavsTest, EveryEncryptVectorMatchesAndDecryptsBack) {
  MACHPRINT_SKIP_WITHOUT_AES_PATH(std::get<1>(GetParam()));
  const AesavsFile& file = std::get<0>(GetParam());
  std::string error;
  const std::vector<AesVector> vectors = testing::ReadAesavsEncryptVectors(file.name, &error);
  ASSERT_TRUE(error.empty()) << error;
  // The reader sets `error` only when the file cannot be opened, so a truncated file shows only as
  // a count that differs from the expected one.
  ASSERT_EQ(vectors.size(), file.vectors) << "file read incompletely";
  // One buffer is keyed again for each vector, so a key setup that kept anything from the previous
  // key would also fail here.
  KeyedBuffer buffer;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const AesVector& v = vectors[i];
    // The reader drops the COUNT lines. The index can replace them because the files number their
    // entries from 0 within the section.
    SCOPED_TRACE(::testing::Message() << file.name << " COUNT = " << i);
    // Key takes the key size from the vector's length, so without this check a key of another
    // valid size would be accepted as that size.
    ASSERT_EQ(v.key.size(), file.keyBytes);
    ASSERT_EQ(buffer.Key(v.key, std::get<1>(GetParam())), AesStatus::Ok);
    EXPECT_EQ(buffer.Encrypt(v.plaintext), v.ciphertext);
    EXPECT_EQ(DecryptWithContext(buffer, v.ciphertext), v.plaintext);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ecb, AesavsTest,
    ::testing::Combine(
        ::testing::Values(AesavsFile{"ECBGFSbox128.rsp", 16, 7}, AesavsFile{"ECBGFSbox192.rsp", 24, 6},
                          AesavsFile{"ECBGFSbox256.rsp", 32, 5}, AesavsFile{"ECBKeySbox128.rsp", 16, 21},
                          AesavsFile{"ECBKeySbox192.rsp", 24, 24}, AesavsFile{"ECBKeySbox256.rsp", 32, 16},
                          AesavsFile{"ECBVarKey128.rsp", 16, 128}, AesavsFile{"ECBVarKey192.rsp", 24, 192},
                          AesavsFile{"ECBVarKey256.rsp", 32, 256}, AesavsFile{"ECBVarTxt128.rsp", 16, 128},
                          AesavsFile{"ECBVarTxt192.rsp", 24, 128}, AesavsFile{"ECBVarTxt256.rsp", 32, 128}),
        ::testing::ValuesIn(kAesPaths)),
    [](const auto& info) {
      // A dot is not allowed in a test name, so the file name is cut there: ECBVarKey128.rsp on
      // AesNi becomes ECBVarKey128_AesNi.
      const std::string name = std::get<0>(info.param).name;
      return name.substr(0, name.find('.')) + "_" + AesPathName(std::get<1>(info.param));
    });

class AesEncryptBlockTest : public ::testing::TestWithParam<AesPath> {};

TEST_P(AesEncryptBlockTest, AgreesWithTheReferenceRoutineAndWorksInPlace) {
  MACHPRINT_SKIP_WITHOUT_AES_PATH(GetParam());
  // Every path may be rewritten for speed; each must stay bit-for-bit the
  // byte-wise reference, including when source and destination coincide.
  std::mt19937 random(20240611);
  for (const std::size_t keyBytes : {16u, 24u, 32u}) {
    for (int trial = 0; trial < 200; ++trial) {
      Bytes key(keyBytes);
      Bytes block(16);
      // The C++ standard fixes the output of mt19937, so the constant seed gives the same keys and
      // blocks in each run and a failing trial can be repeated.
      for (auto& b : key) b = static_cast<std::uint8_t>(random());
      for (auto& b : block) b = static_cast<std::uint8_t>(random());
      KeyedBuffer buffer;
      // Keyed without naming a path: only the round count and round keys are taken from this
      // context, and AesEncryptBlocks is told the path directly. The test thus relies on one round
      // key layout serving all paths.
      ASSERT_EQ(buffer.Key(key), AesStatus::Ok);
      const AesContext& ctx = buffer.context();
      const auto* roundKeys = reinterpret_cast<const std::uint8_t*>(ctx.encryptionRoundKeys);

      Bytes reference(16);
      AesEncryptBlockReference(block.data(), reference.data(), ctx.rounds, roundKeys);
      Bytes fast(16);
      AesEncryptBlocks(GetParam(), block.data(), fast.data(), 1, ctx.rounds, roundKeys);
      ASSERT_EQ(fast, reference) << "key size " << keyBytes << " trial " << trial;
      // Works on a copy because `block` is needed unchanged for the decryption check at the end of
      // the trial.
      Bytes inPlace = block;
      AesEncryptBlocks(GetParam(), inPlace.data(), inPlace.data(), 1, ctx.rounds, roundKeys);
      ASSERT_EQ(inPlace, reference);
      AesDecryptBlock(inPlace.data(), inPlace.data(), ctx.rounds,
                      reinterpret_cast<const std::uint8_t*>(ctx.decryptionRoundKeys));
      ASSERT_EQ(inPlace, block) << "decryption in place";
    }
  }
}

// Several blocks in one call take the paths' multi-block code: every count
// up to a few passes or groups, each block as the reference gives it.
TEST_P(AesEncryptBlockTest, ManyBlocksAgreeWithTheReferenceRoutine) {
  MACHPRINT_SKIP_WITHOUT_AES_PATH(GetParam());
  std::mt19937 random(20261215);
  for (const std::size_t keyBytes : {16u, 24u, 32u}) {
    Bytes key(keyBytes);
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    KeyedBuffer buffer;
    // Here the path must go into the context, because Encrypt takes the ECB route, which is given
    // no path of its own. EncryptWithReference reads the same round keys but ignores the path.
    ASSERT_EQ(buffer.Key(key, GetParam()), AesStatus::Ok);
    for (std::size_t blocks = 1; blocks <= 20; ++blocks) {
      Bytes plaintext(16 * blocks);
      // Random blocks differ from one another, so output written in the wrong block order fails
      // the comparison too.
      for (auto& b : plaintext) b = static_cast<std::uint8_t>(random());
      ASSERT_EQ(buffer.Encrypt(plaintext), buffer.EncryptWithReference(plaintext))
          << "key size " << keyBytes << ", " << blocks << " blocks";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesPathExampleTest, ::testing::ValuesIn(kAesPaths),
                         [](const auto& info) { return AesPathName(info.param); });
INSTANTIATE_TEST_SUITE_P(Paths, AesEncryptBlockTest, ::testing::ValuesIn(kAesPaths),
                         [](const auto& info) { return AesPathName(info.param); });

}  // namespace
}  // namespace machprint
