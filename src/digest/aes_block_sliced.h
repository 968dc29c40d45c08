#ifndef MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_
#define MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_

#include <cstdint>

namespace machprint {

// One-block AES encryption over composite-field round keys, bit-sliced: the
// 16 state bytes are held as 8 bit-planes of 16 bits in two 64-bit words and
// every step (S-box included) is computed with AND, XOR, shifts and rotations
// by constants. It takes no branch and reads no address that depends on the
// key or the data, on any processor.
//
// Same contract and results as AesEncryptBlockReference: `source` and
// `destination` are 16-byte blocks in FIPS-197 byte order (they may be the
// same block), `rounds` is Nr (10, 12 or 14) and `roundKeys` holds the
// 16 * (Nr + 1) round-key bytes in composite form as a context stores them.
// No alignment is required of any pointer.
void AesEncryptBlockSliced(const std::uint8_t* source, std::uint8_t* destination,
                           std::int32_t rounds, const std::uint8_t* roundKeys);

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_SLICED_H_
