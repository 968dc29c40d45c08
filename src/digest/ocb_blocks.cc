#include "digest/ocb_blocks.h"

namespace machprint {

void DoubleBlock(const std::uint8_t* source, std::uint8_t* destination) noexcept {
  // The carry out of the top bit is taken before anything is written, and
  // byte i reads only bytes i and i+1, so the update works in place. The
  // reduction constant 0x87 stands for x^7 + x^2 + x + 1 (OCB 2.0 paper,
  // section 2).
  const std::uint8_t carry = static_cast<std::uint8_t>(0x87 & (0u - (source[0] >> 7)));
  for (int i = 0; i < 15; ++i) {
    destination[i] = static_cast<std::uint8_t>((source[i] << 1) | (source[i + 1] >> 7));
  }
  destination[15] = static_cast<std::uint8_t>((source[15] << 1) ^ carry);
}

void XorBlock(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* destination) noexcept {
  for (int i = 0; i < 16; ++i) destination[i] = a[i] ^ b[i];
}

}  // namespace machprint
