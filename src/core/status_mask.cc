/*
 * Applies the status-pair mask through the public header's C routine, with the caller's positions
 * or the build's, and turns its result of 1 into true.
 */
#include "core/status_mask.h"

#include <algorithm>

#include "machprint/machprint.h"

namespace machprint {
namespace {

constexpr MaskPositions kBuildPositions = MACHPRINT_MASK_POSITIONS_INIT;
// Position 15 compiles and 16 does not, so MaskStatusPair can drop the result: none of its
// positions is refused.
static_assert(std::all_of(kBuildPositions.begin(), kBuildPositions.end(),
                          [](std::uint8_t position) { return position < kIdSize; }),
              "the configured mask positions are identifier byte positions");

}  // namespace

MaskPositions BuildMaskPositions() noexcept { return kBuildPositions; }

bool MaskStatusPairWith(std::uint8_t status[kStatusSize], const std::uint8_t id[kIdSize],
                        const MaskPositions& positions) noexcept {
  return machprint_mask_status_at(id, status, positions.data()) == 1;
}

void MaskStatusPair(std::uint8_t status[kStatusSize], const std::uint8_t id[kIdSize]) noexcept {
  MaskStatusPairWith(status, id, kBuildPositions);
}

}  // namespace machprint
