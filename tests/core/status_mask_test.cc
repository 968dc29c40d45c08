/*
 * Checks the masking of a two-byte status pair with bytes picked from a 16-byte identifier by six
 * positions. Hand-worked rows pin the arithmetic for one fixed set of positions, then the build's
 * own positions are checked and used to mask in the library and unmask through the public header,
 * called from C++ and from C. The remaining tests cover refusals: a wrong identifier, a position
 * past the end, and null pointers. Each test builds its own identifier and pair, so the tests can
 * run in any order.
 */
#include "core/status_mask.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/unmask_from_c.h"
#include "machprint/machprint.h"

namespace machprint {
namespace {

using Id = std::array<std::uint8_t, 16>;

constexpr MaskPositions kDefaultPositions = {3, 11, 7, 14, 0, 9};

// Byte i holds start + i, so an expected mask can be read off the positions: Counting(0x20) has
// 0x2B at position 11.
Id Counting(std::uint8_t start) {
  Id id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(start + i);
  return id;
}

// Worked by hand with a=3, b=11, c=7, d=14, e=0, f=9.
struct KnownRow {
  const char* name;
  Id id;
  std::array<std::uint8_t, 2> before;
  std::array<std::uint8_t, 2> after;
};

class MaskKnownValues : public ::testing::TestWithParam<KnownRow> {};

TEST_P(MaskKnownValues, ForTheDefaultPositions) {
  const KnownRow& row = GetParam();
  std::array<std::uint8_t, 2> status = row.before;
  EXPECT_TRUE(MaskStatusPairWith(status.data(), row.id.data(), kDefaultPositions));
  EXPECT_EQ(status, row.after);
  // Involution: masking again gives the pair back.
  EXPECT_TRUE(MaskStatusPairWith(status.data(), row.id.data(), kDefaultPositions));
  EXPECT_EQ(status, row.before);
}

// Positions 3, 11 and 7 stay zero, so mask0 is 0 and the first status byte passes through
// unchanged. Only mask1 is at work, with a difference that goes below zero.
Id Sparse() {
  Id id{};
  id[0] = 0x10;
  id[9] = 0x01;
  id[14] = 0x05;
  return id;
}

INSTANTIATE_TEST_SUITE_P(
    Status, MaskKnownValues,
    ::testing::Values(
        // mask0 = (3 + 11) ^ 7 = 0x09; mask1 = (14 - 0) ^ 9 = 0x07.
        KnownRow{"Counting", Counting(0), {1, 0}, {0x08, 0x07}},
        // mask0 = (0xF3 + 0xFB = 0x1EE -> 0xEE) ^ 0xF7 = 0x19; mask1 = (0xFE - 0xF0) ^ 0xF9 = 0xF7.
        KnownRow{"SumWraps", Counting(0xF0), {1, 5}, {0x18, 0xF2}},
        // mask0 = 0; mask1 = (0x05 - 0x10 = -11 -> 0xF5) ^ 0x01 = 0xF4.
        KnownRow{"DifferenceWraps", Sparse(), {1, 0x0A}, {0x01, 0xFE}}, KnownRow{"ZeroId", Id{}, {1, 0x42}, {1, 0x42}}),
    [](const ::testing::TestParamInfo<KnownRow>& info) { return std::string(info.param.name); });

TEST(Mask, BuildPositionsAreTheConfiguredOnes) {
  constexpr std::uint8_t configured[6] = MACHPRINT_MASK_POSITIONS_INIT;
  const MaskPositions actual = BuildMaskPositions();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(actual[i], configured[i]);
    EXPECT_LE(actual[i], 15);
    // Starting at i + 1 compares each pair once and never a position with itself.
    for (int j = i + 1; j < 6; ++j) EXPECT_NE(actual[i], actual[j]);
  }
}

// Masking with the build's positions and unmasking with the public helpers
// (from C++ and from C) agree, for many identifiers and every indicator.
TEST(Mask, PublicHelpersUnmaskWhatTheLibraryMasked) {
  const MaskPositions positions = BuildMaskPositions();
  std::uint32_t seed = 0x12345678;
  for (int round = 0; round < 512; ++round) {
    Id id;
    for (auto& b : id) {
      // The fixed seed makes every run use the same identifiers. The 32-bit product wraps by
      // design, and the top byte is taken because the low bits of such a generator repeat after
      // short periods.
      seed = seed * 1664525U + 1013904223U;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    // The cast wraps at 256, so 512 rounds give each indicator value twice, with different
    // generator states.
    const auto indicator = static_cast<std::uint8_t>(round);
    std::uint8_t status[2] = {1, indicator};
    MaskStatusPair(status, id.data());

    unsigned char fromHeader = 0, fromC = 0, fromCAt = 0;
    ASSERT_EQ(machprint_unmask_status(id.data(), status, &fromHeader), 1);
    ASSERT_EQ(MachprintUnmaskFromC(id.data(), status, &fromC), 1);
    ASSERT_EQ(MachprintUnmaskAtFromC(id.data(), status, positions.data(), &fromCAt), 1);
    EXPECT_EQ(fromHeader, indicator);
    EXPECT_EQ(fromC, indicator);
    EXPECT_EQ(fromCAt, indicator);
  }
}

TEST(Mask, UnmaskRejectsAPairOfAnotherIdentifierAndBadArguments) {
  const Id id = Counting(0x40);
  std::uint8_t status[2] = {1, 3};
  MaskStatusPair(status, id.data());

  Id other = id;
  // Position c is only XORed into mask0, so flipping its lowest bit flips the lowest bit of mask0.
  // The first byte then unmasks to 0 instead of 1, which is how the mismatch shows.
  other[BuildMaskPositions()[2]] ^= 0x01;  // changes mask0 (position c)
  unsigned char indicator = 0x77;
  EXPECT_EQ(machprint_unmask_status(other.data(), status, &indicator), 0);
  EXPECT_EQ(indicator, 0x77) << "left unchanged on mismatch";

  // 16 is the first index past a 16-byte identifier; the other five positions are valid, so it
  // alone causes the refusal.
  const unsigned char outOfRange[6] = {3, 11, 7, 14, 0, 16};
  EXPECT_EQ(machprint_unmask_status_at(id.data(), status, outOfRange, &indicator), 0);
  EXPECT_EQ(machprint_unmask_status(nullptr, status, &indicator), 0);
  EXPECT_EQ(machprint_unmask_status(id.data(), nullptr, &indicator), 0);
  EXPECT_EQ(machprint_unmask_status_at(id.data(), status, nullptr, &indicator), 0);
  EXPECT_EQ(machprint_unmask_status(id.data(), status, nullptr), 1) << "the indicator is optional";
}

// One rule for every caller: a position outside the identifier is refused,
// never reduced to one inside it.
TEST(Mask, PositionsAbove15AreRefusedAndTheLibraryAndHeaderAgree) {
  const Id id = Counting(0x20);
  for (int outside = 0; outside < 6; ++outside) {
    SCOPED_TRACE(outside);
    // A fresh copy each round keeps exactly one position out of range, so a check that skipped one
    // of the six would be caught.
    MaskPositions positions = kDefaultPositions;
    positions[static_cast<std::size_t>(outside)] = 16;
    std::array<std::uint8_t, 2> status = {1, 4};
    EXPECT_FALSE(MaskStatusPairWith(status.data(), id.data(), positions));
    EXPECT_EQ(status, (std::array<std::uint8_t, 2>{1, 4})) << "left unchanged";
    EXPECT_EQ(machprint_mask_status_at(id.data(), status.data(), positions.data()), 0);
    EXPECT_EQ(status, (std::array<std::uint8_t, 2>{1, 4}));
  }
  std::array<std::uint8_t, 2> fromLibrary = {1, 4};
  std::array<std::uint8_t, 2> fromHeader = {1, 4};
  ASSERT_TRUE(MaskStatusPairWith(fromLibrary.data(), id.data(), kDefaultPositions));
  ASSERT_EQ(machprint_mask_status_at(id.data(), fromHeader.data(), kDefaultPositions.data()), 1);
  EXPECT_EQ(fromLibrary, fromHeader);
  EXPECT_EQ(machprint_mask_status_at(nullptr, fromHeader.data(), kDefaultPositions.data()), 0);
  EXPECT_EQ(machprint_mask_status_at(id.data(), nullptr, kDefaultPositions.data()), 0);
  EXPECT_EQ(machprint_mask_status_at(id.data(), fromHeader.data(), nullptr), 0);
}

// The size of bool must match on both sides, since GetHwid returns one across the language
// boundary. The equal addresses show that C and C++ refer to the same function.
TEST(PublicHeader, ResultIsOneByteInCAndCpp) {
  EXPECT_EQ(MachprintBoolSizeFromC(), 1U);
  EXPECT_EQ(sizeof(bool), 1U);
  EXPECT_EQ(MachprintGetHwidFromC(), &GetHwid);
}

}  // namespace
}  // namespace machprint
