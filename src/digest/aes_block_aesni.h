#ifndef MACHPRINT_DIGEST_AES_BLOCK_AESNI_H_
#define MACHPRINT_DIGEST_AES_BLOCK_AESNI_H_

#include <cstddef>
#include <cstdint>

namespace machprint {

// AES encryption with the processor's AES instructions (AES-NI, with SSE2),
// on x86 and x86-64 builds by GCC or Clang. The rest of the library is
// compiled for the baseline processor; only this routine is compiled for the
// instructions, and it may only run where AesNiAvailable() says so.

// True when CPUID reports both AES-NI and SSE2. Always false on other
// processors and compilers.
bool AesNiAvailable() noexcept;

// Same contract and results as AesEncryptBlocksSliced: `blocks` 16-byte blocks
// from `source` to `destination` (the same buffer or separate ones, any
// alignment), Nr = `rounds`, composite-form round keys as a context stores
// them. The round keys are brought back to the standard basis on every call
// by a bit-matrix product on all sixteen bytes at once (compare and mask, no
// lookup), and each block takes the same instructions whatever its value.
void AesEncryptBlocksAesNi(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                           std::int32_t rounds, const std::uint8_t* roundKeys);

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_AESNI_H_
