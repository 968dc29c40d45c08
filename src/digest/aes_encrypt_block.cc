#include "digest/aes_block.h"
#include "digest/aes_block_sliced.h"

namespace machprint {

// The routine a context refers to is the bit-sliced one: same results as the
// byte-wise reference, without any table indexed by key or data, so neither
// its timing nor its memory accesses depend on them. The reference stays for
// the tests that compare the two.
void AesEncryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys) {
  AesEncryptBlockSliced(source, destination, rounds, roundKeys);
}

}  // namespace machprint
