// Replaces the global operator new/delete of the test executable with a
// tracking allocator: counts live blocks, can fail the n-th allocation of a
// window, and records, for every block it frees, its size, how it was
// allocated and whether all its bytes were zero at that moment.
#ifndef MACHPRINT_TESTS_EXPORT_TRACKING_ALLOCATOR_H_
#define MACHPRINT_TESTS_EXPORT_TRACKING_ALLOCATOR_H_

#include <cstddef>
#include <vector>

namespace machprint::tracking {

enum class AllocKind : unsigned char { Scalar, Array, NothrowScalar, NothrowArray };

struct FreedBlock {
  std::size_t size;
  AllocKind kind;
  bool allZero;
};

struct FailedAllocation {
  bool happened = false;
  std::size_t size = 0;
  AllocKind kind = AllocKind::Scalar;
};

// Live blocks allocated through the replaced operators.
long LiveBlocks() noexcept;

// Starts a recording window: allocations are counted from 1 and the
// allocation numbered `failAt` fails (0: none fails); frees are recorded.
void BeginWindow(long failAt) noexcept;
// Ends the window and returns what it saw.
struct Window {
  long allocations = 0;
  FailedAllocation failed;
  std::vector<FreedBlock> freed;
};
Window EndWindow();

}  // namespace machprint::tracking

#endif  // MACHPRINT_TESTS_EXPORT_TRACKING_ALLOCATOR_H_
