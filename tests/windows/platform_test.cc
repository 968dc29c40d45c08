// The Windows platform end to end inside the process: the identifier the
// core computes over it is the OCB tag of exactly the record the sources
// describe.
#include "collectors/windows/windows_headers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/processor_id.h"
#include "collectors/collectors.h"
#include "collectors/vm_probe.h"
#include "collectors/windows/windows_platform.h"
#include "core/hardware_id.h"
#include "core/system_platform.h"
#include "machprint/machprint.h"
#include "record/machine_record.h"
#include "testlib/capturing_observer.h"
#include "testlib/ocb_tag.h"
#include "windows/com_test_support.h"

namespace machprint::win {
namespace {

using testing::ComApartmentTest;

// The record as the core must build it, read afresh through the same sources.
std::vector<std::uint8_t> RecordFromSources(std::uint8_t indicator) {
  WindowsPlatform platform;
  std::string text;
  EXPECT_TRUE(CollectInventoryText(platform.Inventory(indicator == 0), indicator, text));
  MachineRecord record;
  ZeroFillRecord(record);
  StoreInventoryText(record, text);
  CollectHostFacts(platform.Host(), platform.Cpu(), record);
  CollectAdapterTable(platform.Adapters(), record);
  if (indicator != 0) ClearVirtualMachineFacts(record);
  const std::uint8_t status[2] = {1, indicator};
  CopyStatus(record, status);
  return std::vector<std::uint8_t>(record.bytes, record.bytes + kRecordSize);
}

class WindowsPlatformTest : public ComApartmentTest {};

TEST_F(WindowsPlatformTest, IdentifierIsTheTagOfTheRecordTheSourcesDescribe) {
  WindowsPlatform platform;
  machprint::testing::CapturingObserver capture;
  std::uint8_t status[2] = {0xAA, 0xAA};
  std::uint8_t id[16];
  std::memset(id, 0xAA, sizeof(id));
  ASSERT_TRUE(ComputeHardwareId(platform, status, id, &capture));
  ASSERT_EQ(capture.bytes.size(), kRecordSize);

  const std::uint8_t indicator = VmProbe(ProcessorCpuid());
  EXPECT_EQ(VmProbe(platform.Cpu()), indicator);
  unsigned char unmasked = 0xEE;
  ASSERT_EQ(machprint_unmask_status(id, status, &unmasked), 1);
  EXPECT_EQ(unmasked, indicator);

  // The captured record is the one the sources give when read again...
  EXPECT_EQ(capture.bytes, RecordFromSources(indicator));
  const std::size_t textLength =
      strnlen(reinterpret_cast<const char*>(&capture.bytes[kTextFieldOffset]), kTextFieldSize);
  EXPECT_EQ(capture.length, DigestedLength(textLength));
  EXPECT_EQ(std::memcmp(&capture.bytes[kTextFieldOffset], "@BIO", 4), 0);

  // ...and the identifier is its tag under the built-in key.
  const auto tag = machprint::testing::OcbTag(capture.bytes.data(), capture.length);
  EXPECT_EQ(std::memcmp(tag.data(), id, 16), 0);

  // The system entry builds the same platform itself.
  std::uint8_t systemStatus[2] = {};
  std::uint8_t systemId[16] = {};
  ASSERT_TRUE(ComputeSystemHardwareId(systemStatus, systemId));
  EXPECT_EQ(std::memcmp(systemId, id, 16), 0);
  EXPECT_EQ(std::memcmp(systemStatus, status, 2), 0);
}

TEST(WindowsPlatformOutsideComTest, FailsWithZeroIdentifierAndUnmaskedPair) {
  // This thread has not entered COM (and no thread is in the multithreaded
  // apartment), so the inventory cannot get its locator.
  std::uint8_t status[2] = {0xAA, 0xAA};
  std::uint8_t id[16];
  std::memset(id, 0xAA, sizeof(id));
  EXPECT_FALSE(ComputeSystemHardwareId(status, id));
  const std::uint8_t zero[16] = {};
  EXPECT_EQ(std::memcmp(id, zero, 16), 0);
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[1], VmProbe(ProcessorCpuid()));
}

// Wine has no VM generation counter: the platform reports no device and no
// ID, and the Linux-only evidence keeps its defaults. On Windows itself the
// device may be there, so the check is made under Wine only.
TEST(WindowsPlatformEnvironmentTest, UnderWineReportsNoVmGenerationCounter) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    GTEST_SKIP() << "not running under Wine";
  }
  WindowsPlatform platform;
  const EnvironmentFacts facts = platform.Environment();
  EXPECT_FALSE(facts.vmGenerationDevice);
  EXPECT_FALSE(facts.vmGenerationId.has_value());
  EXPECT_EQ(facts.machineId, MachineIdState::NotRead);
  EXPECT_FALSE(facts.dockerEnvFile || facts.containerEnvFile || facts.initCgroupNamesContainer ||
               facts.processCgroupNamesContainer || facts.pidNamespaceNotInitial || facts.machineIdBindMounted ||
               facts.hostNameTooLong);
  EXPECT_TRUE(facts.unionRootType.empty());
  EXPECT_TRUE(facts.containerId.empty());
}

}  // namespace
}  // namespace machprint::win
