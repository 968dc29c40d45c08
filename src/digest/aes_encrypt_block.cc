#include "digest/aes_block.h"

namespace machprint {

void AesEncryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys) {
  AesEncryptBlockReference(source, destination, rounds, roundKeys);
}

}  // namespace machprint
