#ifndef MACHPRINT_DIGEST_OCB_BLOCKS_H_
#define MACHPRINT_DIGEST_OCB_BLOCKS_H_

#include <cstdint>

namespace machprint {

// 16-byte block arithmetic of OCB in GF(2^128): byte 0 is the most
// significant byte and bit 7 the most significant bit of each byte.

// destination = source * x, reduced by x^128 + x^7 + x^2 + x + 1 (0x87).
// destination may be source.
void DoubleBlock(const std::uint8_t* source, std::uint8_t* destination) noexcept;

// destination = a XOR b, byte-wise. destination may be a or b.
void XorBlock(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* destination) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_OCB_BLOCKS_H_
