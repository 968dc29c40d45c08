#ifndef MACHPRINT_BASE_SECURE_STRING_H_
#define MACHPRINT_BASE_SECURE_STRING_H_

#include <cstddef>
#include <memory>
#include <string>

#include "base/secure_wipe.h"

namespace machprint {

// An allocator that wipes (SecureWipe) every block before it frees it: the
// blocks a growing string leaves behind as well as its last one.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    SecureWipe(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const noexcept {
    return false;
  }
};

// Text built piece by piece that the library wipes, as SecureBuffer does for
// fixed-size values: a description of a record that holds the machine's
// facts. A string short enough to sit inside the object itself never reaches
// the allocator, so the owner reserves its capacity first (more than the
// 15 or 22 bytes a string keeps inline).
using SecureString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace machprint

#endif  // MACHPRINT_BASE_SECURE_STRING_H_
