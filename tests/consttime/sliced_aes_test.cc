// The bit-sliced block routines (machine words, SSE2 registers) against the
// byte-wise model they replace: many random keys and blocks for every key
// size, arbitrary round keys, the FIPS-197 examples, runs of many blocks
// (whole passes and short last passes), and in-place and unaligned use.

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_block.h"
#include "digest/aes_block_sliced.h"
#include "digest/aes_context.h"

namespace machprint {
namespace {

using Block = std::array<std::uint8_t, 16>;

// Takes two digits at a time, so "69c4" gives 0x69 and 0xc4; a last digit without a partner is
// dropped.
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
  // Uses EXPECT_EQ because the ASSERT macros return from the function and can't be used in a
  // constructor. A failure here is therefore recorded, and the test goes on.
  KeyedContext(const std::uint8_t* key, int bits) {
    std::int32_t size = 0;
    EXPECT_EQ(AesContextSize(&size), AesStatus::Ok);
    buffer_.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(AesSetKey(key, bits, buffer_.data()), AesStatus::Ok);
  }
  std::int32_t rounds() const { return AesContextAt(buffer_.data())->rounds; }
  // The round keys as bytes, the form that both the sliced routines and the model take. The
  // pointer leads into buffer_, so the context must outlive its use.
  const std::uint8_t* roundKeys() const {
    return reinterpret_cast<const std::uint8_t*>(AesContextAt(buffer_.data())->encryptionRoundKeys);
  }

 private:
  std::vector<std::uint8_t> buffer_;
};

// The expected side of the comparisons: one block through the byte-wise model, with the same round
// count and round keys as the routine under test.
Block Reference(const Block& in, std::int32_t rounds, const std::uint8_t* keys) {
  Block out{};
  AesEncryptBlockReference(in.data(), out.data(), rounds, keys);
  return out;
}

using BlocksRoutine = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::int32_t, const std::uint8_t*);

// A routine under test. encrypt takes source, destination, number of blocks, rounds and round
// keys, in that order. available is a function rather than a flag, so the question is put to the
// processor when a test runs, not when the table below is set up.
struct SlicedRoutine {
  const char* name;
  BlocksRoutine encrypt;
  bool (*available)();
};

bool Always() { return true; }

// The word-sized routine has 32-bit words in the narrow build of these
// tests and the processor's word size otherwise.
const SlicedRoutine kRoutines[] = {
    {"Words", AesEncryptBlocksSliced, Always},
    {"Sse2", AesEncryptBlocksSlicedSse2, AesSlicedSse2Available},
};

std::string RoutineName(const SlicedRoutine& routine) { return routine.name; }
// GoogleTest finds this by argument-dependent lookup. Without it, a failing parameter would be
// shown as raw bytes, here mostly pointer values.
void PrintTo(const SlicedRoutine& routine, std::ostream* os) { *os << routine.name; }

// Has to be a macro used directly in the test body: GTEST_SKIP returns from the function it stands
// in, so inside a helper it would leave only the helper and the test would go on to call the
// routine.
#define MACHPRINT_NEEDS_ROUTINE(routine) \
  if (!(routine).available()) GTEST_SKIP() << (routine).name << " is not offered here"

// Passes a single block, so a routine that works on several at once runs a short pass here. Full
// passes are covered by ManyBlocksGiveTheModelBlockByBlock.
Block Sliced(const SlicedRoutine& routine, const Block& in, std::int32_t rounds, const std::uint8_t* keys) {
  Block out{};
  routine.encrypt(in.data(), out.data(), 1, rounds, keys);
  return out;
}

// Keeps the low byte of each 32-bit draw. The standard fixes the output of mt19937 for a given
// seed, so a failure comes back with the same blocks on the next run.
Block RandomBlock(std::mt19937& rng) {
  Block b;
  for (auto& byte : b) byte = static_cast<std::uint8_t>(rng());
  return b;
}

// A key length with the round count AES prescribes for it. The tests size their round keys from
// it: one 16-byte key per round and one more for the initial whitening.
struct KeySize {
  int bits;
  std::int32_t rounds;
};

void PrintTo(const KeySize& size, std::ostream* os) { *os << size.bits << "-bit key"; }

// Runs each of its tests for every pairing of routine and key size, 2 times 3 or six instances.
class SlicedAesBySize : public ::testing::TestWithParam<std::tuple<SlicedRoutine, KeySize>> {
 protected:
  const SlicedRoutine& routine() const { return std::get<0>(GetParam()); }
  KeySize size() const { return std::get<1>(GetParam()); }
};

TEST_P(SlicedAesBySize, MatchesModelForRandomKeysAndBlocks) {
  MACHPRINT_NEEDS_ROUTINE(routine());
  const KeySize size = this->size();
  // Seeded by key size alone, so both routines meet the same 64 keys with 64 blocks each, 4096
  // comparisons per instance.
  std::mt19937 rng(static_cast<std::uint32_t>(size.bits));
  for (int k = 0; k < 64; ++k) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(size.bits / 8));
    for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
    const KeyedContext context(key.data(), size.bits);
    // Checks the schedule's round count first, as size.rounds is what tells both sides how many
    // round keys to read.
    ASSERT_EQ(context.rounds(), size.rounds);
    for (int b = 0; b < 64; ++b) {
      const Block in = RandomBlock(rng);
      ASSERT_EQ(Sliced(routine(), in, size.rounds, context.roundKeys()),
                Reference(in, size.rounds, context.roundKeys()))
          << "key " << k << " block " << b;
    }
  }
}

// Round keys that no key schedule produces: the routine must not rely on any
// structure of the schedule.
TEST_P(SlicedAesBySize, MatchesModelForArbitraryRoundKeys) {
  MACHPRINT_NEEDS_ROUTINE(routine());
  const KeySize size = this->size();
  std::mt19937 rng(0x5eed0000u + static_cast<std::uint32_t>(size.rounds));
  // For 10 rounds this is 11 round keys or 176 bytes, for 14 rounds 240.
  std::vector<std::uint8_t> keys(16 * static_cast<std::size_t>(size.rounds + 1));
  for (int trial = 0; trial < 256; ++trial) {
    for (auto& byte : keys) byte = static_cast<std::uint8_t>(rng());
    const Block in = RandomBlock(rng);
    ASSERT_EQ(Sliced(routine(), in, size.rounds, keys.data()), Reference(in, size.rounds, keys.data()))
        << "trial " << trial;
  }
}

// Every byte value in every position of the first S-box layer, and the
// all-zero and all-one keys.
TEST_P(SlicedAesBySize, MatchesModelForEveryByteValue) {
  MACHPRINT_NEEDS_ROUTINE(routine());
  const KeySize size = this->size();
  // The first S-box layer sees the input XORed with the first round key. A constant fill only
  // permutes the 256 byte values, so each position still meets all of them under either fill.
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    const std::vector<std::uint8_t> keys(16 * static_cast<std::size_t>(size.rounds + 1), fill);
    for (int value = 0; value < 256; ++value) {
      Block in;
      // The cast wraps modulo 256, so position i runs through every value as value does. The step
      // of 17 keeps the 16 bytes of a block distinct: for value 0 they are 0x00, 0x11, 0x22 and so
      // on to 0xFF.
      for (int i = 0; i < 16; ++i) in[i] = static_cast<std::uint8_t>(value + 17 * i);
      ASSERT_EQ(Sliced(routine(), in, size.rounds, keys.data()), Reference(in, size.rounds, keys.data()))
          << "value " << value << " key fill " << int{fill};
    }
  }
}

// Names instances like "Words_Aes128". GoogleTest wants these names unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(KeySizes, SlicedAesBySize,
                         ::testing::Combine(::testing::ValuesIn(kRoutines),
                                            ::testing::Values(KeySize{128, 10}, KeySize{192, 12}, KeySize{256, 14})),
                         [](const auto& info) {
                           return RoutineName(std::get<0>(info.param)) + "_Aes" +
                                  std::to_string(std::get<1>(info.param).bits);
                         });

// Hex strings, decoded by FromHex. The length of key sets the key size: 32, 48 or 64 digits for
// 128, 192 or 256 bits.
struct KnownAnswer {
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};

// FIPS-197 Appendix C.1, C.2 and C.3.
constexpr KnownAnswer kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

class SlicedAesKnownAnswer : public ::testing::TestWithParam<std::tuple<SlicedRoutine, KnownAnswer>> {};

// Compares with published ciphertexts instead of the model, so a mistake shared by the model and a
// routine would still show.
TEST_P(SlicedAesKnownAnswer, GivesTheFips197Ciphertext) {
  const SlicedRoutine& routine = std::get<0>(GetParam());
  MACHPRINT_NEEDS_ROUTINE(routine);
  const KnownAnswer& answer = std::get<1>(GetParam());
  const std::vector<std::uint8_t> key = FromHex(answer.key);
  const std::vector<std::uint8_t> plain = FromHex(answer.plaintext);
  const std::vector<std::uint8_t> expected = FromHex(answer.ciphertext);
  const KeyedContext context(key.data(), static_cast<int>(key.size() * 8));
  std::vector<std::uint8_t> out(16);
  routine.encrypt(plain.data(), out.data(), 1, context.rounds(), context.roundKeys());
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Fips197, SlicedAesKnownAnswer,
                         ::testing::Combine(::testing::ValuesIn(kRoutines), ::testing::ValuesIn(kFips197)));

// Takes only the routine as its parameter; its tests choose the key sizes themselves.
class SlicedAes : public ::testing::TestWithParam<SlicedRoutine> {};

// Source and destination at every offset modulo 8, separate or the same
// buffer: the routine needs no alignment and reads the whole source first.
TEST_P(SlicedAes, WorksInPlaceAndAtAnyAlignment) {
  const SlicedRoutine& routine = GetParam();
  MACHPRINT_NEEDS_ROUTINE(routine);
  std::mt19937 rng(7);
  std::vector<std::uint8_t> key(16);
  for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
  const KeyedContext context(key.data(), 128);
  for (int offset = 0; offset < 8; ++offset) {
    const Block in = RandomBlock(rng);
    const Block expected = Reference(in, 10, context.roundKeys());

    // The alignment of the array makes offset the true misalignment. At offset 7 the source fills
    // bytes 7 to 22 and the result bytes 31 to 46, so the two never overlap and both fit in 48.
    alignas(16) std::uint8_t separate[48] = {};
    std::memcpy(separate + offset, in.data(), 16);
    routine.encrypt(separate + offset, separate + 24 + offset, 1, 10, context.roundKeys());
    EXPECT_EQ(0, std::memcmp(separate + 24 + offset, expected.data(), 16)) << "offset " << offset;
    EXPECT_EQ(0, std::memcmp(separate + offset, in.data(), 16)) << "source changed, offset " << offset;

    alignas(16) std::uint8_t same[32] = {};
    std::memcpy(same + offset, in.data(), 16);
    routine.encrypt(same + offset, same + offset, 1, 10, context.roundKeys());
    EXPECT_EQ(0, std::memcmp(same + offset, expected.data(), 16)) << "in place, offset " << offset;
  }
}

// Runs of 1 to 3 passes of the wider routine and a bit: every lane of a
// pass, short last passes (padded inside the routine), equal blocks in
// different lanes, and the source either separate, shifted off alignment or
// the destination itself.
TEST_P(SlicedAes, ManyBlocksGiveTheModelBlockByBlock) {
  const SlicedRoutine& routine = GetParam();
  MACHPRINT_NEEDS_ROUTINE(routine);
  std::mt19937 rng(11);
  // Gives 25 blocks, three passes of eight and one block over. Running every count from 1 up ends
  // the last pass at each possible length; 9 blocks, for example, are a full pass and a pass with
  // one.
  const int maxBlocks = 3 * 8 + 1;
  for (const int bits : {128, 192, 256}) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(bits / 8));
    for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
    const KeyedContext context(key.data(), bits);
    for (int blocks = 1; blocks <= maxBlocks; ++blocks) {
      SCOPED_TRACE(::testing::Message() << bits << "-bit key, " << blocks << " blocks");
      const std::size_t size = 16 * static_cast<std::size_t>(blocks);
      std::vector<std::uint8_t> plain(size);
      for (auto& byte : plain) byte = static_cast<std::uint8_t>(rng());
      // Blocks 0 and 1 become equal, so their ciphertexts must be equal too, although they take
      // different lanes.
      if (blocks > 2) std::memcpy(plain.data() + 16, plain.data(), 16);  // equal blocks
      std::vector<std::uint8_t> expected(size);
      for (int b = 0; b < blocks; ++b) {
        // The model gets one block per call, so the expected bytes can't depend on how blocks are
        // grouped.
        AesEncryptBlockReference(plain.data() + 16 * b, expected.data() + 16 * b, context.rounds(),
                                 context.roundKeys());
      }

      // The three spare bytes hold 0xee to show a write past the end, and leave room for the
      // shifted destination below.
      std::vector<std::uint8_t> out(size + 3, 0xee);
      routine.encrypt(plain.data(), out.data(), static_cast<std::size_t>(blocks), context.rounds(),
                      context.roundKeys());
      EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), size)) << "separate";
      EXPECT_EQ(out[size], 0xee) << "wrote past the last block";

      std::vector<std::uint8_t> shifted(size + 3);
      std::memcpy(shifted.data() + 3, plain.data(), size);
      // Source and destination are shifted by different amounts, 3 and 1, so they don't share an
      // alignment either.
      routine.encrypt(shifted.data() + 3, out.data() + 1, static_cast<std::size_t>(blocks), context.rounds(),
                      context.roundKeys());
      EXPECT_EQ(0, std::memcmp(out.data() + 1, expected.data(), size)) << "unaligned";

      // Works on a copy, since the routine overwrites its source here.
      std::vector<std::uint8_t> inPlace = plain;
      routine.encrypt(inPlace.data(), inPlace.data(), static_cast<std::size_t>(blocks), context.rounds(),
                      context.roundKeys());
      EXPECT_EQ(inPlace, expected) << "in place";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routines, SlicedAes, ::testing::ValuesIn(kRoutines),
                         [](const auto& info) { return RoutineName(info.param); });

}  // namespace
}  // namespace machprint
