#ifndef MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_
#define MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_

#include <cstddef>
#include <cstdint>

namespace machprint {

// Bit-sliced AES encryption over composite-field round keys: the state bytes
// of several blocks are held as 8 bit-planes in machine words and every step
// (S-box included) is computed with AND, XOR, shifts and rotations by
// constants. It takes no branch and reads no address that depends on the key
// or the data, on any processor.
//
// Same results as AesEncryptBlockReference block by block: `source` and
// `destination` hold `blocks` 16-byte blocks in FIPS-197 byte order (they may
// be the same buffer), `rounds` is Nr (10, 12 or 14) and `roundKeys` holds
// the 16 * (Nr + 1) round-key bytes in composite form as a context stores
// them. No alignment is required of any pointer.

// Planes are as wide as the processor's registers: on 32-bit processors a
// 64-bit gate costs two instructions, so two blocks in 32-bit words cost no
// more per block than four in 64-bit words would. Tests build the other width
// too, by defining the macro.
#ifndef MACHPRINT_SLICED_PLANE_BITS
#if UINTPTR_MAX > 0xFFFFFFFFu
#define MACHPRINT_SLICED_PLANE_BITS 64
#else
#define MACHPRINT_SLICED_PLANE_BITS 32
#endif
#endif

// Blocks encrypted together in one pass: four with 64-bit planes, two with
// 32-bit ones. A call with fewer blocks still costs a whole pass.
inline constexpr int kAesSlicedBlocksPerPass = MACHPRINT_SLICED_PLANE_BITS / 16;

void AesEncryptBlocksSliced(const std::uint8_t* source, std::uint8_t* destination,
                            std::size_t blocks, std::int32_t rounds,
                            const std::uint8_t* roundKeys);

// The same in SSE2 registers, eight blocks per pass, on x86 and x86-64 builds
// by GCC or Clang. Only where AesSlicedSse2Available() says so: always on
// x86-64, where CPUID reports SSE2 on 32-bit x86, never elsewhere.
bool AesSlicedSse2Available() noexcept;
void AesEncryptBlocksSlicedSse2(const std::uint8_t* source, std::uint8_t* destination,
                                std::size_t blocks, std::int32_t rounds,
                                const std::uint8_t* roundKeys);

// One block: AesEncryptBlocksSliced with a count of 1.
void AesEncryptBlockSliced(const std::uint8_t* source, std::uint8_t* destination,
                           std::int32_t rounds, const std::uint8_t* roundKeys);

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_
