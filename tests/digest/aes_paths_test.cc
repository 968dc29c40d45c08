// The choice between the block encryption paths, and the hardware path
// against the bit-sliced one on round keys of every kind.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_block.h"
#include "digest/aes_block_aesni.h"
#include "digest/aes_block_armce.h"
#include "digest/aes_block_sliced.h"
#include "digest/aes_context.h"
#include "digest/digest_test_support.h"

namespace machprint {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::KeyedBuffer;

TEST(AesPathTest, EachContextKeepsThePathItWasMadeWith) {
  const AesPath processor = AesNiAvailable()           ? AesPath::AesNi
                            : AesArmCeAvailable()      ? AesPath::ArmCe
                            : AesSlicedSse2Available() ? AesPath::SlicedSse2
                                                       : AesPath::Sliced;
  EXPECT_EQ(AesProcessorPath(), processor);
  EXPECT_TRUE(AesPathOffered(AesPath::Automatic));
  EXPECT_TRUE(AesPathOffered(AesPath::Sliced));
  EXPECT_EQ(AesPathOffered(AesPath::SlicedSse2), AesSlicedSse2Available());
  EXPECT_EQ(AesPathOffered(AesPath::AesNi), AesNiAvailable());
  EXPECT_EQ(AesPathOffered(AesPath::ArmCe), AesArmCeAvailable());

  // A context made on each offered path beside one made on the processor's:
  // each keeps its own, in the same process at the same time, and all give
  // the same blocks.
  const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
  const Bytes plaintext(16 * 5, 0x5a);
  KeyedBuffer automatic;
  ASSERT_EQ(automatic.Key(key), AesStatus::Ok);
  EXPECT_EQ(automatic.context().blockPath, static_cast<std::uint32_t>(processor));
  for (const AesPath path : testing::kAesPaths) {
    SCOPED_TRACE(testing::AesPathName(path));
    KeyedBuffer made;
    if (!AesPathOffered(path)) {
      // Refused before anything is written.
      const Bytes before(static_cast<const std::uint8_t*>(made.data()),
                         static_cast<const std::uint8_t*>(made.data()) + sizeof(AesContext));
      EXPECT_EQ(made.Key(key, path), AesStatus::PathNotOffered);
      EXPECT_EQ(Bytes(static_cast<const std::uint8_t*>(made.data()),
                      static_cast<const std::uint8_t*>(made.data()) + sizeof(AesContext)),
                before);
      continue;
    }
    ASSERT_EQ(made.Key(key, path), AesStatus::Ok);
    EXPECT_EQ(made.context().blockPath, static_cast<std::uint32_t>(path));
    EXPECT_EQ(made.Encrypt(plaintext), automatic.Encrypt(plaintext));
    EXPECT_EQ(automatic.context().blockPath, static_cast<std::uint32_t>(processor)) << "one context moved another";
  }
}

// A context whose path field was damaged in caller memory names no path
// this processor runs: refused, the output untouched, nothing run.
TEST(AesPathTest, DamagedPathIsAWrongContext) {
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(FromHex("000102030405060708090a0b0c0d0e0f")), AesStatus::Ok);
  std::vector<std::uint32_t> damaged = {0, 5, 0xFFFFFFFFu};
  for (const AesPath path : testing::kAesPaths) {
    if (!AesPathOffered(path)) damaged.push_back(static_cast<std::uint32_t>(path));
  }
  for (const std::uint32_t value : damaged) {
    SCOPED_TRACE(value);
    buffer.context().blockPath = value;
    const Bytes plaintext(16, 1);
    Bytes out(16, 0xee);
    EXPECT_EQ(AesEncryptEcb(plaintext.data(), out.data(), 16, buffer.data()), AesStatus::WrongContext);
    EXPECT_EQ(out, Bytes(16, 0xee));
  }
}

// Round keys that no key schedule produces, with every byte value among
// them: the conversion out of the composite basis must hold for all bytes,
// and nothing may rely on the structure of a schedule.
using BlockRoutine = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::int32_t, const std::uint8_t*);

void ExpectSlicedResultsForArbitraryRoundKeys(BlockRoutine hardwareRoutine) {
  std::mt19937 rng(0xae5);
  for (const std::int32_t rounds : {10, 12, 14}) {
    std::vector<std::uint8_t> keys(16 * static_cast<std::size_t>(rounds + 1));
    for (int trial = 0; trial < 64; ++trial) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = static_cast<std::uint8_t>(trial == 0 ? i : rng());
      }
      const std::size_t blocks = 1 + static_cast<std::size_t>(trial % 19);
      Bytes plaintext(16 * blocks);
      for (auto& b : plaintext) b = static_cast<std::uint8_t>(rng());
      Bytes hardware(plaintext.size());
      Bytes sliced(plaintext.size());
      hardwareRoutine(plaintext.data(), hardware.data(), blocks, rounds, keys.data());
      AesEncryptBlocksSliced(plaintext.data(), sliced.data(), blocks, rounds, keys.data());
      ASSERT_EQ(hardware, sliced) << rounds << " rounds, trial " << trial;
      std::uint8_t* last = plaintext.data() + 16 * (blocks - 1);
      hardwareRoutine(last, last, 1, rounds, keys.data());
      ASSERT_EQ(Bytes(last, last + 16), Bytes(sliced.end() - 16, sliced.end())) << "in place";
    }
  }
}

TEST(AesPathTest, HardwarePathGivesTheSlicedResultsForArbitraryRoundKeys) {
  if (!AesNiAvailable()) GTEST_SKIP() << "the processor lacks AES-NI";
  ExpectSlicedResultsForArbitraryRoundKeys(AesEncryptBlocksAesNi);
}

TEST(AesPathTest, ArmCryptographyExtensionsGiveTheSlicedResultsForArbitraryRoundKeys) {
  if (!AesArmCeAvailable()) GTEST_SKIP() << "the processor lacks the ARMv8 Cryptography Extensions";
  ExpectSlicedResultsForArbitraryRoundKeys(AesEncryptBlocksArmCe);
}

}  // namespace
}  // namespace machprint
