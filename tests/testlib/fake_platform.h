// The one fake Platform: a facts value. It holds the facts a platform hands
// over (the inventory, host, adapter and environment facts, and the CPUID
// leaves behind its reader) and returns them; any one platform operation can
// be made to fail the way platform.h lets it fail. How a system gets its
// facts (the Windows call protocols, the Linux sources) is tested where it
// lives, not through this fake.
//
// The copies of the facts it hands out are the fake's own allocations: they
// are made under a tracking::ExemptScope, so that the allocation-failure
// tests fail only the library's allocations (the scope is header-only:
// executables without the tracking allocator use the fake all the same).
#ifndef MACHPRINT_TESTS_TESTLIB_FAKE_PLATFORM_H_
#define MACHPRINT_TESTS_TESTLIB_FAKE_PLATFORM_H_

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/platform.h"
#include "collectors/source_failure.h"
#include "collectors/windows/inventory_protocol.h"  // kEFail, the Windows codes
#include "record/machine_record.h"
#include "testlib/fake_cpu.h"
#include "testlib/tracking_allocator.h"

namespace machprint::testing {

// Everything a platform hands over, as plain data. Give `cpuid` the leaves
// of the indicator wanted (LeavesIndicating in testlib/fake_cpu.h).
struct PlatformFacts {
  CpuidLeaves cpuid;
  InventoryFacts inventory;
  HostFacts host;
  AdapterFacts adapters;
  EnvironmentFacts environment;
};

// The platform operations a call makes, and the ways each can fail.
enum class PlatformOperation : std::uint8_t { Cpu, Inventory, Host, Adapters };
enum class PlatformFailure : std::uint8_t {
  None,
  Source,       // SourceFailure: the system could not be read for the moment
  OutOfMemory,  // std::bad_alloc
  Conversion,   // InventoryError: a value could not be converted (the inventory's alone)
};

// The 16-byte computer-name field as the name call leaves it for `name`:
// the name and its terminator when they fit, nothing written otherwise.
inline std::array<char, kComputerNameSize> ComputerNameField(std::string_view name) {
  std::array<char, kComputerNameSize> field{};
  if (name.size() < field.size()) name.copy(field.data(), name.size());
  return field;
}

// One adapter of the list: its address (its length is the address length)
// and its interface type.
inline AdapterInfo Adapter(const std::vector<std::uint8_t>& address, std::uint32_t type = 6) {
  AdapterInfo info;
  info.addressLength = static_cast<std::uint32_t>(address.size());
  for (std::size_t i = 0; i < address.size() && i < 8; ++i) info.address[i] = address[i];
  info.type = type;
  return info;
}

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(PlatformFacts facts) : facts_(std::move(facts)), cpu_(facts_.cpuid) {}

  // From now on `operation` fails with `failure` (None: answers again).
  void Fail(PlatformOperation operation, PlatformFailure failure) {
    failures_[static_cast<std::size_t>(operation)] = failure;
  }

  const CpuidReader& Cpu() override {
    Count(PlatformOperation::Cpu);
    return cpu_;
  }
  InventoryFacts Inventory(bool withDiskSize) override {
    Count(PlatformOperation::Inventory);
    withDiskSize_ = withDiskSize;
    tracking::ExemptScope exempt;
    return facts_.inventory;
  }
  HostFacts Host() override {
    Count(PlatformOperation::Host);
    tracking::ExemptScope exempt;
    return facts_.host;
  }
  AdapterFacts Adapters() override {
    Count(PlatformOperation::Adapters);
    tracking::ExemptScope exempt;
    return facts_.adapters;
  }
  EnvironmentFacts Environment() override {
    tracking::ExemptScope exempt;
    return facts_.environment;
  }

  // The CPUID reader: how often each leaf was read, and `throws` to make
  // every read throw.
  RecordedCpuid& cpu() { return cpu_; }
  const RecordedCpuid& cpu() const { return cpu_; }
  // How often `operation` was asked for (failing or not).
  int Calls(PlatformOperation operation) const { return calls_[static_cast<std::size_t>(operation)]; }
  // The argument of the last inventory request.
  bool askedForDiskSize() const { return withDiskSize_; }

 private:
  void Count(PlatformOperation operation) {
    const auto index = static_cast<std::size_t>(operation);
    ++calls_[index];
    switch (failures_[index]) {
      case PlatformFailure::None: return;
      case PlatformFailure::Source: {
        tracking::ExemptScope exempt;
        throw SourceFailure("injected failure of the moment");
      }
      case PlatformFailure::OutOfMemory: throw std::bad_alloc();
      case PlatformFailure::Conversion: throw InventoryError(kEFail);
    }
  }

  PlatformFacts facts_;
  RecordedCpuid cpu_;
  std::array<PlatformFailure, 4> failures_{};
  std::array<int, 4> calls_{};
  bool withDiskSize_ = false;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FAKE_PLATFORM_H_
