#ifndef MACHPRINT_TESTS_FAKES_ALLOCATION_FAILURE_H_
#define MACHPRINT_TESTS_FAKES_ALLOCATION_FAILURE_H_

#include <cstddef>

namespace machprint::testing {

// While one of these lives, every nothrow array allocation
// (`new (std::nothrow) T[n]`) of exactly `size` bytes returns null instead
// of allocating. Other allocations are untouched. Link
// machprint_test_fakes (allocation_failure.cc replaces the nothrow array
// operator new of the test executable) to use it. Not thread-safe: one at a
// time, on the test's thread.
class ScopedArrayAllocationFailure {
 public:
  explicit ScopedArrayAllocationFailure(std::size_t size) noexcept;
  ~ScopedArrayAllocationFailure();
  ScopedArrayAllocationFailure(const ScopedArrayAllocationFailure&) = delete;
  ScopedArrayAllocationFailure& operator=(const ScopedArrayAllocationFailure&) = delete;

  // How many allocations were refused so far.
  int refused() const noexcept;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_FAKES_ALLOCATION_FAILURE_H_
