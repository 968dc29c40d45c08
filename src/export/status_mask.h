#ifndef MACHPRINT_EXPORT_STATUS_MASK_H_
#define MACHPRINT_EXPORT_STATUS_MASK_H_

#include <cstdint>

namespace machprint {

// Identifier byte positions a, b, c, d, e, f of the status-pair mask.
struct MaskPositions {
  std::uint8_t a, b, c, d, e, f;
};

// The positions this build masks with (fixed at configure time).
MaskPositions BuildMaskPositions() noexcept;

// Masks the status pair with bytes of the identifier just written:
//   byte 0 ^= ((id[a] + id[b]) mod 256) ^ id[c]
//   byte 1 ^= ((id[d] - id[e]) mod 256) ^ id[f]
// Applying it twice with the same identifier gives back the original pair,
// which is how a server unmasks. Positions above 15 are taken modulo 16 so
// that no byte outside the identifier is ever read.
void MaskStatusPairWith(std::uint8_t status[2], const std::uint8_t id[16], MaskPositions positions) noexcept;

// MaskStatusPairWith using the build's positions.
void MaskStatusPair(std::uint8_t status[2], const std::uint8_t id[16]) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_EXPORT_STATUS_MASK_H_
