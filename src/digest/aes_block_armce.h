#ifndef MACHPRINT_DIGEST_AES_BLOCK_ARMCE_H_
#define MACHPRINT_DIGEST_AES_BLOCK_ARMCE_H_

#include <cstddef>
#include <cstdint>

namespace machprint {

// AES encryption with the ARMv8 Cryptography Extensions (AESE, AESMC), on
// 64-bit ARM Linux builds by GCC or Clang. The rest of the library is
// compiled for the baseline ARMv8-A processor; only this routine is compiled
// for the extension, and it may only run where AesArmCeAvailable() says so.

// True when the kernel reports HWCAP_AES (base's ReadProcessorFeatures).
// Always false on other processors, systems and compilers.
bool AesArmCeAvailable() noexcept;

// Same contract and results as AesEncryptBlocksSliced (see
// AesEncryptBlocksAesNi): the composite-form round keys are brought back to
// the standard basis on every call by a bit-matrix product on all sixteen
// bytes at once (test and mask, no lookup), and each block takes the same
// instructions whatever its value.
void AesEncryptBlocksArmCe(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                           std::int32_t rounds, const std::uint8_t* roundKeys);

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_ARMCE_H_
