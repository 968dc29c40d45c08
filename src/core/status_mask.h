#ifndef MACHPRINT_CORE_STATUS_MASK_H_
#define MACHPRINT_CORE_STATUS_MASK_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace machprint {

// The two results of one call: the status pair (the constant 1 and the
// virtual-machine indicator) and the identifier, and the mask that ties the
// pair to the identifier.
inline constexpr std::size_t kStatusSize = 2;
inline constexpr std::size_t kIdSize = 16;

// Identifier byte positions a, b, c, d, e, f of the status-pair mask, each
// 0 to 15.
using MaskPositions = std::array<std::uint8_t, 6>;

// The positions this build masks with (fixed at configure time).
MaskPositions BuildMaskPositions() noexcept;

// Masks the status pair with bytes of the identifier:
//   byte 0 ^= ((id[a] + id[b]) mod 256) ^ id[c]
//   byte 1 ^= ((id[d] - id[e]) mod 256) ^ id[f]
// Applying it twice with the same identifier gives back the original pair,
// which is how a server unmasks. This is the public header's
// machprint_mask_status_at, the one implementation of the mask: a position
// above 15 is refused (false, the pair unchanged), never reduced.
bool MaskStatusPairWith(std::uint8_t status[kStatusSize], const std::uint8_t id[kIdSize],
                        const MaskPositions& positions) noexcept;

// MaskStatusPairWith using the build's positions, which are always valid.
void MaskStatusPair(std::uint8_t status[kStatusSize], const std::uint8_t id[kIdSize]) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_CORE_STATUS_MASK_H_
