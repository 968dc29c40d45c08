#ifndef MACHPRINT_BASE_SECURE_WIPE_H_
#define MACHPRINT_BASE_SECURE_WIPE_H_

#include <cstddef>

namespace machprint {

// Sets `size` bytes at `data` to zero in a way the compiler may not drop, even
// when the memory is never read again (the usual fate of a wiped buffer).
// Every wipe in the library goes through here. `data` may be null when `size`
// is zero.
void SecureWipe(void* data, std::size_t size) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_BASE_SECURE_WIPE_H_
