// The host call protocol over the recording fake of the Win32 calls, seen
// through the record fields the collector fills from its facts.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/little_endian.h"
#include "collectors/collectors.h"
#include "collectors/windows/host_protocol.h"
#include "testlib/fake_host.h"
#include "testlib/forwarding_host.h"
#include "testlib/tracking_allocator.h"

namespace machprint {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::FakeHostData;
using testing::FakeHostSource;
using testing::FakeLookup;

// The host fields as the Windows call protocol over `source` gives them to
// the collector.
void Collect(FakeHostSource& source, MachineRecord& record) {
  // ReadHostFacts makes its calls and returns before CollectHostFacts touches the CPUID source,
  // which is why the two Cpuid events come last in the recorded order.
  CollectHostFacts(ReadHostFacts(source), source.cpu(), record);
}

// Starting from zero lets a test read a zero field as either left alone or written zero. A test
// that must tell the two apart puts another value in first, as MemoryFailureStoresZero does.
MachineRecord ZeroRecord() {
  MachineRecord record;
  ZeroFillRecord(record);
  return record;
}

std::vector<std::uint8_t> Bytes(const MachineRecord& record, std::size_t offset, std::size_t size) {
  return std::vector<std::uint8_t>(record.at(offset), record.at(offset) + size);
}

// The explicit length keeps the zeros, so a comparison covers the whole 64-byte field, the padding
// after the terminator included, and not just the text.
std::string SidField(const MachineRecord& record) {
  return std::string(reinterpret_cast<const char*>(record.at(kMachineSidOffset)), kMachineSidSize);
}

// Expected values are given at full field size. A text longer than the size would be cut by the
// resize, without a terminator.
std::string Padded(const std::string& text, std::size_t size) {
  std::string out = text;
  out.resize(size, '\0');
  return out;
}

// The header bytes this step has no business writing stay zero.
void ExpectUntouchedBytesZero(const MachineRecord& record) {
  // Together the three ranges cover the first four bytes, the gap from byte 44 up to the computer
  // name, and the whole text field. They hold only for a record that began as zeros.
  EXPECT_THAT(Bytes(record, 0, 4), Each(Eq(0)));
  EXPECT_THAT(Bytes(record, 44, kComputerNameOffset - 44), Each(Eq(0)));
  EXPECT_THAT(Bytes(record, kTextFieldOffset, kTextFieldSize), Each(Eq(0)));
}

TEST(HostProtocol, FillsEveryFieldFromTheSource) {
  FakeHostData data;
  data.processors = 12;
  data.memoryBytes = 8589934592ULL;
  // The words stand in the order EAX, EBX, ECX, EDX. Stored little-endian, 0x756E6547 becomes the
  // bytes 47 65 6E 75, which read "Genu".
  data.cpuid[0] = {0x16, 0x756E6547, 0x6C65746E, 0x49656E69};
  data.cpuid[1] = {0x000906EA, 0x01100800, 0x7FFAFBBF, 0xBFEBFBFF};
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);

  // 8589934592 bytes divided by 1048576 is 8192 MiB, or 0x2000, whose little-endian bytes are 00
  // 20 00 00.
  EXPECT_THAT(Bytes(record, kMemoryMibOffset, 4), ElementsAre(0x00, 0x20, 0x00, 0x00));
  EXPECT_THAT(Bytes(record, kProcessorCountOffset, 4), ElementsAre(12, 0, 0, 0));
  // The vendor text reads "GenuntelineI" because the words are kept in register order. Putting EDX
  // before ECX here would give the familiar spelling but change the stored layout.
  EXPECT_THAT(Bytes(record, kCpuidLeaf0Offset, 16),
              ElementsAre(0x16, 0, 0, 0, 'G', 'e', 'n', 'u', 'n', 't', 'e', 'l', 'i', 'n', 'e', 'I'));
  // Leaf 1 was given four nonzero words above, yet just EAX, 0x000906EA, reaches the record. The
  // twelve bytes after it stay zero.
  EXPECT_THAT(Bytes(record, kCpuidLeaf1Offset, 16),
              ElementsAre(0xEA, 0x06, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.at(kComputerNameOffset)), 16), Padded("WORKSTATION", 16));
  EXPECT_EQ(SidField(record), Padded("S-1-5-21-1-2-3", 64));
  ExpectUntouchedBytesZero(record);
  // The name buffer has to be zero before the call, since a call that writes nothing must leave an
  // empty name and not stray bytes.
  EXPECT_TRUE(source.nameFieldWasZero());
  EXPECT_EQ(source.textsFreed(), 1);
  EXPECT_EQ(source.textLeaks(), 0);
}

// The sequence is part of the contract. The first lookup asks for the sizes, LastError has to
// follow it directly because a later call may replace the error code, and the second lookup fills
// the buffers. The converted text is freed before CPUID is read.
TEST(HostProtocol, CallsTheSourceInTheFixedOrder) {
  FakeHostSource source(FakeHostData{});
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_THAT(source.log().events(),
              ElementsAre("NumberOfProcessors", "TotalPhysicalMemory", "ComputerName", "LookupAccountName WORKSTATION",
                          "LastError", "LookupAccountName WORKSTATION", "ConvertSidToString", "FreeSidText", "Cpuid 0",
                          "Cpuid 1"));
}

struct MemoryCase {
  std::uint64_t bytes;
  std::uint32_t mib;
};

class HostMemory : public ::testing::TestWithParam<MemoryCase> {};

// The byte count is divided by 1048576, rounding down, and the quotient is then cut to 32 bits.
TEST_P(HostMemory, StoresLow32BitsOfTheMibCount) {
  FakeHostData data;
  data.memoryBytes = GetParam().bytes;
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_EQ(LoadLe32(record.at(kMemoryMibOffset)), GetParam().mib);
}

// The rows sit on both sides of a MiB step and of the 32-bit limit. 1048575 is one byte short of a
// MiB and gives 0. 2^52 bytes are 2^32 MiB, whose low 32 bits are 0, and 5242880 bytes more give
// 5. The largest input is 2^44 - 1 MiB, which leaves 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Boundaries, HostMemory,
                         ::testing::Values(MemoryCase{0, 0}, MemoryCase{1048575, 0}, MemoryCase{1048576, 1},
                                           MemoryCase{4294500352ULL, 4095}, MemoryCase{8589934591ULL, 8191},
                                           MemoryCase{8589934592ULL, 8192}, MemoryCase{4503599627370496ULL, 0},  // 2^52
                                           MemoryCase{4503599632613376ULL, 5},
                                           MemoryCase{0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFU}));

TEST(HostProtocol, MemoryFailureStoresZero) {
  FakeHostData data;
  data.memorySucceeds = false;
  // A plausible amount is set along with the failure, so a reader that ignored the result of the
  // call would store 8192 and be noticed.
  data.memoryBytes = 8589934592ULL;
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  StoreLe32(record.at(kMemoryMibOffset), 0xDEADBEEF);  // the step writes the field even then
  Collect(source, record);
  EXPECT_EQ(LoadLe32(record.at(kMemoryMibOffset)), 0u);
}

struct NameCase {
  const char* name;
  std::string computerName;
  std::string field;         // all 16 bytes expected
  std::string lookedUpName;  // the account name of both lookups
};

class HostComputerName : public ::testing::TestWithParam<NameCase> {};

// One name is checked in two places, the record field and the account name passed to the lookup,
// because both come from the same buffer.
TEST_P(HostComputerName, FillsTheFieldAndLooksItUp) {
  FakeHostData data;
  data.computerName = GetParam().computerName;
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.at(kComputerNameOffset)), 16), GetParam().field);
  // This has to be an ASSERT, since the next line indexes the first lookup and would read outside
  // an empty list.
  ASSERT_FALSE(source.lookups().empty());
  EXPECT_EQ(source.lookups()[0].accountName, GetParam().lookedUpName);
}

// Fifteen characters are the longest name that fits, as the sixteenth byte is the terminator.
INSTANTIATE_TEST_SUITE_P(Names, HostComputerName,
                         ::testing::Values(NameCase{"Short", "PC", Padded("PC", 16), "PC"},
                                           NameCase{"FifteenCharacters", "ABCDEFGHIJKLMNO",
                                                    "ABCDEFGHIJKLMNO" + std::string(1, '\0'), "ABCDEFGHIJKLMNO"},
                                           // Nothing written: the field stays zero and the empty name is looked up.
                                           NameCase{"TooLongWritesNothing", "ABCDEFGHIJKLMNOP", std::string(16, '\0'),
                                                    ""}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

// A source that fills all 16 bytes without a terminator: the lookup still
// gets a terminated name and nothing is read past the field.
class UnterminatedNameSource final : public testing::ForwardingHostSource {
 public:
  using ForwardingHostSource::ForwardingHostSource;
  // This override alone replaces a call. It writes exactly the 16 bytes the field has, so no byte
  // is left for a terminator.
  void ComputerName(char* field) override { std::memset(field, 'X', 16); }
};

TEST(HostProtocol, UnterminatedNameIsCutToFifteenCharacters) {
  FakeHostSource inner(FakeHostData{});
  UnterminatedNameSource source(inner);
  MachineRecord record = ZeroRecord();
  std::memset(record.at(kMachineSidOffset), 'Y', kMachineSidSize);  // no zero right after the field
  // The two steps are spelled out because Collect takes a FakeHostSource and the wrapper is not
  // one. The wrapper passes the lookups on, so they are recorded in the inner fake.
  CollectHostFacts(ReadHostFacts(source), inner.cpu(), record);
  ASSERT_FALSE(inner.lookups().empty());
  EXPECT_EQ(inner.lookups()[0].accountName, std::string(15, 'X'));
  // The call wrote an X here too. The record gets a zero in its place, which leaves the fifteen
  // characters the lookup also saw.
  EXPECT_EQ(record.bytes[kComputerNameOffset + 15], 0);
}

// The facts are what the calls gave: the name field as the call left it
// (the collector makes it terminated), a failed memory call and a failed
// lookup as absent facts.
TEST(HostProtocol, FactsKeepTheFieldAsWrittenAndFailuresAsAbsent) {
  FakeHostData data;
  data.memorySucceeds = false;
  data.NoAccount();
  FakeHostSource inner(data);
  UnterminatedNameSource source(inner);
  // No record is involved, so this shows the state between the two steps, before the collector
  // applies its own rules.
  const HostFacts facts = ReadHostFacts(source);
  EXPECT_EQ(std::string(facts.computerName.data(), kComputerNameSize), std::string(16, 'X'));
  EXPECT_EQ(facts.physicalMemoryBytes, std::nullopt);
  EXPECT_EQ(facts.machineSid, std::nullopt);
  // The test sets no processor count, so 4 is what the fake gives by default. The other two
  // failures do not keep this fact from being filled.
  EXPECT_EQ(facts.processorCount, 4u);
}

struct SidTextCase {
  const char* name;
  std::size_t length;
  bool stored;
};

class HostSidText : public ::testing::TestWithParam<SidTextCase> {};

TEST_P(HostSidText, StoresTextsShorterThan64AndAlwaysFreesThem) {
  FakeHostData data;
  // The prefix is 9 characters long, so the whole text has exactly the wanted length: 14 gives
  // five sevens after it. A length below 9 would wrap the unsigned subtraction and ask for a huge
  // string.
  data.sidText = "S-1-5-21-" + std::string(GetParam().length - 9, '7');
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  // A text of 63 characters and its terminator fill the 64 bytes. One of 64 has no room for the
  // terminator and is left out whole, not cut, so the field keeps its zeros.
  EXPECT_EQ(SidField(record), GetParam().stored ? Padded(data.sidText, 64) : std::string(64, '\0'));
  EXPECT_EQ(source.textsMade(), 1);
  // The free does not depend on the text being stored: a text that is too long for the field is
  // released just the same.
  EXPECT_EQ(source.textsFreed(), 1);
  EXPECT_EQ(source.badFrees(), 0);
  // The computer name before the field and the text field after it are untouched.
  EXPECT_EQ(record.bytes[kTextFieldOffset], 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HostSidText,
                         ::testing::Values(SidTextCase{"Short", 14, true}, SidTextCase{"SixtyTwo", 62, true},
                                           SidTextCase{"SixtyThreeFillsTheField", 63, true},
                                           SidTextCase{"SixtyFourLeavesItZero", 64, false},
                                           SidTextCase{"Longer", 200, false}),
                         [](const ::testing::TestParamInfo<SidTextCase>& info) { return info.param.name; });

// Each of the four conditions on the first lookup, failing in turn: no
// buffers, no second lookup, no conversion, field zero.
struct FirstLookupCase {
  const char* name;
  // The four values are success, error code, SID size and domain size, in that order.
  FakeLookup first;
};

class HostFirstLookup : public ::testing::TestWithParam<FirstLookupCase> {};

TEST_P(HostFirstLookup, AnyUnmetConditionLeavesTheSidZero) {
  FakeHostData data;
  data.firstLookup = GetParam().first;
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_EQ(SidField(record), std::string(64, '\0'));
  // Exactly one lookup means the refill was not attempted. It is an ASSERT because the following
  // lines index that entry.
  ASSERT_EQ(source.lookups().size(), 1u);
  // The first lookup is a pure size query: it passes no buffers and gives both sizes as zero, so
  // the system can answer with nothing but the sizes it needs.
  EXPECT_FALSE(source.lookups()[0].sidBuffer);
  EXPECT_FALSE(source.lookups()[0].domainBuffer);
  EXPECT_EQ(source.lookups()[0].sidSize, 0u);
  EXPECT_EQ(source.lookups()[0].domainSize, 0u);
  EXPECT_EQ(source.log().Count("ConvertSidToString"), 0u);
  EXPECT_EQ(source.log().Count("Cpuid"), 2u);  // collection goes on
}

// The lookup goes on just when the first call fails with kErrorInsufficientBuffer and reports two
// nonzero sizes. The rows break this one condition at a time and keep usable values elsewhere, so
// the row that fails points to the check that is gone.
INSTANTIATE_TEST_SUITE_P(Conditions, HostFirstLookup,
                         ::testing::Values(FirstLookupCase{"Succeeds", {true, 0, 24, 12}},
                                           FirstLookupCase{"FailsForAnotherReason", {false, kErrorNoneMapped, 24, 12}},
                                           FirstLookupCase{"SidSizeZero", {false, kErrorInsufficientBuffer, 0, 12}},
                                           FirstLookupCase{"DomainSizeZero", {false, kErrorInsufficientBuffer, 24, 0}}),
                         [](const ::testing::TestParamInfo<FirstLookupCase>& info) { return info.param.name; });

// The error code means something only after a failed call, so it must not be asked for, or acted
// on, when the lookup succeeds.
TEST(HostProtocol, SuccessfulFirstLookupDoesNotAskForTheLastError) {
  FakeHostData data;
  data.firstLookup = {true, 0, 24, 12};
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_EQ(source.log().Count("LastError"), 0u);
}

TEST(HostProtocol, SecondLookupGetsZeroFilledBuffersOfExactlyTheReportedSizes) {
  FakeHostData data;
  // The sizes differ from each other, so mixing up the two buffers would show in the checks below
  // as well.
  data.firstLookup = {false, kErrorInsufficientBuffer, 28, 17};  // larger than needed
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  // Both lookups must have happened before the second one is indexed.
  ASSERT_EQ(source.lookups().size(), 2u);
  const testing::LookupCall& second = source.lookups()[1];
  EXPECT_TRUE(second.sidBuffer);
  EXPECT_TRUE(second.domainBuffer);
  EXPECT_EQ(second.sidSize, 28u);
  EXPECT_EQ(second.domainSize, 17u);
  EXPECT_TRUE(second.buffersZeroFilled);
  EXPECT_EQ(second.accountName, "WORKSTATION");
  EXPECT_EQ(source.convertedSid(), data.sid);  // the buffer the second lookup filled
}

struct LaterFailureCase {
  const char* name;
  FakeLookup second;
  bool conversionSucceeds;
  int textsMade;
};

class HostLaterFailures : public ::testing::TestWithParam<LaterFailureCase> {};

// The first lookup goes well here, so both buffers exist when the failure comes. What follows is
// given up, yet the collection still reaches CPUID.
TEST_P(HostLaterFailures, LeaveTheSidZeroAndReleaseEverything) {
  FakeHostData data;
  data.secondLookup = GetParam().second;
  data.conversionSucceeds = GetParam().conversionSucceeds;
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_EQ(SidField(record), std::string(64, '\0'));
  EXPECT_EQ(source.lookups().size(), 2u);
  EXPECT_EQ(source.textsMade(), GetParam().textsMade);
  EXPECT_EQ(source.log().Count("FreeSidText"), 0u);  // no text, nothing to free
  EXPECT_EQ(source.log().Count("Cpuid"), 2u);
  // The two buffers are released on this path too: the leak checker of the
  // sanitizer build reports them otherwise.
}

// The first row leaves conversion set to succeed, so the missing text can come from the failed
// lookup alone. The second row reverses this: the lookup succeeds and the conversion gives no
// text.
INSTANTIATE_TEST_SUITE_P(
    Paths, HostLaterFailures,
    ::testing::Values(LaterFailureCase{"SecondLookupFails", {false, kErrorNoneMapped, 0, 0}, true, 0},
                      LaterFailureCase{"ConversionFails", {true, 0, 24, 11}, false, 0}),
    [](const ::testing::TestParamInfo<LaterFailureCase>& info) { return info.param.name; });

struct AllocationCase {
  const char* name;
  std::size_t failingSize;
};

class HostBufferAllocation : public ::testing::TestWithParam<AllocationCase> {};

// Running out of memory for a buffer does not raise an error out of the collection. It ends the
// SID part and leaves that field zero.
TEST_P(HostBufferAllocation, FailureIsAFailedLookup) {
  FakeHostData data;
  // The refusal is chosen by size, so with 24 and 13 each row hits one of the two buffers. Equal
  // sizes would make the rows the same test.
  data.firstLookup = {false, kErrorInsufficientBuffer, 24, 13};  // distinct sizes
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  {
    // The inner block limits the refusal to the collection itself. The checks after it build
    // strings of their own and must be able to allocate.
    tracking::ScopedArrayAllocationFailure failure(GetParam().failingSize);
    Collect(source, record);
    // Without this count the test would pass even if no allocation of the given size had been
    // made.
    EXPECT_EQ(failure.refused(), 1);
  }
  EXPECT_EQ(SidField(record), std::string(64, '\0'));
  // Just the size query was made. With one buffer missing, the second lookup must not run, even if
  // the other buffer was obtained.
  EXPECT_EQ(source.lookups().size(), 1u);
  EXPECT_EQ(source.log().Count("ConvertSidToString"), 0u);
  EXPECT_EQ(source.log().Count("Cpuid"), 2u);
  // The name was read before the failure and is kept. No length is passed, so this also relies on
  // the terminator within the field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.at(kComputerNameOffset))), "WORKSTATION");
}

INSTANTIATE_TEST_SUITE_P(Buffers, HostBufferAllocation,
                         ::testing::Values(AllocationCase{"SidBuffer", 24}, AllocationCase{"DomainBuffer", 13}),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) { return info.param.name; });

TEST(HostProtocol, CpuidWordsInRegisterOrderAndLeafOneEaxOnly) {
  FakeHostData data;
  // Loading four letters as a little-endian word is the reverse of how the record stores it, so
  // the letters come out of the record in the order written here.
  auto word = [](const char* s) { return LoadLe32(reinterpret_cast<const std::uint8_t*>(s)); };
  // Vendor text ABCDEFGHIJKL comes as EBX = "ABCD", EDX = "EFGH", ECX = "IJKL".
  data.cpuid[0] = {0x0000000D, word("ABCD"), word("IJKL"), word("EFGH")};
  // All bits are set in the three words that must not be stored, so any of them reaching the
  // record would show against its zeros.
  data.cpuid[1] = {0x00A20F12, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.at(kCpuidLeaf0Offset + 4)), 12), "ABCDIJKLEFGH");
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset)), 0x0000000Du);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf1Offset)), 0x00A20F12u);
  EXPECT_THAT(Bytes(record, kCpuidLeaf1Offset + 4, 12), Each(Eq(0)));
}

// Leaf 0 gives the highest supported leaf in EAX. Here it says 0, and leaf 1 is still read and
// stored without a check against it.
TEST(HostProtocol, LeafOneIsReadWhateverLeafZeroReportsAsHighest) {
  FakeHostData data;
  data.cpuid[0] = {0, 1, 2, 3};
  data.cpuid[1] = {0x12345678, 0, 0, 0};
  FakeHostSource source(data);
  MachineRecord record = ZeroRecord();
  Collect(source, record);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf1Offset)), 0x12345678u);
}

}  // namespace
}  // namespace machprint
