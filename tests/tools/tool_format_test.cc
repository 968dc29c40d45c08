// The tool's pure parts: hex parsing, unmasking, JSON and the record breakdown.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/little_endian.h"
#include "machprint/machprint.h"
#include "record/machine_record.h"
#include "testlib/composed_text.h"
#include "tools/cli_format.h"
#include "tools/snapshots.h"

namespace machprint::tool {
namespace {

// One row of the parse table. A row with an error other than kNone leaves expected empty, because
// the test then compares the output with its own prefill instead.
struct HexCase {
  const char* text;
  // Size of the output buffer, not of the text. The parser takes the wanted length from it, so 2
  // here asks for exactly four digits.
  std::size_t bytes;
  HexError error;
  std::vector<std::uint8_t> expected;  // when error is kNone
};

class HexParseTest : public ::testing::TestWithParam<HexCase> {};

// Runs once per table row and checks two promises together: the exact error code, and what the
// buffer holds afterwards.
TEST_P(HexParseTest, ParsesExactlyOrLeavesOutputUntouched) {
  const HexCase& c = GetParam();
  // The 0xAA prefill shows up partial writes. For "00:f" the first pair is a valid 00, so a parser
  // that stored bytes as it went would leave 00 AA behind and fail the comparison below.
  std::vector<std::uint8_t> out(c.bytes, 0xAA);
  EXPECT_EQ(ParseHexBytes(c.text, out), c.error) << c.text;
  if (c.error == HexError::kNone) {
    EXPECT_EQ(out, c.expected);
  } else {
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.bytes, 0xAA)) << "a failed parse wrote bytes";
    // Just the presence of a message is checked, so its wording can change without touching this
    // table. Every error code used in the table needs one.
    EXPECT_FALSE(DescribeHexError(c.error, "the identifier", c.bytes).empty());
  }
}

// The kBadDigit rows all have the right length of four characters, so the digit is their one
// defect. They cover what number-reading library calls tend to accept: a 0x prefix, a sign,
// leading space. The last row is two bytes of UTF-8 plus "00"; its literal is split because a hex
// escape takes in every hex digit after it, and \xa400 would be a single escape too large for a
// char.
INSTANTIATE_TEST_SUITE_P(
    Table, HexParseTest,
    ::testing::Values(
        HexCase{"0001abcdefABCDEF10207f80fe11ff99",
                16,
                HexError::kNone,
                {0x00, 0x01, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x7f, 0x80, 0xfe, 0x11, 0xff, 0x99}},
        HexCase{"00ff", 2, HexError::kNone, {0x00, 0xff}}, HexCase{"A5c3", 2, HexError::kNone, {0xa5, 0xc3}},
        HexCase{"", 2, HexError::kEmpty, {}}, HexCase{"00f", 2, HexError::kWrongLength, {}},
        HexCase{"00ff0", 2, HexError::kWrongLength, {}}, HexCase{"00ff00", 2, HexError::kWrongLength, {}},
        HexCase{"0001abcdefABCDEF10207f80fe11ff9", 16, HexError::kWrongLength, {}},
        HexCase{"0001abcdefABCDEF10207f80fe11ff9900", 16, HexError::kWrongLength, {}},
        HexCase{"0g0f", 2, HexError::kBadDigit, {}}, HexCase{"0x0f", 2, HexError::kBadDigit, {}},
        HexCase{" 00f", 2, HexError::kBadDigit, {}}, HexCase{"00f\n", 2, HexError::kBadDigit, {}},
        HexCase{"-1ff", 2, HexError::kBadDigit, {}}, HexCase{"00:f", 2, HexError::kBadDigit, {}},
        HexCase{"\xc3\xa4"
                "00",
                2,
                HexError::kBadDigit,
                {}}));

TEST(HexFormatTest, LowercaseTwoDigitsPerByte) {
  // 0x00 and 0x0f need their leading zero kept, or the text would come out shorter than two digits
  // per byte. 0xa0, 0xff and 0x5e show that letters are lowercase in either half of a byte.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5e};
  EXPECT_EQ(ToHex(bytes), "000fa0ff5e");
  EXPECT_EQ(ToHex(std::span<const std::uint8_t>()), "");
}

TEST(HexFormatTest, RoundTripsThroughTheParser) {
  // A fixed seed gives the same identifiers on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    std::uint8_t id[16];
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    std::uint8_t back[16];
    // This must be an ASSERT: a failed parse leaves back unwritten, and the memcmp below would
    // then read uninitialised bytes.
    ASSERT_EQ(ParseHexBytes(ToHex(id), back), HexError::kNone);
    EXPECT_EQ(0, std::memcmp(id, back, 16));
  }
}

// Worked by hand with positions a..f = 3, 11, 7, 14, 0, 9.
TEST(UnmaskTest, KnownValues) {
  // Bytes outside the six positions stay zero, so an implementation that reads a wrong position
  // gets 0 there and misses the expected mask.
  std::uint8_t id[16] = {};
  id[3] = 0xF0;
  id[11] = 0x20;  // (0xF0 + 0x20) mod 256 = 0x10
  id[7] = 0x05;   // mask0 = 0x10 ^ 0x05 = 0x15
  id[14] = 0x01;
  id[0] = 0x03;  // (0x01 - 0x03) mod 256 = 0xFE
  id[9] = 0x0F;  // mask1 = 0xFE ^ 0x0F = 0xF1
  // The order carries meaning: the first two are added, the third is XORed onto that sum, the
  // fifth is subtracted from the fourth, and the sixth is XORed onto that difference. Swapping 14
  // and 0 would give 0x03 - 0x01 = 0x02 instead of 0xFE.
  const MaskPositions positions = {3, 11, 7, 14, 0, 9};
  // The masked bytes are 0x14 and 0xF1. XOR with the masks 0x15 and 0xF1 gives back 0x01 and 0x00.
  const std::uint8_t masked[2] = {0x01 ^ 0x15, 0x00 ^ 0xF1};
  EXPECT_EQ(UnmaskStatusPair(id, masked, positions), (std::array<std::uint8_t, 2>{0x01, 0x00}));
  // Same identifier and so the same masks; the second byte is now 0x07 ^ 0xF1 = 0xF6 and must
  // unmask to 7.
  const std::uint8_t maskedVm[2] = {0x01 ^ 0x15, 0x07 ^ 0xF1};
  EXPECT_EQ(UnmaskStatusPair(id, maskedVm, positions), (std::array<std::uint8_t, 2>{0x01, 0x07}));
}

// Servers use the public header's helper; the tool must agree with it on
// every identifier and pair, for this build's positions.
TEST(UnmaskTest, AgreesWithThePublicHelper) {
  std::mt19937 rng(11);
  // The public helper takes no positions, so the comparison has to use the ones built in; any
  // other set would make the two disagree.
  const MaskPositions positions = BuildMaskPositions();
  for (int round = 0; round < 2000; ++round) {
    std::uint8_t id[16];
    std::uint8_t pair[2];
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    for (auto& b : pair) b = static_cast<std::uint8_t>(rng());
    // value() throws if the positions were refused, which ends the test rather than comparing an
    // empty result.
    const auto mine = UnmaskStatusPair(id, pair, positions).value();
    unsigned char indicator = 0xEE;
    const int belongs = machprint_unmask_status(id, pair, &indicator);
    // The helper reports belonging exactly when the first unmasked byte is 1. With random pairs
    // that happens in about one round of 256, so 2000 rounds reach the indicator check below
    // roughly eight times.
    ASSERT_EQ(belongs == 1, mine[0] == 1);
    if (belongs) {
      // The indicator is compared just for a pair that belongs; for the rest this test says
      // nothing about what the helper leaves in it.
      EXPECT_EQ(indicator, mine[1]);
    }
    // Masking is its own inverse.
    const std::uint8_t once[2] = {mine[0], mine[1]};
    // Both masks depend on the identifier alone, not on the pair, so a second pass with the same
    // identifier applies the same XOR and restores the input.
    EXPECT_EQ(UnmaskStatusPair(id, once, positions), (std::array<std::uint8_t, 2>{pair[0], pair[1]}));
  }
}

TEST(UnmaskTest, PositionsOutsideTheIdentifierAreRefused) {
  const std::uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::uint8_t pair[2] = {0x01, 0x07};
  // An identifier has bytes 0 to 15, so 16 is the first position past the end. It stands last here
  // and 255 stands first in the next call, so checking one end of the list is not enough.
  EXPECT_EQ(UnmaskStatusPair(id, pair, {3, 11, 7, 14, 0, 16}), std::nullopt);
  EXPECT_EQ(UnmaskStatusPair(id, pair, {255, 11, 7, 14, 0, 9}), std::nullopt);
}

// Distinctness keeps each mask dependent on all its inputs. If the fourth and fifth positions were
// equal, their difference would be 0 for every identifier and the second mask would shrink to the
// sixth byte. The inner loop starts at i + 1, so each of the 15 pairs is compared once.
TEST(UnmaskTest, BuildPositionsAreSixDistinctBytePositions) {
  const MaskPositions positions = BuildMaskPositions();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_LT(positions[i], 16);
    for (std::size_t j = i + 1; j < positions.size(); ++j) EXPECT_NE(positions[i], positions[j]);
  }
}

TEST(JsonTest, KeysInOrderAndValuesTyped) {
  std::uint8_t id[16];
  // Gives byte i the value 0x11 * i, so byte 10 is 0xaa and byte 15 is 0xff. Each hex digit then
  // appears as a pair in the expected text, and a swapped or dropped byte is easy to spot.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0x10 * i + i);
  // The status is printed as passed in, still masked. The indicator is a separate argument, and
  // virtual_machine follows from it: false for 0, true for 200.
  const std::uint8_t status[2] = {0x0a, 0xF3};
  const std::string text = RenderJson(id, status, 0);
  // Compared as text because the key order is part of the check; nlohmann::json sorts object keys
  // when it parses, so the parsed form below cannot show it.
  EXPECT_EQ(text,
            "{\"id\":\"00112233445566778899aabbccddeeff\",\"status\":\"0af3\",\"indicator\":0,"
            "\"virtual_machine\":false}");
  const auto parsed = nlohmann::json::parse(RenderJson(id, status, 200));
  EXPECT_EQ(parsed["indicator"], 200);
  EXPECT_EQ(parsed["virtual_machine"], true);
  EXPECT_EQ(parsed["status"], "0af3");
}

// Both members are std::string rather than char pointers because one row contains a NUL byte, at
// which a C string would end.
struct EscapeCase {
  std::string in;
  std::string out;
};
class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(EscapeTest, EveryByteVisible) { EXPECT_EQ(EscapeText(GetParam().in), GetParam().out); }
// Backslash and quote are escaped along with the control bytes, so a literal backslash in the
// input cannot be mistaken for the start of an escape. Bytes from 0x7f up are written one by one:
// the two bytes of a UTF-8 letter become two \x escapes. The NUL row passes its length of 3, since
// the constructor would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(Table, EscapeTest,
                         ::testing::Values(EscapeCase{"plain @MO text", "plain @MO text"},
                                           EscapeCase{"a\nb\r\tc", "a\\nb\\r\\tc"},
                                           EscapeCase{"back\\slash \"q\"", "back\\\\slash \\\"q\\\""},
                                           EscapeCase{std::string("z\0z", 3), "z\\x00z"},
                                           EscapeCase{"\x1b[31m", "\\x1b[31m"}, EscapeCase{"\x7f", "\\x7f"},
                                           EscapeCase{"M\xc3\xbcller", "M\\xc3\\xbcller"}));

class DescribeRecordTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts from an all-zero record
  // and sets just the fields it is about.
  void SetUp() override { ZeroFillRecord(record_); }
  MachineRecord record_;
};

TEST_F(DescribeRecordTest, DecodesEveryHeaderField) {
  record_.bytes[0] = 1;
  StoreLe32(record_.at(kMemoryMibOffset), 8192);
  StoreLe32(record_.at(kProcessorCountOffset), 4);
  // Vendor "ABCDEFGHIJKL": EBX "ABCD", EDX "EFGH", ECX "IJKL"; stored EAX EBX ECX EDX.
  StoreLe32(record_.at(kCpuidLeaf0Offset), 0x16);
  std::memcpy(record_.at(kCpuidLeaf0Offset + 4), "ABCD", 4);
  std::memcpy(record_.at(kCpuidLeaf0Offset + 8), "IJKL", 4);
  std::memcpy(record_.at(kCpuidLeaf0Offset + 12), "EFGH", 4);
  // Family is bits 8 to 11, here 6. For that family the model joins the extended model 9 (bits 16
  // to 19) with the low digit E, giving 0x9E = 158. The stepping is the last digit, A = 10.
  StoreLe32(record_.at(kCpuidLeaf1Offset), 0x000906EA);  // family 6 model 158 stepping 10
  const std::uint8_t mac1[] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x01};
  // This address starts with 00, so a slot cannot be judged empty by its first byte; both slots
  // must count as used.
  const std::uint8_t mac2[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::memcpy(record_.at(kAdapterTableOffset), mac1, 6);
  // Slots are 8 bytes apart although an address takes 6. The remaining two bytes stay zero, as the
  // layout requires.
  std::memcpy(record_.at(kAdapterTableOffset + 8), mac2, 6);
  std::memcpy(record_.at(kComputerNameOffset), "build-host", 10);
  std::memcpy(record_.at(kMachineSidOffset), "S-1-5-21-1-2-3", 14);
  // The three lines are 9, 5 and 10 bytes long, 24 in all, which is where the lengths 24 and 408 =
  // 384 + 24 below come from. The \x01 byte checks that inventory text is escaped when shown.
  const std::size_t stored = StoreInventoryText(record_, "@BIO@NAx\n@DIS\n@MOdisk \x01\n");

  const SecureString text = DescribeRecord(record_, DigestedLength(stored));
  for (const char* expected :
       {"digested length 408 = header 384 + stored text 24", "no virtual machine indicated", "8192 MiB",
        "processors       4", "vendor \"ABCDEFGHIJKL\"", "family 6 model 158 stepping 10", "2 of 32 slots used",
        "slot  0  10-00-00-00-00-01", "slot  1  00-1a-2b-3c-4d-5e", "\"build-host\"", "\"S-1-5-21-1-2-3\"",
        "24 of 8192 bytes stored", "\"@BIO@NAx\\n\"\n", "\"@DIS\\n\"\n", "\"@MOdisk \\x01\\n\"\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
  }
  // A well-formed record must raise no notices. This is the counterpart of the test that breaks
  // the layout, where these same words are expected.
  EXPECT_EQ(text.find("should be zero"), std::string::npos) << text;
  EXPECT_EQ(text.find("malformed"), std::string::npos) << text;
}

TEST_F(DescribeRecordTest, VirtualMachineRecordShowsClearedFields) {
  record_.bytes[0] = 1;
  // 0x42 is 66 in decimal, the form the text uses. A nonzero indicator without a known name falls
  // back to "an unknown hypervisor".
  record_.bytes[1] = 0x42;
  // A length equal to the header size means no stored text, hence "0 of 8192 bytes stored".
  const SecureString text = DescribeRecord(record_, kHeaderSize);
  EXPECT_NE(text.find("virtual machine indicated (indicator 66: an unknown hypervisor)"), std::string::npos) << text;
  EXPECT_NE(text.find("0 of 32 slots used"), std::string::npos) << text;
  EXPECT_NE(text.find("0 of 8192 bytes stored"), std::string::npos) << text;
  EXPECT_NE(text.find("computer name    \"\" (empty)"), std::string::npos) << text;
}

// Breakage a reader of `inspect` must see rather than have hidden.
// On ARM64 bytes 12 to 43 hold MIDR_EL1 values and REVIDR_EL1, not CPUID.
TEST_F(DescribeRecordTest, Arm64RecordNamesMidrAndRevidr) {
  record_.bytes[0] = 1;
  // The implementer is the top byte, 41. The variant is the next digit, 0, printed after r; the
  // part is bits 4 to 15, d03; the revision is the last digit, 4, printed after p.
  StoreLe32(record_.at(kCpuidLeaf0Offset), 0x410fd034);      // Cortex-A53 r0p4
  StoreLe32(record_.at(kCpuidLeaf0Offset + 4), 0x410fd082);  // Cortex-A72 r0p2
  StoreLe32(record_.at(kCpuidLeaf1Offset), 0x00000001);
  SecureString text = DescribeRecord(record_, kHeaderSize, ProcessorFields::Arm64);
  for (const char* expected : {"[ 12] MIDR_EL1         410fd034 (implementer 41 part d03 r0p4), 410fd082 (implementer "
                               "41 part d08 r0p2)\n",
                               "[ 28] REVIDR_EL1       00000001\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("cpuid"), std::string::npos) << text;
  // Offset 28 + 5 is byte 33. REVIDR_EL1 takes bytes 28 to 31, so this byte falls in the range
  // that must stay zero, and the value itself is still shown.
  record_.bytes[kCpuidLeaf1Offset + 5] = 1;
  text = DescribeRecord(record_, kHeaderSize, ProcessorFields::Arm64);
  EXPECT_NE(text.find("REVIDR_EL1       00000001  (bytes 32 to 43 should be zero)"), std::string::npos) << text;
  // Clearing the record removes the stray byte as well, so the next call sees no MIDR_EL1 value at
  // all and prints "(zero)".
  ZeroFillRecord(record_);
  EXPECT_NE(DescribeRecord(record_, kHeaderSize, ProcessorFields::Arm64).find("MIDR_EL1         (zero)\n"),
            std::string::npos);
  // Without the third argument the same bytes are described as CPUID leaves, so a caller with an
  // ARM64 record has to pass ProcessorFields::Arm64.
  EXPECT_NE(DescribeRecord(record_, kHeaderSize).find("cpuid leaf 0"), std::string::npos);
}

// The indicator names its hypervisor.
TEST_F(DescribeRecordTest, IndicatorNamesTheHypervisor) {
  // Each expected text includes the opening bracket and the colon after the number, so the entry
  // for 1 cannot be satisfied by the text for 10.
  const std::pair<std::uint8_t, const char*> cases[] = {{0x01, "(indicator 1: an unknown hypervisor)"},
                                                        {0x02, "(indicator 2: KVM)"},
                                                        {0x04, "(indicator 4: Hyper-V)"},
                                                        {0x09, "(indicator 9: bhyve)"},
                                                        {0x0A, "(indicator 10: ACRN)"}};
  for (const auto& [code, expected] : cases) {
    // Only this byte differs between rounds, so the record needs no clearing in between.
    record_.bytes[1] = code;
    const SecureString text = DescribeRecord(record_, kHeaderSize);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

// Puts several unrelated defects into one record: each must get its own notice, and none may stop
// the description before the later fields are reached.
TEST_F(DescribeRecordTest, FlagsBytesThatBreakTheLayout) {
  record_.bytes[0] = 2;
  // The reserved bytes are 44 to 47, so byte 45 appears second in "00 09 00 00".
  record_.bytes[45] = 9;                                  // reserved
  // Lands in bytes 36 to 39. The notice counts words from one, so its words 2 to 4 are bytes 32 to
  // 43 and include this one.
  record_.bytes[kCpuidLeaf1Offset + 8] = 1;               // leaf 1 word 2
  // One stray byte must cause two notices: slot 3 counts as used although slots 0 to 2 are empty,
  // and its bytes 6 and 7 are not both zero.
  record_.bytes[kAdapterTableOffset + 3 * 8 + 6] = 1;     // slot 3 byte 6, after empty slots
  std::memset(record_.at(kComputerNameOffset), 'x', 16);  // no terminator
  record_.bytes[kTextFieldOffset + 100] = 'y';            // beyond the stored text
  // Declares 10 bytes of text, so the 'y' at text offset 100 lies beyond the end and must be
  // reported.
  const SecureString text = DescribeRecord(record_, kHeaderSize + 10);
  for (const char* expected :
       {"byte 0 should be 1", "reserved         00 09 00 00  (should be zero)", "(words 2 to 4 should be zero)",
        "slot  3", "after an empty slot", "bytes 6 and 7 should be zero", "no terminator",
        "bytes after the stored text are not zero"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\n" << text;
  }
}

TEST_F(DescribeRecordTest, FullTextFieldAndImpossibleLengths) {
  // Longer than the 8192-byte field, so the store has to cut it. The largest possible digested
  // length follows: 384 + 8192 = 8576.
  const std::string big(10000, 'a');
  const std::size_t stored = StoreInventoryText(record_, big);
  SecureString text = DescribeRecord(record_, DigestedLength(stored));
  EXPECT_NE(text.find("digested length 8576 = header 384 + stored text 8192"), std::string::npos);
  EXPECT_NE(text.find(std::string(8192, 'a')), std::string::npos);
  // Together with the line above this fixes the run at exactly 8192 letters: nothing stored is
  // lost and nothing past the field is printed.
  EXPECT_EQ(text.find(std::string(8193, 'a')), std::string::npos);

  // 100 is shorter than the 384-byte header and 9000 is longer than the maximum of 8576. Both must
  // be answered with a message, not used as a range to read.
  EXPECT_NE(DescribeRecord(record_, 100).find("not a valid digested length"), std::string::npos);
  EXPECT_NE(DescribeRecord(record_, 9000).find("not a valid digested length"), std::string::npos);
}

}  // namespace
}  // namespace machprint::tool

// The explain snapshot: what `explain --save` writes, `--against` reads back;
// damaged files are refused with a reason, never half-read.
namespace machprint::tool {
namespace {

// Shared starting point for the snapshot tests, which rely on its order: 0 is firmware, 1 is a
// disk, 2 is an absent memory size. The fingerprint, the identifier and the two present digests
// each repeat a different byte, so their hex texts differ and a search for one cannot hit another.
Snapshot SampleSnapshot() {
  Snapshot s;
  s.keyFingerprint.fill(0xAB);
  s.identifier.fill(0x11);
  Component firmware;
  firmware.kind = ComponentKind::Firmware;
  firmware.present = true;
  firmware.digest.fill(0x22);
  firmware.warnings = {"firmware serial number is a placeholder value that identifies nothing"};
  Component disk;
  disk.kind = ComponentKind::Disk;
  // Indexes count from zero while names count from one, so this disk is shown as "disk 2".
  disk.index = 1;
  disk.present = true;
  disk.digest.fill(0x33);
  Component memory;
  memory.kind = ComponentKind::Memory;
  s.components = {firmware, disk, memory};
  return s;
}

// "[[[…]]]" `depth` levels deep.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// {"a":{"a":…{}…}} `depth` levels deep.
std::string NestedObjects(std::size_t depth) {
  std::string out;
  // Starts at 1 because the innermost "{}" is itself a level: depth 3 adds two wrappers. The depth
  // must be at least 1, since depth - 1 is unsigned and would wrap around for 0.
  for (std::size_t i = 1; i < depth; ++i) out += "{\"a\":";
  return out + "{}" + std::string(depth - 1, '}');
}

// A snapshot text with the digest of component `index` replaced by `value`
// as it stands (any bytes, not necessarily JSON).
std::string WithDigest(const std::string& snapshot, std::size_t index, const std::string& value) {
  const auto doc = nlohmann::json::parse(snapshot);
  const std::string digest = nlohmann::json(doc["components"][index]["digest"]).dump();  // quoted
  std::string out = snapshot;
  // Replaces the first match in the raw text, so the digest must not occur earlier in the
  // snapshot. Working on text rather than on a parsed document allows values that are not JSON at
  // all, or are nested too deep to build.
  out.replace(out.find(digest), digest.size(), value);
  return out;
}

TEST(ExplainSnapshot, RoundTripsThroughJson) {
  const Snapshot s = SampleSnapshot();
  Snapshot back;
  std::string error;
  ASSERT_TRUE(ParseSnapshot(RenderSnapshotJson(s), s.keyFingerprint, back, error)) << error;
  EXPECT_EQ(back.identifier, s.identifier);
  ASSERT_EQ(back.components.size(), 3u);
  EXPECT_EQ(back.components[1].Name(), "disk 2");
  EXPECT_EQ(back.components[1].digest, s.components[1].digest);
  EXPECT_FALSE(back.components[2].present);
  // Compares through the tool's own function as well, so a field it looks at but the checks above
  // do not would still show up.
  EXPECT_TRUE(CompareComponents(s.components, back.components).empty());
}

// The environment and identifier_rests_on come back as they were written;
// a snapshot without them (an older tool's) has neither.
TEST(ExplainSnapshot, EnvironmentRoundTripsAndIsOptional) {
  Snapshot s = SampleSnapshot();
  Snapshot back;
  std::string error;
  // The first pass leaves both optional members unset. The same back object is filled again
  // further down, so that later parse also has to set members that were absent before.
  ASSERT_TRUE(ParseSnapshot(RenderSnapshotJson(s), s.keyFingerprint, back, error)) << error;
  EXPECT_FALSE(back.environment);
  EXPECT_FALSE(back.identifierRestsOn);
  EXPECT_EQ(RenderExplainTable(back, kWindowsSourceTraits).find("environment"), std::string::npos);

  s.environment = EnvironmentReport{"container", {"pid namespace", "overlay root"}, {"dockerenv file"}, "missing"};
  s.identifierRestsOn = std::vector<std::string>{"firmware", "computer name"};
  const std::string text = RenderSnapshotJson(s);
  const auto doc = nlohmann::json::parse(text);
  // Comparing parsed values ignores the order of object keys but not the order of the lists, which
  // has to be kept.
  EXPECT_EQ(doc["environment"], nlohmann::json::parse(R"({"verdict": "container", "evidence": ["pid namespace",
      "overlay root"], "also_seen": ["dockerenv file"], "machine_id": "missing"})"));
  EXPECT_EQ(doc["identifier_rests_on"], nlohmann::json::parse(R"(["firmware", "computer name"])"));
  ASSERT_TRUE(ParseSnapshot(text, s.keyFingerprint, back, error)) << error;
  // Must stop the test on failure, because the lines below dereference both optionals.
  ASSERT_TRUE(back.environment && back.identifierRestsOn);
  EXPECT_EQ(back.environment->verdict, "container");
  EXPECT_EQ(back.environment->evidence, s.environment->evidence);
  EXPECT_EQ(back.environment->alsoSeen, s.environment->alsoSeen);
  EXPECT_EQ(back.environment->machineId, "missing");
  EXPECT_EQ(*back.identifierRestsOn, *s.identifierRestsOn);

  const std::string table = RenderExplainTable(s, kWindowsSourceTraits);
  EXPECT_NE(table.find("\nenvironment      container (pid namespace, overlay root)\n"
                       "also seen        dockerenv file\nmachine-id       missing\n"
                       "rests on         firmware, computer name\n"),
            std::string::npos)
      << table;
  // An empty list differs from an absent one: it says the identifier rests on nothing, and the
  // table prints that word.
  s.identifierRestsOn->clear();
  EXPECT_NE(RenderExplainTable(s, kWindowsSourceTraits).find("\nrests on         nothing\n"), std::string::npos);
  // Windows reads no machine-id: the table says nothing of one.
  s.environment->machineId = "not read";
  EXPECT_EQ(RenderExplainTable(s, kWindowsSourceTraits).find("machine-id"), std::string::npos);
}

// Members of other types are read as absent, and a list keeps its strings:
// these members never refuse a snapshot (the packages read them alike).
TEST(ExplainSnapshot, EnvironmentIsReadLeniently) {
  auto doc = nlohmann::json::parse(RenderSnapshotJson(SampleSnapshot()));
  const Digest16 key = SampleSnapshot().keyFingerprint;
  Snapshot back;
  std::string error;
  // Here the whole member has the wrong type, so it reads as absent. The next block has the right
  // outer type with wrong members inside, and there the object is kept.
  doc["environment"] = "container";
  doc["identifier_rests_on"] = "firmware";
  ASSERT_TRUE(ParseSnapshot(doc.dump(), key, back, error)) << error;
  EXPECT_FALSE(back.environment);
  EXPECT_FALSE(back.identifierRestsOn);

  // Each member is judged alone: the number 3 becomes an empty verdict, 7 is dropped from its
  // list, the object in place of a list gives an empty list, null gives an empty string, and the
  // unknown "later" is ignored.
  doc["environment"] = nlohmann::json::parse(
      R"({"verdict": 3, "evidence": ["pid namespace", 7], "also_seen": {}, "machine_id": null, "later": true})");
  doc["identifier_rests_on"] = nlohmann::json::parse(R"(["firmware", 1, null])");
  ASSERT_TRUE(ParseSnapshot(doc.dump(), key, back, error)) << error;
  ASSERT_TRUE(back.environment && back.identifierRestsOn);
  EXPECT_EQ(back.environment->verdict, "");
  EXPECT_EQ(back.environment->evidence, std::vector<std::string>{"pid namespace"});
  EXPECT_TRUE(back.environment->alsoSeen.empty());
  EXPECT_EQ(back.environment->machineId, "");
  EXPECT_EQ(*back.identifierRestsOn, std::vector<std::string>{"firmware"});

  // The platform: a string is kept, anything else is absent.
  doc["platform"] = 7;
  ASSERT_TRUE(ParseSnapshot(doc.dump(), key, back, error)) << error;
  EXPECT_FALSE(back.platform);
  doc["platform"] = "windows";
  ASSERT_TRUE(ParseSnapshot(doc.dump(), key, back, error)) << error;
  EXPECT_EQ(back.platform, "windows");
  // The platform must survive being written again, so a snapshot that is read and saved does not
  // lose where it came from.
  EXPECT_EQ(nlohmann::json::parse(RenderSnapshotJson(back))["platform"], "windows");
}

TEST(ExplainSnapshot, RefusesDamagedOrForeignSnapshots) {
  const Snapshot s = SampleSnapshot();
  const std::string good = RenderSnapshotJson(s);
  // Parses the good text anew for each case, so every edited snapshot differs from a valid one in
  // a single respect and the reason can be tied to it.
  const auto edit = [&](auto change) {
    auto doc = nlohmann::json::parse(good);
    change(doc);
    return doc.dump();
  };
  using J = nlohmann::json;
  // The limit of 16 levels counts the whole document. A digest already sits three deep, inside the
  // root object, the component list and the component, so Nested(14) reaches 17 and is refused for
  // depth. Nested(12) reaches 15, passes that check and is refused as a digest.
  const struct {
    const char* what;
    std::string text;
    const char* reason;
  } cases[] = {
      {"empty", "", "not a machprint snapshot"},
      {"array", "[1,2]", "not a machprint snapshot"},
      {"no format", edit([](J& d) { d.erase("format"); }), "no format version"},
      {"format 2", edit([](J& d) { d["format"] = 2; }), "not supported"},
      {"other key", edit([](J& d) { d["key_fingerprint"] = std::string(32, '0'); }), "another digest key"},
      {"short key", edit([](J& d) { d["key_fingerprint"] = "abcd"; }), "bad key_fingerprint"},
      {"bad identifier", edit([](J& d) { d["identifier"] = std::string(32, 'x'); }), "bad identifier"},
      {"no components", edit([](J& d) { d["components"] = 5; }), "no component list"},
      {"unknown kind", edit([](J& d) { d["components"][0]["kind"] = 77; }), "bad component entry"},
      {"negative index", edit([](J& d) { d["components"][0]["index"] = -1; }),
       "a number that is not a whole number"},  // the rule of every number
      {"huge index", edit([](J& d) { d["components"][0]["index"] = 1u << 30; }), "bad component entry"},
      {"missing digest", edit([](J& d) { d["components"][1].erase("digest"); }), "bad digest of disk 2"},
      {"digest an object", edit([](J& d) {
         d["components"][1]["digest"] = J{{"a", 1}};
       }),
       "bad digest of disk 2"},
      {"digest a number", edit([](J& d) { d["components"][1]["digest"] = 7; }), "bad digest of disk 2"},
      {"digest nested 12 deep", edit([](J& d) { d["components"][1]["digest"] = J::parse(Nested(12)); }),
       "bad digest of disk 2"},
      // 250,000 levels (a 500 KB file) overflowed the stack when the value was copied.
      {"digest nested 250000 deep", WithDigest(good, 1, Nested(250000)), "nested more than 16 deep"},
      {"digest objects 100000 deep", WithDigest(good, 1, NestedObjects(100000)), "nested more than 16 deep"},
      {"nested at the top", Nested(100000), "nested more than 16 deep"},
      {"17 deep", WithDigest(good, 1, Nested(14)), "nested more than 16 deep"},
      {"memory index 1", edit([](J& d) { d["components"][2]["index"] = 1; }), "bad component entry"},
      {"disk index 1638", edit([](J& d) { d["components"][1]["index"] = 1638; }), "bad component entry"},
      {"adapter index 32", edit([](J& d) {
         // Both fields have to change together: the entry is a disk, and 32 is a valid disk index.
         // For adapters the slots are 0 to 31, so 32 is the first one too many.
         d["components"][1]["kind"] = static_cast<int>(ComponentKind::Adapter), d["components"][1]["index"] = 32;
       }),
       "bad component entry"},
      {"cut short", good.substr(0, good.size() / 2), "unexpected end of input"},
      {"invalid UTF-8", WithDigest(good, 1, "\"\xc3\""), "ill-formed UTF-8"},
      {"control bytes", WithDigest(good, 1, "\x1b[31m"), "invalid literal"},
  };
  for (const auto& c : cases) {
    Snapshot out = SampleSnapshot();
    // 0x99 differs from the 0x11 in the sample. Many cases fail at a component while their
    // identifier is valid, so a parser that filled the output before finishing would be caught
    // below.
    out.identifier.fill(0x99);
    std::string error;
    EXPECT_FALSE(ParseSnapshot(c.text, s.keyFingerprint, out, error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(out.identifier[0], 0x99) << c.what << ": output touched on failure";
    // The message must stay short even when the input is hundreds of kilobytes, so it cannot quote
    // the whole text.
    EXPECT_LT(error.size(), 300u) << c.what;
    // Messages may end up on a terminal, so input bytes such as the escape in the last case must
    // not pass through. Bytes from 0x80 up fail whether char is signed or not: as negatives they
    // miss the lower bound, otherwise the upper one.
    for (char ch : error) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.what << ": unprintable byte in " << error;
  }
}

// The most disks, disk sizes and adapters a record can hold: the text field
// full of bare disk markers (8192 / 5 = 1638 of them) and every adapter
// slot used. Such a snapshot, as the tool saves it, must read back.
TEST(ExplainSnapshot, RoundTripsTheMostComponentsARecordHolds) {
  MachineRecord record;
  ZeroFillRecord(record);
  record.bytes[0] = 1;
  std::string text;
  while (text.size() < kTextFieldSize + 10) text += "@DIS\n";
  // The text is 1641 markers, 8205 bytes, and does not fit. The field takes 8192 bytes, which is
  // 1638 whole markers of 5 bytes and 2 bytes left over; that remainder must not count as a disk.
  const std::size_t stored = StoreInventoryText(record, text);
  for (std::size_t slot = 0; slot < kAdapterSlotCount; ++slot) {
    // A nonzero first byte makes the slot count as used, and slot + 1 keeps the addresses
    // different from each other.
    record.bytes[kAdapterTableOffset + slot * kAdapterEntrySize] = static_cast<std::uint8_t>(slot + 1);
  }
  Snapshot s;
  s.keyFingerprint.fill(0xAB);
  s.components =
      ExplainRecord(record, DigestedLength(stored), testing::CompositionOfPlainText(text), kLinuxSourceTraits)
          .components;
  std::size_t disks = 0, adapters = 0;
  for (const Component& c : s.components) {
    disks += c.kind == ComponentKind::Disk;
    adapters += c.kind == ComponentKind::Adapter;
  }
  ASSERT_EQ(disks, 1638u);
  // Ties the parser's limit to what a record can hold. The last valid disk index is therefore
  // 1637, which is why 1638 is refused in the table of damaged snapshots.
  ASSERT_EQ(disks, MaxComponentCount(ComponentKind::Disk));
  ASSERT_EQ(adapters, MaxComponentCount(ComponentKind::Adapter));

  Snapshot back;
  std::string error;
  ASSERT_TRUE(ParseSnapshot(RenderSnapshotJson(s), s.keyFingerprint, back, error)) << error;
  ASSERT_EQ(back.components.size(), s.components.size());
  EXPECT_EQ(back.components.back().Name(), s.components.back().Name());
  EXPECT_TRUE(CompareComponents(s.components, back.components).empty());
}

// Snapshots are not authenticated: one whose components were edited but
// whose identifier still matches is read, and the comparison says that the
// two disagree instead of reporting an unchanged identifier with changes.
TEST(ExplainSnapshot, ComponentsThatContradictTheIdentifierAreNotListedAsChanges) {
  const Snapshot now = SampleSnapshot();
  Snapshot edited = now;
  edited.components[1].digest.fill(0x44);
  const auto changes = CompareComponents(edited.components, now.components);
  ASSERT_EQ(changes.size(), 1u);
  // The disk digest differs while the identifier is equal. A real disk change would have changed
  // the identifier too, so the two snapshots cannot both be right.
  EXPECT_FALSE(ComponentsMatchIdentifier(edited, now, changes));

  const std::string text = RenderChanges(edited, now, changes, kWindowsSourceTraits);
  EXPECT_NE(text.find("identifier unchanged"), std::string::npos) << text;
  EXPECT_NE(text.find("components do not match its identifier"), std::string::npos) << text;
  EXPECT_EQ(text.find("disk 2"), std::string::npos) << text;
  const auto doc = nlohmann::json::parse(RenderChangesJson(edited, now, changes));
  EXPECT_FALSE(doc["identifier_changed"].get<bool>());
  EXPECT_FALSE(doc["components_match_identifier"].get<bool>());
  EXPECT_TRUE(doc["changes"].empty());

  // With the identifier changed too, the change is real and listed.
  edited.identifier.fill(0x12);
  // The earlier changes list can be reused, since it was built from the components alone and those
  // have not been touched.
  EXPECT_TRUE(ComponentsMatchIdentifier(edited, now, changes));
  EXPECT_NE(RenderChanges(edited, now, changes, kWindowsSourceTraits).find("changed  disk 2"), std::string::npos);
  EXPECT_TRUE(
      nlohmann::json::parse(RenderChangesJson(edited, now, changes))["components_match_identifier"].get<bool>());
}

// The TPM endorsement key is not part of the identifier: its change with
// the identifier unchanged is listed, and the snapshot still agrees with it.
TEST(ExplainSnapshot, AnotherTpmWithTheIdentifierUnchangedIsListed) {
  Snapshot before = SampleSnapshot();
  Component& tpm = before.components.emplace_back();
  tpm.kind = ComponentKind::TpmEndorsementKey;
  tpm.present = true;
  tpm.digest.fill(0x61);
  std::string error;
  Snapshot read;
  // Goes through JSON first, so this also shows that the parser accepts the kind and keeps it last
  // in the list, where the next steps look for it.
  ASSERT_TRUE(ParseSnapshot(RenderSnapshotJson(before), before.keyFingerprint, read, error)) << error;
  ASSERT_EQ(read.components.back().kind, ComponentKind::TpmEndorsementKey);
  Snapshot now = read;
  now.components.back().digest.fill(0x62);
  const auto changes = CompareComponents(read.components, now.components);
  EXPECT_TRUE(ComponentsMatchIdentifier(read, now, changes));
  const std::string text = RenderChanges(read, now, changes, kWindowsSourceTraits);
  EXPECT_NE(text.find("identifier unchanged"), std::string::npos) << text;
  EXPECT_NE(text.find("changed  TPM endorsement key"), std::string::npos) << text;
  // 62626262 is the new digest in its short form: the key has a row in the table even though the
  // identifier does not depend on it.
  EXPECT_NE(RenderExplainTable(now, kWindowsSourceTraits).find("TPM endorsement key  62626262"), std::string::npos)
      << RenderExplainTable(now, kWindowsSourceTraits);
}

TEST(ExplainSnapshot, TableShowsShortDigestsAndAbsentComponents) {
  const std::string table = RenderExplainTable(SampleSnapshot(), kWindowsSourceTraits);
  EXPECT_NE(table.find("firmware   22222222  firmware serial number is a placeholder"), std::string::npos) << table;
  EXPECT_NE(table.find("memory     absent    no memory size was reported\n"), std::string::npos) << table;
  // The short form is 4 bytes, 8 hex digits. The sample digest is 0x22 throughout, so a run of ten
  // 2s would mean that more of it was printed.
  EXPECT_EQ(table.find("2222222222"), std::string::npos) << "only the short digest is shown";
}

// One vocabulary per platform: the record's computer name and machine SID
// are the host name and the machine-id on Linux, in the table, the list the
// identifier rests on and the changes; the JSON keeps the labels.
TEST(ExplainSnapshot, EachPlatformNamesTheFactsItReads) {
  Snapshot s = SampleSnapshot();
  // The order matters: the machine SID is added last, and the change made further down through
  // back() has to hit that component and not the absent computer name.
  for (ComponentKind kind : {ComponentKind::ComputerName, ComponentKind::MachineSid}) {
    Component& component = s.components.emplace_back();
    component.kind = kind;
    component.present = kind == ComponentKind::MachineSid;
    component.digest.fill(0x33);
  }
  // The snapshot stores the label "machine SID" whatever the platform. The table translates it
  // when printing, so a Linux table must show machine-id from this same list.
  s.identifierRestsOn = std::vector<std::string>{"firmware", "machine SID"};
  const struct {
    const SourceTraits& sources;
    const char* absentName;
    const char* presentName;
    const char* restsOn;
  } cases[] = {
      {kLinuxSourceTraits, "host name   absent    no host name, or one longer than its 15-character field\n",
       "machine-id  33333333\n", "rests on         firmware, machine-id\n"},
      {kWindowsSourceTraits, "computer name  absent    no computer name was reported\n", "machine SID    33333333\n",
       "rests on         firmware, machine SID\n"},
  };
  for (const auto& c : cases) {
    const std::string table = RenderExplainTable(s, c.sources);
    EXPECT_NE(table.find(c.absentName), std::string::npos) << table;
    EXPECT_NE(table.find(c.presentName), std::string::npos) << table;
    EXPECT_NE(table.find(c.restsOn), std::string::npos) << table;
  }
  EXPECT_EQ(RenderExplainTable(s, kLinuxSourceTraits).find("computer name"), std::string::npos);
  EXPECT_EQ(RenderExplainTable(s, kLinuxSourceTraits).find("machine SID"), std::string::npos);
  const auto doc = nlohmann::json::parse(RenderSnapshotJson(s));
  EXPECT_EQ(doc["identifier_rests_on"], nlohmann::json::parse(R"(["firmware", "machine SID"])"));

  Snapshot now = s;
  now.components.back().digest.fill(0x34);
  // The identifier has to differ as well. With it unchanged, the comparison would be reported as
  // contradicting the identifier and no component would be listed.
  now.identifier[0] ^= 1;
  const auto changes = CompareComponents(s.components, now.components);
  EXPECT_NE(RenderChanges(s, now, changes, kLinuxSourceTraits).find("changed  machine-id\n"), std::string::npos);
  EXPECT_NE(RenderChanges(s, now, changes, kWindowsSourceTraits).find("changed  machine SID\n"), std::string::npos);
  EXPECT_NE(RenderChangesJson(s, now, changes).find("\"machine SID\""), std::string::npos);
}

// Every kind has a reason for being absent, in each platform's words.
TEST(ExplainSnapshot, EveryAbsentComponentSaysWhy) {
  // Kinds are numbered from 1 to kLastComponentKind without gaps. A kind added after the last one
  // is covered here once that constant moves with it.
  for (int kind = 1; kind <= static_cast<int>(kLastComponentKind); ++kind) {
    Component component;
    component.kind = static_cast<ComponentKind>(kind);
    for (const SourceTraits* sources : {&kLinuxSourceTraits, &kWindowsSourceTraits}) {
      const std::string reason = AbsentReason(component, *sources);
      EXPECT_FALSE(reason.empty()) << kind;
      // Each platform's reasons are searched for the other platform's words, so a text shared by
      // both must avoid these four names.
      if (sources == &kLinuxSourceTraits) {
        EXPECT_EQ(reason.find("computer name"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("machine SID"), std::string::npos) << reason;
      } else {
        EXPECT_EQ(reason.find("host name"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("machine-id"), std::string::npos) << reason;
      }
    }
    // A component that is present has no reason to give, and callers get an empty string instead
    // of a stale explanation.
    component.present = true;
    EXPECT_EQ(AbsentReason(component, kLinuxSourceTraits), "") << kind;
  }
}

}  // namespace
}  // namespace machprint::tool
