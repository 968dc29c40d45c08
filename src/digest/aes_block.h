#ifndef MACHPRINT_DIGEST_AES_BLOCK_H_
#define MACHPRINT_DIGEST_AES_BLOCK_H_

#include <cstdint>

namespace machprint {

// One-block AES routines over composite-field round keys (see AesContext).
// Each takes the 16-byte source and destination blocks in FIPS-197 byte
// order (column-major state), the round count Nr and 16 * (Nr + 1) bytes of
// round keys; each reads the whole source before it writes the destination,
// so the two may be the same block.

// The encryption routine a context refers to.
void AesEncryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys);

// The byte-wise reference encryption: one byte at a time through the
// composite-field S-box, ShiftRows and MixColumns. AesEncryptBlock must give
// exactly its results.
void AesEncryptBlockReference(const std::uint8_t* source, std::uint8_t* destination,
                              std::int32_t rounds, const std::uint8_t* roundKeys);

// The FIPS-197 equivalent inverse cipher (section 5.3.5) over the decryption
// round keys of a context.
void AesDecryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys);

// ShiftRows as a byte permutation of the column-major state: new s[i] is old
// s[kAesShiftRowsSource[i]] (row r of column c comes from column c + r).
inline constexpr std::uint8_t kAesShiftRowsSource[16] = {0, 5, 10, 15, 4, 9, 14, 3,
                                                         8, 13, 2, 7, 12, 1, 6, 11};

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_H_
