// Replaces the global operator new/delete of the test executable that links
// machprint_test_allocator, the one allocator replacement of the tests:
// counts live blocks, can fail the n-th allocation of a window or every
// allocation of a given kind and size, and records, for every block
// freed during the window, its size, how it was allocated and whether all
// its bytes were zero at that moment. Watched kinds of block (the ciphertext
// buffer, the digest state) are also counted, freed and freed dirty.
// Allocations made while an ExemptScope lives on the thread (a fake's own
// bookkeeping) are neither numbered nor failed by the window. ExemptScope is
// header-only, so the fakes use it whether or not the allocator is linked.
//
// Everything a window reports is plain data kept in fixed storage, so a test
// can read it without allocating and disturbing the live count it checks.
// One window at a time, opened and closed on one thread.
#ifndef MACHPRINT_TESTS_TESTLIB_TRACKING_ALLOCATOR_H_
#define MACHPRINT_TESTS_TESTLIB_TRACKING_ALLOCATOR_H_

#include <cstddef>
#include <span>

namespace machprint::tracking {

enum class AllocKind : unsigned char { Scalar, Array, NothrowScalar, NothrowArray };

constexpr bool IsNothrow(AllocKind kind) noexcept {
  return kind == AllocKind::NothrowScalar || kind == AllocKind::NothrowArray;
}

struct FreedBlock {
  std::size_t size;
  AllocKind kind;
  bool allZero;
};

inline constexpr int kMaxWatchedSizes = 2;

// A kind of block whose frees are counted: its exact size, and the way it
// is allocated when `anyKind` is false. A size of 0 watches nothing.
struct Watch {
  std::size_t size = 0;
  bool anyKind = true;
  AllocKind kind = AllocKind::Scalar;
};

// What one window saw.
struct WindowReport {
  long allocations = 0;  // numbered (non-exempt) allocations
  bool failed = false;   // the allocation numbered failAt was refused
  std::size_t failedSize = 0;
  AllocKind failedKind = AllocKind::Scalar;
  // Per watch: blocks of that kind freed during the window, and how many of
  // them still held a nonzero byte.
  int freedWatched[kMaxWatchedSizes] = {};
  int freedWatchedDirty[kMaxWatchedSizes] = {};
};

// Blocks currently allocated through the replaced operators, exempt or not.
long LiveBlocks() noexcept;

// Opens a window: numbered allocations count from 1 and the one numbered
// `failAt` is refused (0: none is). Frees are recorded and watched blocks
// counted.
void BeginWindow(long failAt, Watch watch0 = {}, Watch watch1 = {}) noexcept;
WindowReport EndWindow() noexcept;

// The blocks freed during the last window, in order (the first
// kMaxRecordedFrees of them). Valid until the next BeginWindow.
inline constexpr std::size_t kMaxRecordedFrees = 4096;
std::span<const FreedBlock> FreedInLastWindow() noexcept;

// How many ExemptScopes live on this thread.
inline thread_local int tExemptDepth = 0;

// While one lives on a thread, that thread's allocations are exempt.
class ExemptScope {
 public:
  ExemptScope() noexcept { ++tExemptDepth; }
  ~ExemptScope() { --tExemptDepth; }
  ExemptScope(const ExemptScope&) = delete;
  ExemptScope& operator=(const ExemptScope&) = delete;
};

// While one of these lives, every allocation of `kind` of exactly `size`
// bytes is refused, exempt or not: a nothrow one returns null, a throwing
// one throws std::bad_alloc. Other allocations are untouched; a size of 0
// refuses nothing. This is how a test makes one allocation of the library
// fail (the digest's context or state, a lookup buffer) wherever it comes
// in the call. Not thread-safe: one at a time, on the test's thread.
class ScopedAllocationFailure {
 public:
  ScopedAllocationFailure(AllocKind kind, std::size_t size) noexcept;
  ~ScopedAllocationFailure();
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

  // How many allocations were refused so far.
  int refused() const noexcept;
};

// Refuses every nothrow array allocation (`new (std::nothrow) T[n]`) of
// exactly `size` bytes.
class ScopedArrayAllocationFailure : public ScopedAllocationFailure {
 public:
  explicit ScopedArrayAllocationFailure(std::size_t size) noexcept
      : ScopedAllocationFailure(AllocKind::NothrowArray, size) {}
};

}  // namespace machprint::tracking

#endif  // MACHPRINT_TESTS_TESTLIB_TRACKING_ALLOCATOR_H_
