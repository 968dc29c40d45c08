// The C entry point, over a fake platform: this test executable supplies the
// system platform itself.
#include <gtest/gtest.h>

#include "core/call_support.h"
#include "core/system_platform.h"
#include "machprint/machprint.h"

namespace machprint {
namespace testing_export {
namespace {

// Borrowed, not owned, and null whenever no ScopedSystem is alive.
FactsPlatform* gSystem = nullptr;

// Declare it after the platform it points at: destruction runs in reverse order, so the pointer is
// cleared before the platform dies. Scopes cannot nest, because the end of an inner one leaves
// null, not the outer platform.
class ScopedSystem {
 public:
  explicit ScopedSystem(FactsPlatform& platform) { gSystem = &platform; }
  ~ScopedSystem() { gSystem = nullptr; }
};

}  // namespace
}  // namespace testing_export

// With no platform installed it returns false and leaves both buffers as they were, rather than
// dereferencing null.
bool ComputeSystemHardwareId(std::uint8_t* status, std::uint8_t* id) noexcept {
  if (testing_export::gSystem == nullptr) return false;
  return ComputeHardwareId(*testing_export::gSystem, status, id);
}

namespace testing_export {
namespace {

TEST(GetHwid, GivesWhatTheCoreGivesForTheSystemPlatform) {
  FakeFacts facts = TypicalMachine();
  facts.indicator = 2;
  FactsPlatform platform(facts);
  ScopedSystem system(platform);

  unsigned char status[2] = {0xCC, 0xCC};
  unsigned char id[16];
  std::memset(id, 0xCC, sizeof id);
  ASSERT_TRUE(GetHwid(status, id));

  const Id expected = ExpectedId(facts);
  EXPECT_EQ(0, std::memcmp(id, expected.data(), 16));
  // Starts at 0, so the 2 checked below must come from the unmasking, which needs the id of the
  // same call.
  unsigned char indicator = 0;
  EXPECT_EQ(machprint_unmask_status(id, status, &indicator), 1);
  EXPECT_EQ(indicator, 2);
}

TEST(GetHwid, FailureGivesZeroIdAndUnmaskedPair) {
  FakeFacts facts = TypicalMachine();
  facts.indicator = 6;
  // Only the inventory fails; the probe still reports 6, hence the pair (1, 6).
  facts.connectResult = kEFail;
  FactsPlatform platform(facts);
  ScopedSystem system(platform);

  unsigned char status[2] = {0xCC, 0xCC};
  unsigned char id[16];
  std::memset(id, 0xCC, sizeof id);
  EXPECT_FALSE(GetHwid(status, id));
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[1], 6);
  for (unsigned char b : id) EXPECT_EQ(b, 0);
}

TEST(GetHwid, NullArgumentsGiveFalseWithoutCrashing) {
  FakeFacts facts = TypicalMachine();
  facts.indicator = 1;
  FactsPlatform platform(facts);
  ScopedSystem system(platform);

  unsigned char status[2] = {0xCC, 0xCC};
  unsigned char id[16];
  std::memset(id, 0xCC, sizeof id);
  EXPECT_FALSE(GetHwid(nullptr, id));
  for (unsigned char b : id) EXPECT_EQ(b, 0);
  // The pair still arrives unmasked without an id buffer; its second 1 is the indicator set above.
  EXPECT_FALSE(GetHwid(status, nullptr));
  EXPECT_EQ(status[0], 1);
  EXPECT_EQ(status[1], 1);
  EXPECT_FALSE(GetHwid(nullptr, nullptr));
}

}  // namespace
}  // namespace testing_export
}  // namespace machprint
