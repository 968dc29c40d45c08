// The choice between the block encryption paths, and the hardware path
// against the bit-sliced one on round keys of every kind.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_block.h"
#include "digest/aes_block_aesni.h"
#include "digest/aes_block_armce.h"
#include "digest/aes_block_sliced.h"
#include "digest/digest_test_support.h"

namespace machprint {
namespace {

using testing::Bytes;

TEST(AesPathTest, TheProcessorDecidesUnlessATestForcesAPath) {
  const AesPath processor = AesNiAvailable()           ? AesPath::AesNi
                            : AesArmCeAvailable()      ? AesPath::ArmCe
                            : AesSlicedSse2Available() ? AesPath::SlicedSse2
                                                       : AesPath::Sliced;
  EXPECT_EQ(AesActivePath(), processor);

  EXPECT_TRUE(AesForcePathForTesting(AesPath::Sliced));
  EXPECT_EQ(AesActivePath(), AesPath::Sliced);
  // The other paths can only be forced where the processor has them; a
  // refusal changes nothing.
  EXPECT_EQ(AesForcePathForTesting(AesPath::SlicedSse2), AesSlicedSse2Available());
  EXPECT_EQ(AesActivePath(), AesSlicedSse2Available() ? AesPath::SlicedSse2 : AesPath::Sliced);
  EXPECT_TRUE(AesForcePathForTesting(AesPath::Sliced));
  EXPECT_EQ(AesForcePathForTesting(AesPath::AesNi), AesNiAvailable());
  EXPECT_EQ(AesActivePath(), AesNiAvailable() ? AesPath::AesNi : AesPath::Sliced);
  EXPECT_TRUE(AesForcePathForTesting(AesPath::Sliced));
  EXPECT_EQ(AesForcePathForTesting(AesPath::ArmCe), AesArmCeAvailable());
  EXPECT_EQ(AesActivePath(), AesArmCeAvailable() ? AesPath::ArmCe : AesPath::Sliced);

  EXPECT_TRUE(AesForcePathForTesting(AesPath::Automatic));
  EXPECT_EQ(AesActivePath(), processor);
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
