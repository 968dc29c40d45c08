// The whole call under failure: every platform operation in turn, and every
// allocation of the library in turn, over the recording fakes; on Linux also
// every allocation of the Linux sources in turn, over a fixture tree. Each
// run must end with the documented values, leave no block and no platform
// object behind, and give up the record, the ciphertext buffer and the
// digest state only after wiping them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/vm_probe.h"
#include "digest/ocb.h"
#include "export/hardware_id.h"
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
  long operations = 0;
  bool reachedLast = false;  // the call went on to the last adapter query
  WindowReport window;
  long leakedBlocks = 0;
  std::size_t objectsNotReleasedOnce = 0;
  int sidTextsLeaked = 0;
  int badSidFrees = 0;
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

// Runs one call with the platform operation `failOperation` (0: none) and
// the library allocation `failAllocation` (0: none) failing.
void RunCall(std::uint8_t indicator, long failOperation, long failAllocation, Outcome& out) {
  const long liveBefore = LiveBlocks();
  {
    testing::FakePlatform platform(MachineFacts(indicator), failOperation);
    // The ciphertext buffer is the only block of the record's size; the
    // digest state is a nothrow block of its own size.
    BeginWindow(failAllocation, Watch{kRecordSize, true, AllocKind::Scalar},
                Watch{sizeof(OcbState), false, AllocKind::NothrowScalar});
    CallAndScan(platform, out);
    out.window = EndWindow();
    const std::vector<std::string>& operations = platform.faults().operations();
    out.operations = static_cast<long>(operations.size());
    out.reachedLast = !operations.empty() && operations.back() == "GetAdaptersInfo list";
    out.objectsNotReleasedOnce = platform.inventory().log().NotReleasedExactlyOnce().size();
    out.sidTextsLeaked = platform.host().textLeaks();
    out.badSidFrees = platform.host().badFrees();
  }
  out.leakedBlocks = LiveBlocks() - liveBefore;
}

std::vector<std::string> OperationsOfAFullCall(std::uint8_t indicator) {
  testing::FakePlatform platform(MachineFacts(indicator));
  std::uint8_t status[2];
  std::uint8_t id[16];
  EXPECT_TRUE(ComputeHardwareId(platform, status, id));
  return platform.faults().operations();
}

// What holds after every run, whatever failed.
void ExpectCleanEnd(const Outcome& out, std::uint8_t indicator, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(out.leakedBlocks, 0) << "blocks left allocated";
  EXPECT_EQ(out.objectsNotReleasedOnce, 0U) << "an inventory object was not released exactly once";
  EXPECT_EQ(out.sidTextsLeaked, 0);
  EXPECT_EQ(out.badSidFrees, 0);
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

bool IsFatal(std::string_view operation) {
  return operation == "CreateLocator" || operation == "ConnectServer" || operation == "ToWideText" ||
         operation == "WideToNarrow";
}

class FaultInjection : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(FaultInjection, EachPlatformOperationFailingInTurn) {
  const std::uint8_t indicator = GetParam();
  const std::vector<std::string> operations = OperationsOfAFullCall(indicator);
  // The call reaches every kind of operation of the three sources.
  for (const char* kind : {"CreateLocator", "ConnectServer", "ExecQuery bios", "ExecQuery disk", "Next bios",
                           "Next disk", "Get bios#0.Name", "Get disk#1.SerialNumber", "ToWideText", "WideToNarrow",
                           "TotalPhysicalMemory", "ComputerName", "LookupAccountName size", "LookupAccountName",
                           "ConvertSidToString", "GetAdaptersInfo size", "GetAdaptersInfo list"}) {
    EXPECT_NE(std::find(operations.begin(), operations.end(), kind), operations.end()) << kind;
  }
  // Disk sizes are not even read on a virtual machine.
  EXPECT_EQ(std::find(operations.begin(), operations.end(), "Get disk#0.Size") == operations.end(), indicator != 0);

  static Outcome baseline;
  baseline = Outcome{};
  RunCall(indicator, 0, 0, baseline);
  ExpectCleanEnd(baseline, indicator, "no failure");
  ASSERT_TRUE(baseline.ok);
  const std::string baselineText = StoredText(baseline.record.bytes.data());
  ASSERT_NE(baselineText.find("@MAFabricant"), std::string::npos) << baselineText;

  for (std::size_t n = 1; n <= operations.size(); ++n) {
    const std::string& operation = operations[n - 1];
    const std::string what = "operation " + std::to_string(n) + " fails: " + operation;
    static Outcome out;
    out = Outcome{};
    RunCall(indicator, static_cast<long>(n), 0, out);
    ExpectCleanEnd(out, indicator, what);
    SCOPED_TRACE(what);
    if (IsFatal(operation)) {
      EXPECT_EQ(out.operations, static_cast<long>(n)) << "a fatal failure ends the call there";
    } else {
      EXPECT_TRUE(out.reachedLast) << "any other failure is absorbed and the call goes on";
    }
    EXPECT_EQ(out.ok, !IsFatal(operation));
    if (!out.ok) {
      // A failed inventory step ends the call before the record is made.
      if (operation == "CreateLocator" || operation == "ConnectServer") {
        EXPECT_EQ(out.recordAddress, 0U);
      }
      continue;
    }
    const std::uint8_t* record = out.record.bytes.data();
    const std::uint8_t* expected = baseline.record.bytes.data();
    const FieldRange affected = FieldFedBy(operation);
    EXPECT_TRUE(IsZero(record, affected)) << "the field the failed operation feeds is left zero";
    if (affected.size != 0) {
      EXPECT_EQ(StoredText(record), baselineText) << "the text does not depend on " << operation;
      for (const FieldRange& field : HeaderFieldsOutside(operation)) {
        EXPECT_EQ(0, std::memcmp(record + field.offset, expected + field.offset, field.size))
            << "header bytes " << field.offset << ".." << field.offset + field.size << " changed";
      }
    } else {
      EXPECT_EQ(0, std::memcmp(record, expected, kHeaderSize)) << "a text failure changes no header field";
      EXPECT_TRUE(IsLineSubsequence(StoredText(record), baselineText))
          << "a failed query, enumeration step or property only leaves lines out:\n"
          << StoredText(record);
      if (operation == "ExecQuery bios") {
        EXPECT_EQ(StoredText(record).find(kFirmwareMarker), std::string::npos);
      }
      if (operation == "ExecQuery disk") {
        EXPECT_EQ(StoredText(record).find(kDiskMarker), std::string::npos);
      }
    }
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
  FailEachAllocationInTurn(indicator, [indicator](long n, Outcome& out) { RunCall(indicator, 0, n, out); });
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
