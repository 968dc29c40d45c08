#ifndef MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_
#define MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_

#include <cstddef>
#include <cstdint>

namespace machprint {

// Bit-sliced AES encryption over composite-field round keys: the state bytes
// of several blocks are held as 8 bit-planes (in machine words or SSE2
// registers) and every step (S-box included) is computed with AND, XOR,
// shifts, rotations and shuffles by constants. It takes no branch and reads no address that depends on the key
// or the data, on any processor.
//
// Same results as AesEncryptBlockReference block by block: `source` and
// `destination` hold `blocks` 16-byte blocks in FIPS-197 byte order (they may
// be the same buffer), `rounds` is Nr (10, 12 or 14) and `roundKeys` holds
// the 16 * (Nr + 1) round-key bytes in composite form as a context stores
// them. No alignment is required of any pointer.

// In machine words: four blocks per pass in 64-bit words on 64-bit
// processors, two in 32-bit words on 32-bit ones (on those a 64-bit gate costs
// two instructions, so two blocks in 32-bit words cost no more per block). A
// call with fewer blocks still costs a whole pass.
void AesEncryptBlocksSliced(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                            std::int32_t rounds, const std::uint8_t* roundKeys);

// The same in SSE2 registers, eight blocks per pass, on x86 and x86-64 builds
// by GCC or Clang. Only where AesSlicedSse2Available() says so: always on
// x86-64, where CPUID reports SSE2 on 32-bit x86, never elsewhere.
bool AesSlicedSse2Available() noexcept;
void AesEncryptBlocksSlicedSse2(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                                std::int32_t rounds, const std::uint8_t* roundKeys);

// One block: AesEncryptBlocksSliced with a count of 1.
void AesEncryptBlockSliced(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                           const std::uint8_t* roundKeys);

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_
