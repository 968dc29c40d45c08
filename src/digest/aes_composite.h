#ifndef MACHPRINT_DIGEST_AES_COMPOSITE_H_
#define MACHPRINT_DIGEST_AES_COMPOSITE_H_

#include <cstddef>
#include <cstdint>

namespace machprint {

// Byte arithmetic of AES in the composite field GF((2^4)^2).
//
// GF(16) is taken in the polynomial basis with modulus a^4 + a + 1 (0x13). A
// composite byte with high nibble h and low nibble l stands for hY + l in
// GF(16)[Y] / (Y^2 + Y + lambda), lambda = 0x9. The basis change T maps the
// FIPS-197 field GF(2^8) (modulus x^8 + x^4 + x^3 + x + 1) isomorphically onto
// it, so sums and products carry over and the AES S-box becomes an inversion
// made of a handful of GF(16) operations plus an affine map.
//
// Everything here is free of branches and of lookups in tables larger than 16
// entries, because block encryption feeds it state and key bytes.

// Bit-matrix product over GF(2): the XOR of columns[i] for every bit i set in
// `b` (bit 0 least significant). Basis changes and the affine step are such
// products.
std::uint8_t ApplyBitMatrix(std::uint8_t b, const std::uint8_t columns[8]) noexcept;

// ApplyBitMatrix on each of `count` bytes, in place, several bytes per
// machine word: for each bit i, the bytes that have it set contribute column
// i (a mask of 0 or 1 per byte times the column byte, which no carry leaves).
// For key setup, which maps whole schedules.
void ApplyBitMatrixToBytes(std::uint8_t* bytes, std::size_t count, const std::uint8_t columns[8]) noexcept;

// Product in GF(16) by shift-and-add; both operands are 4-bit values.
std::uint8_t Gf16Multiply(std::uint8_t a, std::uint8_t b) noexcept;

// T and its inverse, as bit matrices (columns for bits 0..7).
extern const std::uint8_t kToCompositeColumns[8];
extern const std::uint8_t kFromCompositeColumns[8];

std::uint8_t MapToComposite(std::uint8_t b) noexcept;    // T
std::uint8_t MapFromComposite(std::uint8_t b) noexcept;  // T^-1

// Multiplicative inverse in the composite field; 0 maps to 0.
std::uint8_t CompositeInverse(std::uint8_t b) noexcept;

// The AES S-box and its inverse on composite bytes:
// CompositeSubBytes(T(x)) == T(S(x)), CompositeInvSubBytes(T(x)) == T(S^-1(x)).
std::uint8_t CompositeSubBytes(std::uint8_t b) noexcept;
std::uint8_t CompositeInvSubBytes(std::uint8_t b) noexcept;

// Multiplication by {02} on composite bytes: T({02} * T^-1(b)).
std::uint8_t CompositeDouble(std::uint8_t b) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_COMPOSITE_H_
