// The Win32 host source against the running system, through the call
// protocol and the host-facts collector: each header field against the
// system call it comes from.
#include "collectors/windows/windows_headers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/little_endian.h"
#include "base/processor_id.h"
#include "collectors/collectors.h"
#include "collectors/windows/host_protocol.h"
#include "collectors/windows/windows_host_source.h"
#include "record/machine_record.h"

namespace machprint::win {
namespace {

// Each test starts from a record that SetUp has just filled through the whole path: source, host
// facts, CPUID, collector. The test bodies then only read fields by offset and repeat the system
// call behind each one. Values are therefore compared between two live readings on the same
// machine, never with constants taken from one host.
class HostFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zero fill must come before the collector: several tests expect 0 in padding bytes and in
    // words the collector may leave unwritten.
    ZeroFillRecord(record_);
    CollectHostFacts(ReadHostFacts(source_), ProcessorCpuid(), record_);
  }
  std::uint32_t Word(std::size_t offset) const { return LoadLe32(record_.at(offset)); }
  // strnlen stops at the field's end, so a text that fills the whole field without a closing zero
  // yields exactly size characters and doesn't run into the next field.
  std::string Text(std::size_t offset, std::size_t size) const {
    const char* begin = reinterpret_cast<const char*>(record_.at(offset));
    return std::string(begin, strnlen(begin, size));
  }

  WindowsHostSource source_;
  MachineRecord record_;
};

TEST_F(HostFactsTest, ProcessorCountAndMemoryAreWhatTheSystemReports) {
  SYSTEM_INFO info = {};
  GetSystemInfo(&info);
  EXPECT_EQ(Word(kProcessorCountOffset), info.dwNumberOfProcessors);
  EXPECT_GE(Word(kProcessorCountOffset), 1u);

  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  // The shift turns bytes into whole MiB and drops the remainder: 8,589,934,592 bytes become 8192.
  EXPECT_EQ(Word(kMemoryMibOffset), static_cast<std::uint32_t>(status.ullTotalPhys >> 20));
  EXPECT_GT(Word(kMemoryMibOffset), 0u);
}

TEST_F(HostFactsTest, ComputerNameIsTheAnsiNameWithZeroPadding) {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof(name);
  ASSERT_TRUE(GetComputerNameA(name, &size));
  // The name must be strictly shorter than its field, which leaves at least one zero byte for the
  // padding loop below to check.
  ASSERT_LT(std::strlen(name), kComputerNameSize);
  EXPECT_EQ(Text(kComputerNameOffset, kComputerNameSize), name);
  for (std::size_t i = std::strlen(name); i < kComputerNameSize; ++i) {
    EXPECT_EQ(record_.at(kComputerNameOffset)[i], 0) << i;
  }
}

TEST_F(HostFactsTest, MachineSidIsTheAccountLookupOfTheComputerName) {
  const std::string sid = Text(kMachineSidOffset, kMachineSidSize);
  std::uint32_t sidSize = 0;
  std::uint32_t domainSize = 0;
  const std::string name = Text(kComputerNameOffset, kComputerNameSize);
  // A size query: with no buffers the lookup has to fail, but for a known account it leaves the
  // needed sizes in sidSize and domainSize.
  const bool found = source_.LookupAccountName(name.c_str(), nullptr, sidSize, nullptr, domainSize);
  EXPECT_FALSE(found);
  // Any other error, or a size still at 0, means there is no account to take a SID from. The
  // record must then hold an empty text, and the rest of the test has nothing to compare.
  if (source_.LastError() != kErrorInsufficientBuffer || sidSize == 0 || domainSize == 0) {
    EXPECT_TRUE(sid.empty()) << sid;
    GTEST_SKIP() << "the system has no account for the computer name (error " << source_.LastError() << ")";
  }
  ASSERT_FALSE(sid.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sid.rfind("S-1-5-21-", 0), 0u) << sid;
  EXPECT_LT(sid.size(), kMachineSidSize);
  for (std::size_t i = sid.size(); i < kMachineSidSize; ++i) EXPECT_EQ(record_.at(kMachineSidOffset)[i], 0);

  // The same text through the source's conversion, with the buffers the
  // size query asked for.
  std::string sidBuffer(sidSize, '\0');
  std::string domain(domainSize, '\0');
  ASSERT_TRUE(source_.LookupAccountName(name.c_str(), reinterpret_cast<std::uint8_t*>(sidBuffer.data()), sidSize,
                                        domain.data(), domainSize));
  char* text = nullptr;
  // The conversion hands back text that the caller must return through FreeSidText, after the last
  // comparison that reads it.
  ASSERT_TRUE(source_.ConvertSidToString(reinterpret_cast<const std::uint8_t*>(sidBuffer.data()), text));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(sid, text);
  source_.FreeSidText(text);
}

TEST_F(HostFactsTest, ProcessorSignatureComesFromCpuid) {
  const CpuidRegisters leaf0 = Cpuid(0);
  EXPECT_EQ(Word(kCpuidLeaf0Offset), leaf0.eax);
  EXPECT_EQ(Word(kCpuidLeaf0Offset + 4), leaf0.ebx);
  EXPECT_EQ(Word(kCpuidLeaf0Offset + 8), leaf0.ecx);
  EXPECT_EQ(Word(kCpuidLeaf0Offset + 12), leaf0.edx);
  // Of leaf 1 only EAX is in the record. EBX there carries the APIC ID of the core that ran the
  // instruction, so it can differ between two calls on one machine.
  EXPECT_EQ(Word(kCpuidLeaf1Offset), Cpuid(1).eax);
  EXPECT_EQ(Word(kCpuidLeaf1Offset + 4), 0u);
  EXPECT_EQ(Word(kCpuidLeaf1Offset + 8), 0u);
  EXPECT_EQ(Word(kCpuidLeaf1Offset + 12), 0u);
}

TEST(WindowsHostSourceTest, FailedLookupReportsTheSystemReason) {
  WindowsHostSource source;
  std::uint32_t sidSize = 0;
  std::uint32_t domainSize = 0;
  // An unknown name gives ERROR_NONE_MAPPED even in a size query, which is what separates it from
  // the insufficient-buffer case of a known account.
  EXPECT_FALSE(source.LookupAccountName("no such account 7f3c9a", nullptr, sidSize, nullptr, domainSize));
  EXPECT_EQ(source.LastError(), static_cast<std::uint32_t>(ERROR_NONE_MAPPED));
}

}  // namespace
}  // namespace machprint::win
