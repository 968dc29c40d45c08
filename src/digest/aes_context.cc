#include <cstdint>

#include "digest/aes_context.h"

namespace machprint {

AesContext* AesContextAt(void* buffer) noexcept {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t aligned = (address + 15u) & ~static_cast<std::uintptr_t>(15u);
  return reinterpret_cast<AesContext*>(static_cast<std::uint8_t*>(buffer) + (aligned - address));
}

const AesContext* AesContextAt(const void* buffer) noexcept { return AesContextAt(const_cast<void*>(buffer)); }

AesStatus AesContextSize(std::int32_t* size) {
  if (size == nullptr) return AesStatus::NullArgument;
  // 15 bytes of slack let the record start at the next 16-byte boundary
  // wherever the allocator put the buffer.
  *size = static_cast<std::int32_t>(sizeof(AesContext) + 15);
  return AesStatus::Ok;
}

}  // namespace machprint
