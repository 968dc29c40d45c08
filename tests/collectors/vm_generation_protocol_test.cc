// The VM generation counter's read protocol over the recording fake: what
// becomes a value, a device without one, no device, or a failed call, and
// that the handle is closed on every way out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectors/source_failure.h"
#include "collectors/windows/vm_generation_protocol.h"
#include "testlib/fake_vm_generation.h"

namespace machprint {
namespace {

using ::testing::ElementsAre;
using testing::FakeVmGenerationCalls;
using testing::FakeVmGenerationData;
using ::testing::HasSubstr;

constexpr std::array<std::uint8_t, 16> kId = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

TEST(VmGenerationProtocol, ReadsTheIdInOneRequestAndClosesTheDevice) {
  FakeVmGenerationData data;
  data.id = kId;
  FakeVmGenerationCalls calls(data);
  const VmGenerationReading reading = ReadVmGeneration(calls);
  EXPECT_TRUE(reading.device);
  ASSERT_TRUE(reading.id.has_value());
  EXPECT_EQ(*reading.id, kId);
  // The read code is CTL_CODE(FILE_DEVICE_ACPI, 1, METHOD_BUFFERED, read | write).
  EXPECT_EQ(kIoctlVmGenerationCounterRead, (0x32u << 16) | (3u << 14) | (1u << 2) | 0u);
  std::string control = "Control ";
  control.append(std::to_string(kIoctlVmGenerationCounterRead)).append(" 16");
  EXPECT_THAT(calls.log.events(), ElementsAre("Open \\\\.\\VmGenerationCounter", control, "Close device"));
  EXPECT_EQ(calls.open(), 0);
}

// Every way the call ends without a value, short of a failure of the moment.
TEST(VmGenerationProtocol, AnswersWithoutAValue) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> openError;
    std::optional<std::uint32_t> controlError;
    std::optional<std::uint32_t> returned;
    bool device;
    int calls;  // Open, Control, Close made
  };
  const Case cases[] = {
      {"device missing", kErrorFileNotFound, {}, {}, false, 1},
      {"device path missing", kErrorPathNotFound, {}, {}, false, 1},
      {"opening refused", kErrorAccessDenied, {}, {}, true, 1},
      {"device in use", kErrorSharingViolation, {}, {}, true, 1},
      {"opening fails otherwise (a bad name)", 123, {}, {}, false, 1},
      {"request refused", {}, kErrorAccessDenied, {}, true, 3},
      {"request not supported", {}, 50, {}, true, 3},
      {"short read", {}, {}, 8, true, 3},
      {"nothing read", {}, {}, 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeVmGenerationData data;
    data.id = kId;
    data.openError = c.openError;
    data.controlError = c.controlError;
    data.returned = c.returned;
    FakeVmGenerationCalls calls(data);
    const VmGenerationReading reading = ReadVmGeneration(calls);
    EXPECT_EQ(reading.device, c.device);
    EXPECT_FALSE(reading.id.has_value());
    EXPECT_EQ(calls.log.events().size(), static_cast<std::size_t>(c.calls));
    EXPECT_EQ(calls.open(), 0);
  }
}

// Running short of memory, handles or resources is no fact about the
// machine: the read fails, names why, and the handle is still closed.
TEST(VmGenerationProtocol, FailureOfTheMomentFailsTheRead) {
  struct Case {
    std::optional<std::uint32_t> openError;
    std::optional<std::uint32_t> controlError;
    const char* reason;
  };
  const Case cases[] = {
      {kErrorNotEnoughMemory, {}, "not enough memory (ERROR_NOT_ENOUGH_MEMORY) opening the VM generation counter"},
      {kErrorTooManyOpenFiles, {}, "too many open handles (ERROR_TOO_MANY_OPEN_FILES) opening"},
      {{}, kErrorOutOfMemory, "out of memory (ERROR_OUTOFMEMORY) reading the VM generation counter"},
      {{}, kErrorNoSystemResources, "not enough system resources (ERROR_NO_SYSTEM_RESOURCES) reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FakeVmGenerationData data;
    data.openError = c.openError;
    data.controlError = c.controlError;
    FakeVmGenerationCalls calls(data);
    try {
      ReadVmGeneration(calls);
      ADD_FAILURE() << "no failure";
    } catch (const SourceFailure& failure) {
      EXPECT_THAT(failure.what(), HasSubstr(c.reason));
    }
    EXPECT_EQ(calls.open(), 0);
    if (c.controlError) {
      EXPECT_EQ(calls.log.events().back(), "Close device");
    }
  }
}

}  // namespace
}  // namespace machprint
