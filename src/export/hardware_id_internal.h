#ifndef MACHPRINT_EXPORT_HARDWARE_ID_INTERNAL_H_
#define MACHPRINT_EXPORT_HARDWARE_ID_INTERNAL_H_

#include <cstdint>

#include "digest/ocb.h"
#include "export/hardware_id.h"

namespace machprint::internal {

// The two digest operations one call makes. Production always uses
// RealDigestOps(); tests substitute failing or observing versions to reach
// the digest failure paths that the real ones only take under memory
// exhaustion or never.
struct DigestOps {
  bool (*setup)(DigestHolder& holder);
  int (*encrypt)(const std::uint8_t* nonce, const std::uint8_t* message, const OcbState& state, std::uint32_t length,
                 std::uint8_t* ciphertext, std::uint8_t* tag);
};

const DigestOps& RealDigestOps() noexcept;

// ComputeHardwareId with the digest operations given explicitly.
bool ComputeHardwareIdWith(const DigestOps& ops, Platform& platform, std::uint8_t* status, std::uint8_t* id,
                           RecordObserver* observer) noexcept;

}  // namespace machprint::internal

#endif  // MACHPRINT_EXPORT_HARDWARE_ID_INTERNAL_H_
