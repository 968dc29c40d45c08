// Wiping and release, proven in the optimised build: the heap blocks through
// the tracking allocator, the record through the stack bytes it occupied.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "core/call_support.h"
#include "digest/aes_context.h"
#include "machprint/machprint.h"
#include "testlib/record_finder.h"
#include "testlib/tracking_allocator.h"

namespace machprint::testing_export {
namespace {

using tracking::AllocKind;
using tracking::FreedBlock;

constexpr Id kZeroId{};

#if defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_NOINLINE __attribute__((noinline))
#else
#define MACHPRINT_NOINLINE
#endif

struct ScannedCall {
  CallResult result;
  std::uintptr_t recordAddress = 0;
  std::uintptr_t callerFrame = 0;
  std::size_t nonzeroRecordBytes = 0;
};

// Runs one call and then reads the stack bytes the record occupied in the
// callee's (now finished) frame. Between the return and the scan nothing is
// called: a call would reuse that frame. The loads go through a volatile
// pointer made from an integer, so the optimiser can neither drop them nor
// reason about the memory. The bytes lie below this still-live frame, where
// nothing else on this thread writes in the meantime (no signal handlers
// are installed and no asynchronous procedure calls are pending).
MACHPRINT_NOINLINE ScannedCall CallAndScanRecord(FactsPlatform& platform, RecordObserver* observer) {
  ScannedCall scanned;
  volatile std::uint8_t frameMarker = 0;
  scanned.callerFrame = reinterpret_cast<std::uintptr_t>(&frameMarker);
  scanned.result.status.fill(0xCC);
  scanned.result.id.fill(0xCC);
  testing::RecordFinder finder(observer);
  scanned.result.ok = ComputeHardwareId(platform, scanned.result.status.data(), scanned.result.id.data(), &finder);
  scanned.recordAddress = finder.address;
  if (scanned.recordAddress != 0) {
    const volatile std::uint8_t* bytes = reinterpret_cast<const volatile std::uint8_t*>(scanned.recordAddress);
    for (std::size_t i = 0; i < kRecordSize; ++i) scanned.nonzeroRecordBytes += bytes[i] != 0 ? 1 : 0;
  }
  return scanned;
}

// The control for the method: a frame that leaves sensitive bytes behind is
// seen as such by the same kind of scan.
MACHPRINT_NOINLINE std::uintptr_t LeaveBytesBehind(std::uint8_t value) {
  volatile std::uint8_t buffer[kRecordSize];
  for (std::size_t i = 0; i < kRecordSize; ++i) buffer[i] = value;
  return reinterpret_cast<std::uintptr_t>(&buffer[0]);
}

MACHPRINT_NOINLINE std::size_t NonzeroBytesLeftBehind() {
  const std::uintptr_t address = LeaveBytesBehind(0xA5);
  const volatile std::uint8_t* bytes = reinterpret_cast<const volatile std::uint8_t*>(address);
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < kRecordSize; ++i) nonzero += bytes[i] != 0 ? 1 : 0;
  return nonzero;
}

TEST(StackScan, SeesBytesAFinishedFrameLeftBehind) { EXPECT_EQ(NonzeroBytesLeftBehind(), kRecordSize); }

// Checks the record was filled while the call ran (so the address is right).
class NonzeroAtObservation final : public RecordObserver {
 public:
  void OnRecord(const MachineRecord& record, std::size_t) override {
    address = reinterpret_cast<std::uintptr_t>(&record);
    for (std::uint8_t b : record.bytes) nonzero += b != 0 ? 1 : 0;
  }
  std::uintptr_t address = 0;
  std::size_t nonzero = 0;
};

bool IsStateBlock(const FreedBlock& block) {
  return block.kind == AllocKind::NothrowScalar && block.size == sizeof(OcbState);
}
bool IsCiphertextBlock(const FreedBlock& block) { return block.size == kRecordSize; }

std::size_t ContextBytes() {
  std::int32_t size = 0;
  static_cast<void>(AesContextSize(&size));
  return static_cast<std::size_t>(size);
}

struct WipeRow {
  const char* name;
  // An allocation the tracking allocator refuses (a size of 0: none).
  AllocKind refusedKind;
  std::size_t refusedSize;
  bool observerThrows;
  bool succeeds;
  int stateBlocks;  // OcbState blocks expected freed
};

class Wiping : public ::testing::TestWithParam<WipeRow> {};

TEST_P(Wiping, RecordCiphertextAndStateAreZeroWhenGivenUp) {
  const WipeRow& row = GetParam();
  FakeFacts facts = TypicalMachine();
  facts.indicator = 0;

  class Observer final : public RecordObserver {
   public:
    explicit Observer(bool throws) : throws_(throws) {}
    void OnRecord(const MachineRecord& record, std::size_t length) override {
      inner.OnRecord(record, length);
      if (throws_) throw std::runtime_error("observer");
    }
    NonzeroAtObservation inner;

   private:
    bool throws_;
  } observer(row.observerThrows);

  // The fakes keep what they log until they go: blocks are counted around
  // the platform's whole life.
  const long liveBefore = tracking::LiveBlocks();
  ScannedCall scanned;
  {
    FactsPlatform platform(facts);
    const tracking::ScopedAllocationFailure refuse(row.refusedKind, row.refusedSize);
    tracking::BeginWindow(0);
    scanned = CallAndScanRecord(platform, &observer);
    tracking::EndWindow();
  }
  const long liveAfter = tracking::LiveBlocks();

  EXPECT_EQ(scanned.result.ok, row.succeeds);
  if (!row.succeeds) {
    EXPECT_EQ(scanned.result.id, kZeroId);
    EXPECT_EQ(scanned.result.status, (Pair{1, 0}));
  }

  // The record: found, on this thread's stack below the caller, filled
  // during the call, zero afterwards.
  ASSERT_NE(scanned.recordAddress, 0U);
  EXPECT_LT(scanned.recordAddress + kRecordSize, scanned.callerFrame) << "record not in a deeper stack frame";
  if (row.refusedSize == 0) {  // the digest was made and the observer ran
    EXPECT_EQ(observer.inner.address, scanned.recordAddress);
    EXPECT_GT(observer.inner.nonzero, 100U);
  }
  EXPECT_EQ(scanned.nonzeroRecordBytes, 0U);

  // The heap blocks: every ciphertext buffer and state freed all zero.
  int ciphertextBlocks = 0;
  int stateBlocks = 0;
  for (const FreedBlock& block : tracking::FreedInLastWindow()) {
    if (IsCiphertextBlock(block)) {
      ++ciphertextBlocks;
      EXPECT_TRUE(block.allZero) << "ciphertext buffer freed with data in it";
    }
    if (IsStateBlock(block)) {
      ++stateBlocks;
      EXPECT_TRUE(block.allZero) << "OCB state freed with data in it";
    }
  }
  EXPECT_EQ(ciphertextBlocks, 1);
  EXPECT_EQ(stateBlocks, row.stateBlocks);
  EXPECT_EQ(liveAfter, liveBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Call, Wiping,
    ::testing::Values(WipeRow{"Success", AllocKind::Scalar, 0, false, true, 1},
                      // The state cannot be had: OcbSetup throws std::bad_alloc.
                      WipeRow{"NoMemoryForTheState", AllocKind::NothrowScalar, sizeof(OcbState), false, false, 0},
                      // The context cannot be had: std::bad_alloc unwinds the frame.
                      WipeRow{"NoMemoryForTheContext", AllocKind::Array, ContextBytes(), false, false, 0},
                      // After the digest: the ciphertext holds the encrypted record.
                      WipeRow{"ExceptionAfterDigest", AllocKind::Scalar, 0, true, false, 1}),
    [](const ::testing::TestParamInfo<WipeRow>& info) { return std::string(info.param.name); });

// Fails the 1st, 2nd, ... allocation of the call until the call makes fewer
// allocations than the failing number. Every run must release everything and
// wipe what it made; a run either fails with the failure values or, where
// the failure is absorbed, succeeds with a consistent result. Losing the
// ciphertext buffer, the cipher context or the state always fails the call.
// (The platform's own buffers, the account lookup's and the adapter list's,
// belong to the protocols, whose allocations tests/collectors fails in turn.)
TEST(AllocationFailure, AtEveryAllocationOfTheCall) {
  for (std::uint8_t indicator : {std::uint8_t{0}, std::uint8_t{7}}) {
    FakeFacts facts = TypicalMachine();
    facts.indicator = indicator;
    const Id baseline = ExpectedId(facts);

    int failures = 0;
    bool ciphertextFailed = false;
    bool stateFailed = false;
    for (long failAt = 1;; ++failAt) {
      SCOPED_TRACE("indicator " + std::to_string(indicator) + ", failing allocation " + std::to_string(failAt));
      const long liveBefore = tracking::LiveBlocks();
      ScannedCall scanned;
      tracking::WindowReport window;
      {
        FactsPlatform platform(facts);
        tracking::BeginWindow(failAt);
        scanned = CallAndScanRecord(platform, nullptr);
        window = tracking::EndWindow();
      }
      const long liveAfter = tracking::LiveBlocks();

      EXPECT_EQ(liveAfter, liveBefore) << "leak";
      EXPECT_EQ(scanned.nonzeroRecordBytes, 0U);
      for (const FreedBlock& block : tracking::FreedInLastWindow()) {
        if (IsCiphertextBlock(block) || IsStateBlock(block)) {
          EXPECT_TRUE(block.allZero);
        }
      }
      if (!window.failed) {
        EXPECT_TRUE(scanned.result.ok);
        EXPECT_EQ(scanned.result.id, baseline);
        break;
      }

      const bool essential = window.failedSize == kRecordSize ||
                             (window.failedKind == AllocKind::NothrowScalar && window.failedSize == sizeof(OcbState));
      ciphertextFailed |= window.failedSize == kRecordSize;
      stateFailed |= window.failedKind == AllocKind::NothrowScalar && window.failedSize == sizeof(OcbState);
      if (scanned.result.ok) {
        EXPECT_FALSE(essential);
        unsigned char unmasked = 0xEE;
        EXPECT_EQ(machprint_unmask_status(scanned.result.id.data(), scanned.result.status.data(), &unmasked), 1);
        EXPECT_EQ(unmasked, indicator);
      } else {
        ++failures;
        EXPECT_EQ(scanned.result.id, kZeroId);
        EXPECT_EQ(scanned.result.status, (Pair{1, indicator}));
      }
      ASSERT_LT(failAt, 10000) << "the call never got through";
    }
    EXPECT_TRUE(ciphertextFailed);
    EXPECT_TRUE(stateFailed);
    EXPECT_GT(failures, 2);
  }
}

}  // namespace
}  // namespace machprint::testing_export
