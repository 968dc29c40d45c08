// The Linux system entry when the platform itself cannot be built (memory
// exhausted while LinuxPlatform is constructed): the call must fail with the
// same values as any other failed call, in both buffers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/processor_id.h"
#include "collectors/linux/linux_platform.h"
#include "collectors/vm_probe.h"
#include "core/system_platform.h"
#include "testlib/tracking_allocator.h"

namespace machprint::reliability {
namespace {

TEST(LinuxSystemPlatform, EachAllocationOfThePlatformFailingGivesTheFailureValues) {
  // How many allocations building the live platform makes.
  tracking::BeginWindow(0);
  { LinuxPlatform platform("/"); }
  const long constructionAllocations = tracking::EndWindow().allocations;
  ASSERT_GT(constructionAllocations, 0);

  const std::uint8_t indicator = VmProbe(ProcessorCpuid());
  for (long n = 1; n <= constructionAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of the platform fails");
    std::array<std::uint8_t, 2> status;
    std::array<std::uint8_t, 16> id;
    status.fill(0xCC);
    id.fill(0xCC);
    const long liveBefore = tracking::LiveBlocks();
    tracking::BeginWindow(n);
    const bool ok = ComputeSystemHardwareId(status.data(), id.data());
    const tracking::WindowReport report = tracking::EndWindow();
    const long liveAfter = tracking::LiveBlocks();  // before a failure message allocates
    ASSERT_TRUE(report.failed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(id, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(status, (std::array<std::uint8_t, 2>{1, indicator}));
    EXPECT_EQ(liveAfter, liveBefore) << "blocks left behind";
  }
}

}  // namespace
}  // namespace machprint::reliability
