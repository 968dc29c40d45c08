// The host collector as a pure function of the host facts and CPUID.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/little_endian.h"
#include "collectors/collectors.h"
#include "testlib/fake_cpu.h"

namespace machprint {
namespace {

std::string Field(const MachineRecord& record, std::size_t offset, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(record.at(offset)), size);
}

std::string Padded(const std::string& text, std::size_t size) {
  std::string out = text;
  out.resize(size, '\0');
  return out;
}

HostFacts NameFacts(const std::string& bytes) {
  HostFacts facts;
  std::memcpy(facts.computerName.data(), bytes.data(), std::min(bytes.size(), facts.computerName.size()));
  return facts;
}

// Fills a record whose every byte was 0xEE, so that a field the collector
// leaves alone shows, and one it must write zero shows too.
MachineRecord Collected(const HostFacts& facts) {
  MachineRecord record;
  std::memset(record.bytes, 0xEE, kRecordSize);
  const testing::RecordedCpuid cpu({{0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69}}, {1, {0x000906EA, 1, 2, 3}}});
  CollectHostFacts(facts, cpu, record);
  return record;
}

TEST(HostFactsCollector, StoresEachFactInItsFieldAndNothingElse) {
  HostFacts facts = NameFacts("WORKSTATION");
  facts.processorCount = 12;
  facts.physicalMemoryBytes = 8589934592ULL;
  facts.machineSid = "S-1-5-21-1-2-3";
  const MachineRecord record = Collected(facts);

  EXPECT_EQ(LoadLe32(record.at(kProcessorCountOffset)), 12u);
  EXPECT_EQ(LoadLe32(record.at(kMemoryMibOffset)), 8192u);
  EXPECT_EQ(Field(record, kComputerNameOffset, kComputerNameSize), Padded("WORKSTATION", 16));
  // The text and its terminator; the rest of the field is not the
  // collector's to write.
  EXPECT_EQ(Field(record, kMachineSidOffset, 15), std::string("S-1-5-21-1-2-3") + '\0');
  EXPECT_EQ(record.bytes[kMachineSidOffset + 15], 0xEE);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset + 4)), 0x756E6547u);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf1Offset)), 0x000906EAu);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf1Offset + 4)), 0u);
  EXPECT_EQ(record.bytes[0], 0xEE);
  EXPECT_EQ(record.bytes[kTextFieldOffset], 0xEE);
}

TEST(HostFactsCollector, AbsentMemoryIsZero) {
  HostFacts facts;
  facts.physicalMemoryBytes.reset();
  EXPECT_EQ(LoadLe32(Collected(facts).at(kMemoryMibOffset)), 0u);
  facts.physicalMemoryBytes = 0xFFFFFFFFFFFFFFFFULL;  // the MiB count wraps to its low 32 bits
  EXPECT_EQ(LoadLe32(Collected(facts).at(kMemoryMibOffset)), 0xFFFFFFFFu);
}

struct NameCase {
  const char* name;
  std::string given;  // the 16 bytes as the system left them
  std::string field;
};

class HostFactsName : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostFactsName, FieldAsGivenWithTheLastByteZero) {
  const MachineRecord record = Collected(NameFacts(GetParam().given));
  EXPECT_EQ(Field(record, kComputerNameOffset, kComputerNameSize), GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostFactsName,
    ::testing::Values(NameCase{"Nothing", std::string(16, '\0'), std::string(16, '\0')},
                      NameCase{"FifteenCharacters", Padded("ABCDEFGHIJKLMNO", 16), Padded("ABCDEFGHIJKLMNO", 16)},
                      // Bytes after the terminator stay as the call left them.
                      NameCase{"BytesAfterTheTerminator", std::string("PC\0XY", 5) + std::string(11, '\0'),
                               std::string("PC\0XY", 5) + std::string(11, '\0')},
                      NameCase{"Unterminated", std::string(16, 'X'), std::string(15, 'X') + '\0'}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

struct SidCase {
  const char* name;
  std::optional<std::string> sid;
  std::string field;  // the first 64 bytes expected, 0xEE where untouched
};

class HostFactsSid : public ::testing::TestWithParam<SidCase> {};

TEST_P(HostFactsSid, StoresTextsShorterThan64WithTheirTerminator) {
  HostFacts facts;
  facts.machineSid = GetParam().sid;
  EXPECT_EQ(Field(Collected(facts), kMachineSidOffset, kMachineSidSize), GetParam().field);
}

const std::string kUntouched(64, '\xEE');

std::string Stored(const std::string& text) { return text + '\0' + kUntouched.substr(text.size() + 1); }

INSTANTIATE_TEST_SUITE_P(
    Texts, HostFactsSid,
    ::testing::Values(SidCase{"Absent", std::nullopt, kUntouched}, SidCase{"Empty", std::string(), Stored("")},
                      SidCase{"SixtyThreeFillsTheField", std::string(63, '7'), std::string(63, '7') + '\0'},
                      SidCase{"SixtyFourIsLeftOut", std::string(64, '7'), kUntouched},
                      SidCase{"LongerIsLeftOut", std::string(200, '7'), kUntouched},
                      // Taken as the terminated text it stands for.
                      SidCase{"UpToTheFirstZero", std::string("S-1\0-5", 6), Stored("S-1")}),
    [](const ::testing::TestParamInfo<SidCase>& info) { return info.param.name; });

}  // namespace
}  // namespace machprint
