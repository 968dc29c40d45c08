#include "fakes/allocation_failure.h"

#include <cstddef>
#include <new>

namespace machprint::testing {
namespace {

bool armed = false;
std::size_t failingSize = 0;
int refusedCount = 0;

}  // namespace

ScopedArrayAllocationFailure::ScopedArrayAllocationFailure(std::size_t size) noexcept {
  armed = true;
  failingSize = size;
  refusedCount = 0;
}

ScopedArrayAllocationFailure::~ScopedArrayAllocationFailure() { armed = false; }

int ScopedArrayAllocationFailure::refused() const noexcept { return refusedCount; }

}  // namespace machprint::testing

// The replaceable nothrow array form. When not refusing it does what the
// standard library's version does (the throwing form, with the exception
// caught), so the block comes from the usual allocator and the usual
// operator delete[] releases it, under the sanitizers too.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (machprint::testing::armed && size == machprint::testing::failingSize) {
    ++machprint::testing::refusedCount;
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}
