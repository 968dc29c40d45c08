#include "digest/ocb_blocks.h"

namespace machprint {

void DoubleBlock(const std::uint8_t* source, std::uint8_t* destination) noexcept {
  // The whole source is read before anything is written, so the update works
  // in place.
  StoreOcbBlock(destination, Double(LoadOcbBlock(source)));
}

}  // namespace machprint
