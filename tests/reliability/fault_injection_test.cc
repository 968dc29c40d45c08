// The whole call under failure: every platform operation failing in turn in
// each way it can fail, and every allocation of the library in turn, over
// the fake platform's facts; on Linux also every allocation of the Linux
// sources in turn, over a fixture tree. Each run must end with the
// documented values, leave no block behind, and give up the record, the
// ciphertext buffer and the digest state only after wiping them. (How each
// call of the Windows protocols failing maps to a fact is proven with the
// protocols, in tests/collectors.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "collectors/vm_probe.h"
#include "collectors/windows/inventory_protocol.h"  // kEFail, the Windows codes
#include "core/hardware_id.h"
#include "digest/ocb.h"
#include "record/machine_record.h"
#include "reliability/machine_facts.h"
#include "reliability/record_checks.h"
#include "testlib/fake_platform.h"
#include "testlib/ocb_tag.h"
#include "testlib/record_finder.h"
#include "testlib/tracking_allocator.h"

#ifdef MACHPRINT_HAVE_LINUX_SOURCES
#include "linux/tree_platform.h"
#endif

namespace machprint::reliability {
namespace {

using testing::PlatformFailure;
using testing::PlatformOperation;
using tracking::AllocKind;
using tracking::BeginWindow;
using tracking::EndWindow;
using tracking::IsNothrow;
using tracking::LiveBlocks;
using tracking::Watch;
using tracking::WindowReport;

#if defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_NOINLINE __attribute__((noinline))
#else
#define MACHPRINT_NOINLINE
#endif

// Keeps a copy of the record the identifier was computed from. A fixed
// array, so that observing allocates nothing.
class RecordCopy final : public RecordObserver {
 public:
  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override {
    std::memcpy(bytes.data(), record.bytes, kRecordSize);
    length = digestedLength;
    seen = true;
  }
  std::array<std::uint8_t, kRecordSize> bytes{};
  std::size_t length = 0;
  bool seen = false;
};

// Everything one run shows, as plain data: reading it allocates nothing.
struct Outcome {
  bool ok = false;
  std::array<std::uint8_t, 2> status{};
  std::array<std::uint8_t, 16> id{};
  std::uintptr_t recordAddress = 0;
  std::size_t recordBytesLeft = 0;  // nonzero bytes where the record was
  std::array<int, 4> calls{};       // per platform operation
  bool askedForDiskSize = false;
  WindowReport window;
  long leakedBlocks = 0;
  RecordCopy record;
};

// One call, then a scan of the stack bytes the record occupied in the
// finished frame. Nothing is called between the return and the scan (a call
// would reuse that frame); the loads go through a volatile pointer made from
// an integer, so the optimiser can neither drop them nor reason about them.
template <class AnyPlatform>
MACHPRINT_NOINLINE void CallAndScan(AnyPlatform& platform, Outcome& out) {
  out.status.fill(0xCC);
  out.id.fill(0xCC);
  testing::RecordFinder finder(&out.record);
  out.ok = ComputeHardwareId(platform, out.status.data(), out.id.data(), &finder);
  out.recordAddress = finder.address;
  if (out.recordAddress != 0) {
    const volatile std::uint8_t* bytes = reinterpret_cast<const volatile std::uint8_t*>(out.recordAddress);
    for (std::size_t i = 0; i < kRecordSize; ++i) out.recordBytesLeft += bytes[i] != 0 ? 1 : 0;
  }
}

// No platform operation fails.
struct Injection {
  PlatformOperation operation = PlatformOperation::Cpu;
  PlatformFailure failure = PlatformFailure::None;
};

// Runs one call with `injection` made and the library allocation
// `failAllocation` (0: none) failing.
void RunCall(std::uint8_t indicator, Injection injection, long failAllocation, Outcome& out) {
  const long liveBefore = LiveBlocks();
  {
    testing::FakePlatform platform(MachineFacts(indicator));
    platform.Fail(injection.operation, injection.failure);
    // The ciphertext buffer is the only block of the record's size; the
    // digest state is a nothrow block of its own size.
    BeginWindow(failAllocation, Watch{kRecordSize, true, AllocKind::Scalar},
                Watch{sizeof(OcbState), false, AllocKind::NothrowScalar});
    CallAndScan(platform, out);
    out.window = EndWindow();
    for (PlatformOperation operation :
         {PlatformOperation::Cpu, PlatformOperation::Inventory, PlatformOperation::Host, PlatformOperation::Adapters}) {
      out.calls[static_cast<std::size_t>(operation)] = platform.Calls(operation);
    }
    out.askedForDiskSize = platform.askedForDiskSize();
  }
  out.leakedBlocks = LiveBlocks() - liveBefore;
}

// What holds after every run, whatever failed. `indicator` is the one the
// pair must carry (0 when the probe never ran).
void ExpectCleanEnd(const Outcome& out, std::uint8_t indicator, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(out.leakedBlocks, 0) << "blocks left allocated";
  EXPECT_EQ(out.recordBytesLeft, 0U) << "the record was left on the stack";
  EXPECT_EQ(out.window.freedWatchedDirty[0], 0) << "the ciphertext buffer was freed unwiped";
  EXPECT_EQ(out.window.freedWatchedDirty[1], 0) << "the digest state was freed unwiped";
  if (out.ok) {
    EXPECT_TRUE(out.record.seen);
    EXPECT_NE(out.recordAddress, 0U) << "the record was not found, so its wiping was not checked";
    EXPECT_EQ(out.id, testing::OcbTag(out.record.bytes.data(), out.record.length))
        << "identifier is not the record's tag";
    EXPECT_EQ(Unmask(out.id, out.status), (std::array<std::uint8_t, 2>{1, indicator}));
    EXPECT_EQ(out.window.freedWatched[0], 1) << "one ciphertext buffer made and freed";
    EXPECT_EQ(out.window.freedWatched[1], 1) << "one digest state made and freed";
  } else {
    EXPECT_EQ(out.id, (std::array<std::uint8_t, 16>{})) << "a failed call leaves 16 zero bytes";
    EXPECT_EQ(out.status, (std::array<std::uint8_t, 2>{1, indicator})) << "a failed call leaves the pair unmasked";
  }
}

class FaultInjection : public ::testing::TestWithParam<std::uint8_t> {};

// Each platform operation failing in each way platform.h lets it fail: a
// failure of the moment, memory running out, and for the inventory a value
// that cannot be converted. Every one ends the call there as a failure: no
// later operation is asked for, and a record already made is wiped.
TEST_P(FaultInjection, EachPlatformOperationFailingInTurn) {
  const std::uint8_t indicator = GetParam();
  static Outcome baseline;
  baseline = Outcome{};
  RunCall(indicator, {}, 0, baseline);
  ExpectCleanEnd(baseline, indicator, "no failure");
  ASSERT_TRUE(baseline.ok);
  EXPECT_EQ(baseline.calls, (std::array<int, 4>{1, 1, 1, 1})) << "each operation asked for once";
  // Disk sizes are not even asked for on a virtual machine.
  EXPECT_EQ(baseline.askedForDiskSize, indicator == 0);
  ASSERT_NE(StoredText(baseline.record.bytes.data()).find("@MAFabricant"), std::string::npos);

  const Injection injections[] = {
      {PlatformOperation::Cpu, PlatformFailure::Source},
      {PlatformOperation::Cpu, PlatformFailure::OutOfMemory},
      {PlatformOperation::Inventory, PlatformFailure::Source},
      {PlatformOperation::Inventory, PlatformFailure::OutOfMemory},
      {PlatformOperation::Inventory, PlatformFailure::Conversion},
      {PlatformOperation::Host, PlatformFailure::Source},
      {PlatformOperation::Host, PlatformFailure::OutOfMemory},
      {PlatformOperation::Adapters, PlatformFailure::Source},
      {PlatformOperation::Adapters, PlatformFailure::OutOfMemory},
  };
  for (const Injection& injection : injections) {
    const auto failing = static_cast<std::size_t>(injection.operation);
    const std::string what =
        "operation " + std::to_string(failing) + " fails in way " + std::to_string(static_cast<int>(injection.failure));
    static Outcome out;
    out = Outcome{};
    RunCall(indicator, injection, 0, out);
    // Without CPUID the probe gave no indicator.
    ExpectCleanEnd(out, injection.operation == PlatformOperation::Cpu ? 0 : indicator, what);
    SCOPED_TRACE(what);
    EXPECT_FALSE(out.ok);
    for (std::size_t operation = 0; operation < out.calls.size(); ++operation) {
      EXPECT_EQ(out.calls[operation], operation <= failing ? 1 : 0) << "operation " << operation;
    }
    // The record is made after the inventory step, and wiped when a later
    // step fails.
    const bool recordMade =
        injection.operation == PlatformOperation::Host || injection.operation == PlatformOperation::Adapters;
    EXPECT_EQ(out.recordAddress != 0, recordMade);
    EXPECT_FALSE(out.record.seen) << "a failed call shows no record";
  }
}

// Facts that fail the call without anything thrown: no connection to the
// management service (before the record is made) and a value that could not
// be converted.
TEST_P(FaultInjection, FactsThatFailTheCall) {
  const std::uint8_t indicator = GetParam();
  for (const bool connected : {false, true}) {
    static Outcome out;
    out = Outcome{};
    const long liveBefore = LiveBlocks();
    {
      testing::PlatformFacts facts = MachineFacts(indicator);
      if (connected) {
        facts.inventory.disks[1].model = InventoryValue::Failing(kEFail);
        facts.inventory.disks[1].serialNumber = {};
        facts.inventory.disks[1].size = {};
      } else {
        facts.inventory = InventoryFacts{};
      }
      testing::FakePlatform platform(std::move(facts));
      BeginWindow(0, Watch{kRecordSize, true, AllocKind::Scalar},
                  Watch{sizeof(OcbState), false, AllocKind::NothrowScalar});
      CallAndScan(platform, out);
      out.window = EndWindow();
    }
    out.leakedBlocks = LiveBlocks() - liveBefore;
    const std::string what = connected ? "unconvertible value" : "not connected";
    ExpectCleanEnd(out, indicator, what);
    EXPECT_FALSE(out.ok) << what;
    EXPECT_EQ(out.recordAddress, 0U) << what << ": the inventory step ends the call before the record is made";
  }
}

// Runs one call with every allocation failing in turn, through
// `run(failAllocation, outcome)`, until a call makes fewer allocations than
// the number failed. A refused throwing allocation ends the call as a
// failure; a refused nothrow one is absorbed where the design allows it.
template <class Run>
void FailEachAllocationInTurn(std::uint8_t indicator, Run run) {
  static Outcome baseline;
  baseline = Outcome{};
  run(0, baseline);
  ASSERT_TRUE(baseline.ok);
  ASSERT_GT(baseline.window.allocations, 2);

  int refusedRuns = 0;
  bool someThrowingFailed = false;
  for (long n = 1;; ++n) {
    static Outcome out;
    out = Outcome{};
    run(n, out);
    if (!out.window.failed) {
      // The call made fewer than n allocations: every one has been failed.
      EXPECT_TRUE(out.ok);
      EXPECT_EQ(out.id, baseline.id);
      break;
    }
    ++refusedRuns;
    const std::string what = "allocation " + std::to_string(n) + " of " + std::to_string(out.window.failedSize) +
                             " bytes fails" + (IsNothrow(out.window.failedKind) ? " (nothrow)" : "");
    ExpectCleanEnd(out, indicator, what);
    SCOPED_TRACE(what);
    if (!IsNothrow(out.window.failedKind)) {
      // Memory exhausted where the call cannot go on: it ends as a failure.
      someThrowingFailed = true;
      EXPECT_FALSE(out.ok);
    } else if (out.window.failedSize == sizeof(OcbState)) {
      EXPECT_FALSE(out.ok) << "no digest state, no identifier";
    }
    ASSERT_LT(n, 100000) << "the call never stops allocating";
  }
  EXPECT_EQ(refusedRuns, baseline.window.allocations);
  EXPECT_TRUE(someThrowingFailed);
}

TEST_P(FaultInjection, EachLibraryAllocationFailingInTurn) {
  const std::uint8_t indicator = GetParam();
  FailEachAllocationInTurn(indicator, [indicator](long n, Outcome& out) { RunCall(indicator, {}, n, out); });
}

INSTANTIATE_TEST_SUITE_P(Indicator, FaultInjection, ::testing::Values(std::uint8_t{0}, std::uint8_t{kVmAcrn}),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           return info.param == 0 ? std::string("PhysicalMachine") : std::string("VirtualMachine");
                         });

#ifdef MACHPRINT_HAVE_LINUX_SOURCES
// The Linux sources over the laptop fixture tree, with nothing exempt: every
// allocation they make while the call runs is numbered and can be refused.
class LinuxTreePlatform final : public testing::TreePlatform {
 public:
  explicit LinuxTreePlatform(std::uint8_t indicator)
      : TreePlatform(std::string(MACHPRINT_SOURCE_DIR) + "/tests/fixtures/laptop", indicator) {}
};

void RunLinuxCall(std::uint8_t indicator, long failAllocation, Outcome& out) {
  const long liveBefore = LiveBlocks();
  {
    LinuxTreePlatform platform(indicator);
    BeginWindow(failAllocation, Watch{kRecordSize, true, AllocKind::Scalar},
                Watch{sizeof(OcbState), false, AllocKind::NothrowScalar});
    CallAndScan(platform, out);
    out.window = EndWindow();
  }
  out.leakedBlocks = LiveBlocks() - liveBefore;
}

// The Linux inventory, host and adapter sources allocate strings and vectors
// for every file they read. Memory running out in any of them ends the call
// as a failure with the failure values, never as an abort.
TEST_P(FaultInjection, EachAllocationOfTheLinuxSourcesFailingInTurn) {
  const std::uint8_t indicator = GetParam();
  FailEachAllocationInTurn(indicator, [indicator](long n, Outcome& out) { RunLinuxCall(indicator, n, out); });
}
#endif

}  // namespace
}  // namespace machprint::reliability
