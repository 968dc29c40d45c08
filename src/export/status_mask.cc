/*
 * Masks the two status bytes with bytes picked from the identifier, at positions given by the
 * build configuration or by the caller.
 */
#include "export/status_mask.h"

#include "machprint/machprint_config.h"

namespace machprint {
namespace {

constexpr std::uint8_t kBuildPositions[6] = MACHPRINT_MASK_POSITIONS_INIT;

}  // namespace

MaskPositions BuildMaskPositions() noexcept {
  return MaskPositions{kBuildPositions[0], kBuildPositions[1], kBuildPositions[2],
                       kBuildPositions[3], kBuildPositions[4], kBuildPositions[5]};
}

void MaskStatusPairWith(std::uint8_t status[2], const std::uint8_t id[16], MaskPositions p) noexcept {
  const auto t = [id](std::uint8_t position) -> std::uint8_t { return id[position & 15U]; };
  // With 200, 100 and 15 at a, b and c, the sum 300 wraps to 44, and 44 ^ 15 gives 35.
  const auto mask0 = static_cast<std::uint8_t>(static_cast<std::uint8_t>(t(p.a) + t(p.b)) ^ t(p.c));
  // The difference wraps as well: 5 - 10 becomes 251 before the XOR.
  const auto mask1 = static_cast<std::uint8_t>(static_cast<std::uint8_t>(t(p.d) - t(p.e)) ^ t(p.f));
  status[0] = static_cast<std::uint8_t>(status[0] ^ mask0);
  status[1] = static_cast<std::uint8_t>(status[1] ^ mask1);
}

void MaskStatusPair(std::uint8_t status[2], const std::uint8_t id[16]) noexcept {
  MaskStatusPairWith(status, id, BuildMaskPositions());
}

}  // namespace machprint
