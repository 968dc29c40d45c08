// The context record, its placement in the caller's buffer, and the argument
// checks of key setup and ECB encryption.
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_block.h"
#include "digest/aes_composite.h"
#include "digest/aes_context.h"
#include "digest/digest_test_support.h"

namespace machprint {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::KeyedBuffer;

// FIPS-197 Appendix C.1.
const char kFipsKey128[] = "000102030405060708090a0b0c0d0e0f";
const char kFipsPlaintext[] = "00112233445566778899aabbccddeeff";
const char kFipsCiphertext128[] = "69c4e0d86a7b0430d8cdb78070b4c55a";

// EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be used
// in a function that returns one.
std::int32_t ReportedSize() {
  std::int32_t size = 0;
  EXPECT_EQ(AesContextSize(&size), AesStatus::Ok);
  return size;
}

// The record needs a 16-byte boundary, and a buffer at any address reaches one after at most 15
// bytes, hence the slack. With 4-byte pointers the total is pinned: 567 - 15 leaves a record of
// 552 bytes. Wider pointers enlarge the record, so that number is checked only there.
TEST(AesContextTest, ReportedSizeIsRecordPlusAlignmentSlack) {
  EXPECT_EQ(ReportedSize(), static_cast<std::int32_t>(sizeof(AesContext) + 15));
  if (sizeof(void*) == 4) {
    EXPECT_EQ(ReportedSize(), 567);
  }
  EXPECT_EQ(AesContextSize(nullptr), AesStatus::NullArgument);
}

struct LayoutCase {
  const char* key;
  std::int32_t keyWords;
  std::int32_t rounds;
  const char* lastRoundKey;  // FIPS-197 Appendix A, w[4Nr..4Nr+3]
};

// GoogleTest finds this overload by argument-dependent lookup and prints the key size instead of a
// dump of the struct's bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << "Nk=" << c.keyWords; }

class AesLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(AesLayoutTest, KeyedRecordHoldsHeaderAndCompositeRoundKeys) {
  const LayoutCase& c = GetParam();
  KeyedBuffer buffer;
  // Filling the buffer with a nonzero byte first means the null and small-integer fields checked
  // below must have been written by key setup, not left over from zeroed memory.
  std::memset(buffer.data(), 0xa5, static_cast<std::size_t>(ReportedSize()));
  const Bytes key = FromHex(c.key);
  ASSERT_EQ(buffer.Key(key), AesStatus::Ok);

  const AesContext& ctx = buffer.context();
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&ctx);
  // Compared byte by byte as they lie in memory, so the expected order does not depend on how the
  // processor stores integers.
  EXPECT_EQ(Bytes(raw, raw + 4), (Bytes{0x4a, 0x49, 0x52, 0x20}));
  EXPECT_EQ(ctx.keyWords, c.keyWords);
  EXPECT_EQ(ctx.blockWords, 4);
  EXPECT_EQ(ctx.rounds, c.rounds);
  EXPECT_EQ(ctx.encryptBlock, &AesEncryptBlock);
  EXPECT_EQ(ctx.decryptBlock, &AesDecryptBlock);
  EXPECT_EQ(ctx.reserved[0], nullptr);
  EXPECT_EQ(ctx.reserved[1], nullptr);
  EXPECT_EQ(ctx.blockPath, static_cast<std::uint32_t>(AesProcessorPath()));
  EXPECT_EQ(ctx.ready, 1u);

  // Round key 0 is the key itself, the last round key is the published
  // expansion, both byte by byte in composite form; the equivalent inverse
  // schedule shares them (InvMixColumns touches only the rounds between).
  const auto* encryption = reinterpret_cast<const std::uint8_t*>(ctx.encryptionRoundKeys);
  const auto* decryption = reinterpret_cast<const std::uint8_t*>(ctx.decryptionRoundKeys);
  const Bytes last = FromHex(c.lastRoundKey);
  // Sixteen bytes are one round key whatever the key size, so for the longer keys only the first
  // 16 key bytes appear in round key 0. The last round key starts at byte 16 * rounds: 160 for 10
  // rounds, 224 for 14.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(encryption[i], MapToComposite(key[i])) << i;
    EXPECT_EQ(decryption[i], MapToComposite(key[i])) << i;
    EXPECT_EQ(encryption[16 * c.rounds + i], MapToComposite(last[i])) << i;
    EXPECT_EQ(decryption[16 * c.rounds + i], MapToComposite(last[i])) << i;
  }
}

// One row per key size. The rounds are the key words plus 6, which gives 10, 12 and 14.
INSTANTIATE_TEST_SUITE_P(
    KeySizes, AesLayoutTest,
    ::testing::Values(LayoutCase{"2b7e151628aed2a6abf7158809cf4f3c", 4, 10, "d014f9a8c9ee2589e13f0cc8b6630ca6"},
                      LayoutCase{"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 6, 12,
                                 "e98ba06f448c773c8ecc720401002202"},
                      LayoutCase{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 8, 14,
                                 "fe4890d1e6188d0b046df344706c631e"}));

// Pins the order of the argument checks as well as their results. With a key, a bad length is
// reported even if the buffer is null too. Without a key the length is not judged at all, so 100
// bits succeeds with a buffer and gives NullArgument without one.
TEST(AesSetKeyTest, StatusTable) {
  struct Case {
    const char* name;
    bool withKey;
    std::int32_t bits;
    bool withBuffer;
    AesStatus expected;
  };
  const Case cases[] = {
      {"128", true, 128, true, AesStatus::Ok},
      {"192", true, 192, true, AesStatus::Ok},
      {"256", true, 256, true, AesStatus::Ok},
      {"bits 100", true, 100, true, AesStatus::BadLength},
      {"bits 0", true, 0, true, AesStatus::BadLength},
      {"bits -128", true, -128, true, AesStatus::BadLength},
      {"bits 129", true, 129, true, AesStatus::BadLength},
      {"bits 512", true, 512, true, AesStatus::BadLength},
      {"length checked before buffer", true, 100, false, AesStatus::BadLength},
      {"null buffer", true, 128, false, AesStatus::NullArgument},
      {"null key, null buffer", false, 100, false, AesStatus::NullArgument},
      {"null key, bits 100", false, 100, true, AesStatus::Ok},
      {"null key, bits 0", false, 0, true, AesStatus::Ok},
      {"null key, bits 256", false, 256, true, AesStatus::Ok},
  };
  const std::uint8_t key[32] = {1, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(ReportedSize()), 0x5a);
    // The snapshot covers the whole reported size, so a call that fails after a partial write is
    // caught wherever it wrote.
    const std::vector<std::uint8_t> before = buffer;
    const AesStatus status = AesSetKey(c.withKey ? key : nullptr, c.bits, c.withBuffer ? buffer.data() : nullptr);
    EXPECT_EQ(status, c.expected);
    if (status != AesStatus::Ok) {
      EXPECT_EQ(buffer, before) << "failed call wrote to the buffer";
    }
  }
}

// Whatever length is passed, a null key gives 4 key words and 10 rounds. Even 192 and 256, valid
// with a real key, do not select a longer schedule here.
TEST(AesSetKeyTest, NullKeyIsTheZeroKeyAt128Bits) {
  // FIPS-197 zero key, zero block: AESAVS VarTxt128 count 0 input.
  for (const std::int32_t bits : {128, 192, 256, 100, -1, 0}) {
    SCOPED_TRACE(bits);
    KeyedBuffer buffer;
    ASSERT_EQ(AesSetKey(nullptr, bits, buffer.data()), AesStatus::Ok);
    EXPECT_EQ(buffer.context().keyWords, 4);
    EXPECT_EQ(buffer.context().rounds, 10);
    EXPECT_EQ(buffer.Encrypt(Bytes(16, 0)), FromHex("66e94bd4ef8a2c3b884cfa59ca342b2e"));
  }
}

// The 256-bit key goes first because its schedule is the longer: 4 * (14 + 1) = 60 words against 4
// * (10 + 1) = 44. Keying in the other order would overwrite everything and could not show
// leftovers.
TEST(AesSetKeyTest, RekeyingReplacesTheWholeSchedule) {
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(Bytes(32, 0xff)), AesStatus::Ok);
  ASSERT_EQ(buffer.Key(FromHex(kFipsKey128)), AesStatus::Ok);
  EXPECT_EQ(buffer.context().rounds, 10);
  EXPECT_EQ(buffer.Encrypt(FromHex(kFipsPlaintext)), FromHex(kFipsCiphertext128));
  // Nothing of the longer key survives past the 44 words of a 128-bit one.
  for (int w = 44; w < 64; ++w) {
    EXPECT_EQ(buffer.context().encryptionRoundKeys[w], 0u) << w;
    EXPECT_EQ(buffer.context().decryptionRoundKeys[w], 0u) << w;
  }
}

TEST(AesSetKeyTest, RecordSitsAtTheNextBoundaryForEveryOffset) {
  const auto size = static_cast<std::size_t>(ReportedSize());
  for (std::size_t offset = 0; offset < 16; ++offset) {
    SCOPED_TRACE(offset);
    // Guard bytes on both sides of a buffer of exactly the reported size.
    alignas(16) std::uint8_t storage[16 + 640 + 16];
    // The buffer starts at most 16 + 15 = 31 bytes in, so with a size of up to 640 it ends by byte
    // 671 of the 672. A larger record needs larger storage, and this assertion stops the test
    // before anything is written past the end.
    ASSERT_LE(size, 640u);
    std::memset(storage, 0xee, sizeof storage);
    std::uint8_t* buffer = storage + 16 + offset;
    ASSERT_EQ(AesSetKey(FromHex(kFipsKey128).data(), 128, buffer), AesStatus::Ok);

    // Storage is 16-byte aligned, so offset is also the buffer's misalignment. Offset 1 skips 15
    // bytes, offset 15 skips 1, and the outer modulo turns the 16 of offset 0 into 0.
    const std::size_t lead = (16 - offset) % 16;
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(AesContextAt(buffer)), buffer + lead);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(AesContextAt(buffer)) % 16, 0u);
    for (std::size_t i = 0; i < sizeof storage; ++i) {
      // Stricter than the guard bytes alone: the slack before and after the record, although
      // inside the caller's buffer, must keep its fill as well. At offset 1 the record starts at
      // 16 + 1 + 15 = 32.
      const bool inRecord = i >= 16 + offset + lead && i < 16 + offset + lead + sizeof(AesContext);
      if (!inRecord) {
        ASSERT_EQ(storage[i], 0xee) << "byte " << i << " outside the record changed";
      }
    }
    Bytes out(16);
    // Encryption gets the same unaligned pointer as key setup and has to arrive at the same
    // record; the known ciphertext shows that it did.
    ASSERT_EQ(AesEncryptEcb(FromHex(kFipsPlaintext).data(), out.data(), 16, buffer), AesStatus::Ok);
    EXPECT_EQ(out, FromHex(kFipsCiphertext128));
  }
}

// The last two kinds are keyed normally and then have one header field changed, so that field is
// the only thing wrong with the context.
enum class ContextKind { Null, NeverKeyed, Keyed, BlockSizeNot4, RoundCountOutOfRange };

struct EcbCase {
  const char* name;
  ContextKind context;
  bool nullSource;
  bool nullDestination;
  std::int32_t length;
  AesStatus expected;
};

void PrintTo(const EcbCase& c, std::ostream* os) { *os << c.name; }

class AesEcbStatusTest : public ::testing::TestWithParam<EcbCase> {};

// Rows with several bad arguments show which check comes first. A refused call must leave the
// destination at its fill value; for the successful row only the status is checked, as the output
// is covered by the tests below.
TEST_P(AesEcbStatusTest, FirstFailingCheckWinsAndNothingIsWritten) {
  const EcbCase& c = GetParam();
  KeyedBuffer buffer;
  if (c.context != ContextKind::NeverKeyed && c.context != ContextKind::Null) {
    ASSERT_EQ(buffer.Key(FromHex(kFipsKey128)), AesStatus::Ok);
  }
  // Changed after keying, since key setup writes these fields and would undo an earlier change.
  if (c.context == ContextKind::BlockSizeNot4) buffer.context().blockWords = 5;
  if (c.context == ContextKind::RoundCountOutOfRange) buffer.context().rounds = 1000;

  const Bytes source(64, 0x11);
  Bytes destination(64, 0x77);
  const AesStatus status =
      AesEncryptEcb(c.nullSource ? nullptr : source.data(), c.nullDestination ? nullptr : destination.data(), c.length,
                    c.context == ContextKind::Null ? nullptr : buffer.data());
  EXPECT_EQ(status, c.expected);
  if (c.expected != AesStatus::Ok) {
    EXPECT_EQ(destination, Bytes(64, 0x77));
  }
}

// Read together, the rows give the order: null context, unkeyed context, null source or
// destination, bad length or block size, partial block. A length of -1 is both negative and not a
// multiple of 16, and it reports BadLength, so the sign counts before the remainder. Likewise a
// wrong block size wins over a length of 15.
INSTANTIATE_TEST_SUITE_P(
    Order, AesEcbStatusTest,
    ::testing::Values(
        EcbCase{"Ok", ContextKind::Keyed, false, false, 64, AesStatus::Ok},
        EcbCase{"NullContextFirst", ContextKind::Null, true, true, 0, AesStatus::NullArgument},
        EcbCase{"NeverKeyed", ContextKind::NeverKeyed, false, false, 16, AesStatus::WrongContext},
        EcbCase{"ContextBeforeSource", ContextKind::NeverKeyed, true, true, 0, AesStatus::WrongContext},
        EcbCase{"NullSource", ContextKind::Keyed, true, false, 15, AesStatus::NullArgument},
        EcbCase{"NullDestination", ContextKind::Keyed, false, true, 0, AesStatus::NullArgument},
        EcbCase{"ZeroLength", ContextKind::Keyed, false, false, 0, AesStatus::BadLength},
        EcbCase{"NegativeLength", ContextKind::Keyed, false, false, -16, AesStatus::BadLength},
        EcbCase{"NegativeOddLength", ContextKind::Keyed, false, false, -1, AesStatus::BadLength},
        EcbCase{"Length15", ContextKind::Keyed, false, false, 15, AesStatus::PartialBlock},
        EcbCase{"Length17", ContextKind::Keyed, false, false, 17, AesStatus::PartialBlock},
        EcbCase{"BlockSizeBeforePartial", ContextKind::BlockSizeNot4, false, false, 15, AesStatus::BadLength},
        EcbCase{"RoundCountOutOfRange", ContextKind::RoundCountOutOfRange, false, false, 16, AesStatus::BadLength}),
    [](const ::testing::TestParamInfo<EcbCase>& info) { return std::string(info.param.name); });

// The factor 37 is odd, so no byte value repeats within 256 positions and swapped or shifted
// blocks cannot look alike. The sum is cut to a byte: with seed 3 the first byte is 303 + 7 = 310,
// stored as 54.
Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + seed * 101 + 7);
  return out;
}

// Equal plaintext blocks must each give the published ciphertext, so nothing is carried from one
// block to the next.
TEST(AesEcbTest, BlocksAreIndependent) {
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(FromHex(kFipsKey128)), AesStatus::Ok);
  Bytes repeated;
  for (int i = 0; i < 4; ++i) {
    const Bytes block = FromHex(kFipsPlaintext);
    repeated.insert(repeated.end(), block.begin(), block.end());
  }
  const Bytes out = buffer.Encrypt(repeated);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Bytes(out.begin() + 16 * i, out.begin() + 16 * (i + 1)), FromHex(kFipsCiphertext128));
  }
}

class AesEcbPathTest : public ::testing::TestWithParam<AesPath> {};

TEST_P(AesEcbPathTest, EveryAlignmentAndInPlaceGiveTheSameBlocks) {
  // A path the running processor lacks is skipped, not failed, because its instructions could not
  // be executed.
  MACHPRINT_SKIP_WITHOUT_AES_PATH(GetParam());
  KeyedBuffer buffer;
  ASSERT_EQ(buffer.Key(FromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"), GetParam()), AesStatus::Ok);
  const Bytes plaintext = Pattern(48, 3);
  // The expected blocks come from the reference encryption, so the path under test is not compared
  // with its own output.
  const Bytes expected = buffer.EncryptWithReference(plaintext);
  // Every pairing of source and destination offsets from 0 to 7 is tried. The arrays have 8 spare
  // bytes, so the furthest block run ends at 7 + 48 = 55 of 56.
  for (int sourceOffset = 0; sourceOffset < 8; ++sourceOffset) {
    for (int destinationOffset = 0; destinationOffset < 8; ++destinationOffset) {
      SCOPED_TRACE(::testing::Message() << sourceOffset << "/" << destinationOffset);
      alignas(16) std::uint8_t source[48 + 8];
      alignas(16) std::uint8_t destination[48 + 8];
      std::memcpy(source + sourceOffset, plaintext.data(), 48);
      ASSERT_EQ(AesEncryptEcb(source + sourceOffset, destination + destinationOffset, 48, buffer.data()),
                AesStatus::Ok);
      EXPECT_EQ(Bytes(destination + destinationOffset, destination + destinationOffset + 48), expected);
    }
    // Filled afresh for each offset, because encrypting in place destroys the plaintext. Source
    // and destination are the same address here, so a path that wrote a block before it had
    // finished reading it would give different bytes.
    alignas(16) std::uint8_t inPlace[48 + 8];
    std::memcpy(inPlace + sourceOffset, plaintext.data(), 48);
    ASSERT_EQ(AesEncryptEcb(inPlace + sourceOffset, inPlace + sourceOffset, 48, buffer.data()), AesStatus::Ok);
    EXPECT_EQ(Bytes(inPlace + sourceOffset, inPlace + sourceOffset + 48), expected)
        << "in place at offset " << sourceOffset;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, AesEcbPathTest, ::testing::ValuesIn(testing::kAesPaths),
                         [](const auto& info) { return testing::AesPathName(info.param); });

}  // namespace
}  // namespace machprint
