/*
 * Checks the byte layout of the machine record and the helpers that write into it. Several
 * expected offsets are plain numbers, so a changed layout constant fails here instead of moving
 * the expectation along with it. Text is stored between guard zones at lengths around the field's
 * 8192 bytes, and the clearing test starts from a nonzero fill so that untouched bytes can be told
 * from cleared ones.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/little_endian.h"
#include "record/machine_record.h"

namespace machprint {
namespace {

// The record sits between two guard zones so a write outside it shows.
struct GuardedRecord {
  std::uint8_t before[64];
  MachineRecord record;
  std::uint8_t after[64];
};

GuardedRecord MakeGuarded() {
  GuardedRecord g;
  // 0xEE is neither zero nor a lowercase letter, so a stray zero or text byte in the guards is
  // noticed.
  std::memset(g.before, 0xEE, sizeof g.before);
  std::memset(g.after, 0xEE, sizeof g.after);
  ZeroFillRecord(g.record);
  return g;
}

bool GuardsIntact(const GuardedRecord& g) {
  for (std::uint8_t b : g.before) {
    if (b != 0xEE) return false;
  }
  for (std::uint8_t b : g.after) {
    if (b != 0xEE) return false;
  }
  return true;
}

TEST(MachineRecord, ExampleHeaderBytes) {
  MachineRecord r;
  ZeroFillRecord(r);
  StoreLe32(r.at(kMemoryMibOffset), 8192);
  StoreLe32(r.at(kProcessorCountOffset), 4);
  const std::uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  std::memcpy(r.at(kAdapterTableOffset), mac, 6);
  // 8192 is 0x2000, which is 00 20 00 00 with the low byte first.
  EXPECT_EQ(0, std::memcmp(r.at(4), "\x00\x20\x00\x00", 4));
  EXPECT_EQ(0, std::memcmp(r.at(8), "\x04\x00\x00\x00", 4));
  EXPECT_EQ(0, std::memcmp(r.at(48), "\x00\x1A\x2B\x3C\x4D\x5E\x00\x00", 8));
}

struct TextCase {
  std::size_t length;
  std::size_t stored;
  // False once the text fills the field: no room is left for a zero, so the end has to come from
  // the returned length.
  bool terminator;  // a zero byte right after the stored text
};

class StoreTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StoreTextTest, CutsToTheFieldAndWritesNothingOutside) {
  const TextCase c = GetParam();
  GuardedRecord g = MakeGuarded();
  std::string text(c.length, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  const std::size_t s = StoreInventoryText(g.record, text);
  EXPECT_EQ(s, c.stored);
  EXPECT_EQ(DigestedLength(s), kHeaderSize + c.stored);
  EXPECT_EQ(0, std::memcmp(g.record.at(kTextFieldOffset), text.data(), c.stored));
  if (c.terminator) {
    EXPECT_EQ(g.record.bytes[kTextFieldOffset + c.stored], 0);
  }
  for (std::size_t i = 0; i < kHeaderSize; ++i) ASSERT_EQ(g.record.bytes[i], 0) << i;
  for (std::size_t i = kTextFieldOffset + c.stored; i < kRecordSize; ++i) ASSERT_EQ(g.record.bytes[i], 0) << i;
  EXPECT_TRUE(GuardsIntact(g));
}

INSTANTIATE_TEST_SUITE_P(Lengths, StoreTextTest,
                         ::testing::Values(TextCase{0, 0, true}, TextCase{1, 1, true}, TextCase{8191, 8191, true},
                                           TextCase{8192, 8192, false}, TextCase{10000, 8192, false}));

TEST(MachineRecord, VirtualMachineClearingLeavesExactlyBytes4To303Zero) {
  MachineRecord r;
  std::memset(r.bytes, 0x5A, kRecordSize);
  ClearVirtualMachineFacts(r);
  for (std::size_t i = 0; i < kRecordSize; ++i) {
    // Bytes 0 to 3 and 44 to 47 must survive. The second range is the adapter table, 32 slots of 8
    // bytes: 48 + 256 = 304.
    const bool cleared = (i >= 4 && i < 44) || (i >= 48 && i < 304);
    ASSERT_EQ(r.bytes[i], cleared ? 0 : 0x5A) << "byte " << i;
  }
}

TEST(MachineRecord, StatusCopyTakesThePairAsItStands) {
  MachineRecord r;
  ZeroFillRecord(r);
  const std::uint8_t status[2] = {1, 0x21};
  CopyStatus(r, status);
  EXPECT_EQ(r.bytes[0], 1);
  EXPECT_EQ(r.bytes[1], 0x21);
  EXPECT_EQ(r.bytes[2], 0);
}

}  // namespace
}  // namespace machprint
