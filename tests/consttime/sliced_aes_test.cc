// The bit-sliced block routine against the byte-wise model it replaces:
// many random keys and blocks for every key size, arbitrary round keys, the
// FIPS-197 examples, runs of many blocks (whole passes and short last
// passes), and in-place and unaligned use.

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_block.h"
#include "digest/aes_block_sliced.h"
#include "digest/aes_context.h"

namespace machprint {
namespace {

using Block = std::array<std::uint8_t, 16>;

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A keyed context in a buffer of the reported size.
class KeyedContext {
 public:
  KeyedContext(const std::uint8_t* key, int bits) {
    std::int32_t size = 0;
    EXPECT_EQ(AesContextSize(&size), AesStatus::Ok);
    buffer_.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(AesSetKey(key, bits, buffer_.data()), AesStatus::Ok);
  }
  std::int32_t rounds() const { return AesContextAt(buffer_.data())->rounds; }
  const std::uint8_t* roundKeys() const {
    return reinterpret_cast<const std::uint8_t*>(AesContextAt(buffer_.data())->encryptionRoundKeys);
  }

 private:
  std::vector<std::uint8_t> buffer_;
};

Block Reference(const Block& in, std::int32_t rounds, const std::uint8_t* keys) {
  Block out{};
  AesEncryptBlockReference(in.data(), out.data(), rounds, keys);
  return out;
}

Block Sliced(const Block& in, std::int32_t rounds, const std::uint8_t* keys) {
  Block out{};
  AesEncryptBlockSliced(in.data(), out.data(), rounds, keys);
  return out;
}

Block RandomBlock(std::mt19937& rng) {
  Block b;
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
  return b;
}

struct KeySize {
  int bits;
  std::int32_t rounds;
};

class SlicedAesBySize : public ::testing::TestWithParam<KeySize> {};

TEST_P(SlicedAesBySize, MatchesModelForRandomKeysAndBlocks) {
  const KeySize size = GetParam();
  std::mt19937 rng(static_cast<std::uint32_t>(size.bits));
  for (int k = 0; k < 64; ++k) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(size.bits / 8));
    for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
    const KeyedContext context(key.data(), size.bits);
    ASSERT_EQ(context.rounds(), size.rounds);
    for (int b = 0; b < 64; ++b) {
      const Block in = RandomBlock(rng);
      ASSERT_EQ(Sliced(in, size.rounds, context.roundKeys()),
                Reference(in, size.rounds, context.roundKeys()))
          << "key " << k << " block " << b;
    }
  }
}

// Round keys that no key schedule produces: the routine must not rely on any
// structure of the schedule.
TEST_P(SlicedAesBySize, MatchesModelForArbitraryRoundKeys) {
  const KeySize size = GetParam();
  std::mt19937 rng(0x5eed0000u + static_cast<std::uint32_t>(size.rounds));
  std::vector<std::uint8_t> keys(16 * static_cast<std::size_t>(size.rounds + 1));
  for (int trial = 0; trial < 256; ++trial) {
    for (auto& byte : keys) byte = static_cast<std::uint8_t>(rng());
    const Block in = RandomBlock(rng);
    ASSERT_EQ(Sliced(in, size.rounds, keys.data()), Reference(in, size.rounds, keys.data()))
        << "trial " << trial;
  }
}

// Every byte value in every position of the first S-box layer, and the
// all-zero and all-one keys.
TEST_P(SlicedAesBySize, MatchesModelForEveryByteValue) {
  const KeySize size = GetParam();
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    const std::vector<std::uint8_t> keys(16 * static_cast<std::size_t>(size.rounds + 1), fill);
    for (int value = 0; value < 256; ++value) {
      Block in;
      for (int i = 0; i < 16; ++i) in[i] = static_cast<std::uint8_t>(value + 17 * i);
      ASSERT_EQ(Sliced(in, size.rounds, keys.data()), Reference(in, size.rounds, keys.data()))
          << "value " << value << " key fill " << int{fill};
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, SlicedAesBySize,
                         ::testing::Values(KeySize{128, 10}, KeySize{192, 12}, KeySize{256, 14}),
                         [](const auto& info) { return "Aes" + std::to_string(info.param.bits); });

struct KnownAnswer {
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};

// FIPS-197 Appendix C.1, C.2 and C.3.
constexpr KnownAnswer kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

class SlicedAesKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(SlicedAesKnownAnswer, GivesTheFips197Ciphertext) {
  const std::vector<std::uint8_t> key = FromHex(GetParam().key);
  const std::vector<std::uint8_t> plain = FromHex(GetParam().plaintext);
  const std::vector<std::uint8_t> expected = FromHex(GetParam().ciphertext);
  const KeyedContext context(key.data(), static_cast<int>(key.size() * 8));
  std::vector<std::uint8_t> out(16);
  AesEncryptBlockSliced(plain.data(), out.data(), context.rounds(), context.roundKeys());
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Fips197, SlicedAesKnownAnswer, ::testing::ValuesIn(kFips197));

// Source and destination at every offset modulo 8, separate or the same
// buffer: the routine needs no alignment and reads the whole source first.
TEST(SlicedAes, WorksInPlaceAndAtAnyAlignment) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> key(16);
  for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
  const KeyedContext context(key.data(), 128);
  for (int offset = 0; offset < 8; ++offset) {
    const Block in = RandomBlock(rng);
    const Block expected = Reference(in, 10, context.roundKeys());

    alignas(16) std::uint8_t separate[48] = {};
    std::memcpy(separate + offset, in.data(), 16);
    AesEncryptBlockSliced(separate + offset, separate + 24 + offset, 10, context.roundKeys());
    EXPECT_EQ(0, std::memcmp(separate + 24 + offset, expected.data(), 16)) << "offset " << offset;
    EXPECT_EQ(0, std::memcmp(separate + offset, in.data(), 16)) << "source changed, offset " << offset;

    alignas(16) std::uint8_t same[32] = {};
    std::memcpy(same + offset, in.data(), 16);
    AesEncryptBlockSliced(same + offset, same + offset, 10, context.roundKeys());
    EXPECT_EQ(0, std::memcmp(same + offset, expected.data(), 16)) << "in place, offset " << offset;
  }
}

// Runs of 1 to 3 passes and a bit: every lane of a pass, short last passes
// (padded inside the routine), equal blocks in different lanes, and the
// source either separate, shifted off alignment or the destination itself.
TEST(SlicedAes, ManyBlocksGiveTheModelBlockByBlock) {
  std::mt19937 rng(11);
  const int maxBlocks = 3 * kAesSlicedBlocksPerPass + 1;
  for (const int bits : {128, 192, 256}) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(bits / 8));
    for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
    const KeyedContext context(key.data(), bits);
    for (int blocks = 1; blocks <= maxBlocks; ++blocks) {
      SCOPED_TRACE(::testing::Message() << bits << "-bit key, " << blocks << " blocks");
      const std::size_t size = 16 * static_cast<std::size_t>(blocks);
      std::vector<std::uint8_t> plain(size);
      for (auto& byte : plain) byte = static_cast<std::uint8_t>(rng());
      if (blocks > 2) std::memcpy(plain.data() + 16, plain.data(), 16);  // equal blocks
      std::vector<std::uint8_t> expected(size);
      for (int b = 0; b < blocks; ++b) {
        AesEncryptBlockReference(plain.data() + 16 * b, expected.data() + 16 * b,
                                 context.rounds(), context.roundKeys());
      }

      std::vector<std::uint8_t> out(size + 3, 0xee);
      AesEncryptBlocksSliced(plain.data(), out.data(), static_cast<std::size_t>(blocks),
                             context.rounds(), context.roundKeys());
      EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), size)) << "separate";
      EXPECT_EQ(out[size], 0xee) << "wrote past the last block";

      std::vector<std::uint8_t> shifted(size + 3);
      std::memcpy(shifted.data() + 3, plain.data(), size);
      AesEncryptBlocksSliced(shifted.data() + 3, out.data() + 1, static_cast<std::size_t>(blocks),
                             context.rounds(), context.roundKeys());
      EXPECT_EQ(0, std::memcmp(out.data() + 1, expected.data(), size)) << "unaligned";

      std::vector<std::uint8_t> inPlace = plain;
      AesEncryptBlocksSliced(inPlace.data(), inPlace.data(), static_cast<std::size_t>(blocks),
                             context.rounds(), context.roundKeys());
      EXPECT_EQ(inPlace, expected) << "in place";
    }
  }
}

}  // namespace
}  // namespace machprint
