// Many threads computing identifiers at once, each over its own platform:
// the call shares nothing but constants, so every thread gets the one result.
// Run under ThreadSanitizer by the tsan preset (label "concurrency").
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/hardware_id.h"
#include "reliability/machine_facts.h"

namespace machprint::reliability {
namespace {

constexpr int kThreads = 16;
constexpr int kIterations = 50;

struct Result {
  bool ok = false;
  std::array<std::uint8_t, 2> status{};
  std::array<std::uint8_t, 16> id{};
  bool operator==(const Result&) const = default;
};

Result CallOnce(std::uint8_t indicator) {
  testing::FakePlatform platform(MachineFacts(indicator));
  Result result;
  result.ok = ComputeHardwareId(platform, result.status.data(), result.id.data());
  return result;
}

class Concurrency : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(Concurrency, ThreadsCallingAtOnceAllGetTheSameResult) {
  const std::uint8_t indicator = GetParam();
  const Result expected = CallOnce(indicator);
  ASSERT_TRUE(expected.ok);

  std::atomic<int> ready{0};
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together so that the calls really overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kIterations; ++i) {
        if (!(CallOnce(indicator) == expected)) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Indicator, Concurrency, ::testing::Values(std::uint8_t{0}, std::uint8_t{5}));

}  // namespace
}  // namespace machprint::reliability
