// Replaces the global operator new/delete of the fault-injection test
// executable: counts live blocks, fails the n-th allocation of a window, and
// checks that watched blocks (the ciphertext buffer, the digest state) are all
// zero when they are freed. Allocations made while an ExemptScope lives on the
// thread (the fakes' own bookkeeping) are neither numbered nor failed.
//
// Everything it reports is plain data, so a test can read the results of a
// window without allocating and disturbing the live count it is checking.
#ifndef MACHPRINT_TESTS_RELIABILITY_COUNTING_ALLOCATOR_H_
#define MACHPRINT_TESTS_RELIABILITY_COUNTING_ALLOCATOR_H_

#include <cstddef>

namespace machprint::reliability {

enum class AllocKind : unsigned char { Scalar, Array, NothrowScalar, NothrowArray };

constexpr bool IsNothrow(AllocKind kind) noexcept {
  return kind == AllocKind::NothrowScalar || kind == AllocKind::NothrowArray;
}

inline constexpr int kMaxWatchedSizes = 2;

// A kind of block whose frees are checked: its exact size, and the way it is
// allocated when `anyKind` is false.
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
  // Per watch: blocks of that kind freed during the window,
  // and how many of them still held a nonzero byte.
  int freedWatched[kMaxWatchedSizes] = {};
  int freedWatchedDirty[kMaxWatchedSizes] = {};
};

// Blocks currently allocated through the replaced operators, exempt or not.
long LiveBlocks() noexcept;

// Opens a window: numbered allocations count from 1 and the one numbered
// `failAt` is refused (0: none is). Frees of watched blocks are checked for
// leftover bytes. One window at a time, on one thread.
void BeginWindow(long failAt, Watch watch0, Watch watch1) noexcept;
WindowReport EndWindow() noexcept;

// While one lives on a thread, that thread's allocations are exempt.
class ExemptScope {
 public:
  ExemptScope() noexcept;
  ~ExemptScope();
  ExemptScope(const ExemptScope&) = delete;
  ExemptScope& operator=(const ExemptScope&) = delete;
};

}  // namespace machprint::reliability

#endif  // MACHPRINT_TESTS_RELIABILITY_COUNTING_ALLOCATOR_H_
