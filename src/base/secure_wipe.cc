#include "base/secure_wipe.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__GLIBC__) || defined(__OpenBSD__) || defined(__FreeBSD__)
#include <string.h>  // explicit_bzero
#define MACHPRINT_HAVE_EXPLICIT_BZERO 1
#endif

namespace machprint {

void SecureWipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
#if defined(_WIN32)
  // A volatile-pointer loop the compiler keeps by contract.
  SecureZeroMemory(data, size);
#elif defined(MACHPRINT_HAVE_EXPLICIT_BZERO)
  explicit_bzero(data, size);
#else
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
  // Tell the optimiser the zeroed memory may be read by someone it can't see.
  __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
#endif
}

}  // namespace machprint
