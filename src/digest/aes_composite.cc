#include "digest/aes_composite.h"

#include <cstring>
#include <type_traits>

namespace machprint {
namespace {

// All-ones when bit `i` of `v` is set, else zero: selects without branching.
inline std::uint8_t BitMask(std::uint8_t v, int i) noexcept {
  return static_cast<std::uint8_t>(0u - ((static_cast<unsigned>(v) >> i) & 1u));
}

// GF(16) tables, indexed by a nibble: x^2, lambda * x^2 with lambda = 0x9 (the
// constant of the composite modulus), and x^-1 with 0 -> 0.
constexpr std::uint8_t kGf16Square[16] = {0x0, 0x1, 0x4, 0x5, 0x3, 0x2, 0x7, 0x6,
                                          0xc, 0xd, 0x8, 0x9, 0xf, 0xe, 0xb, 0xa};
constexpr std::uint8_t kGf16LambdaSquare[16] = {0x0, 0x9, 0x2, 0xb, 0x8, 0x1, 0xa, 0x3,
                                                0x6, 0xf, 0x4, 0xd, 0xe, 0x7, 0xc, 0x5};
constexpr std::uint8_t kGf16Inverse[16] = {0x0, 0x1, 0x9, 0xe, 0xd, 0xb, 0x7, 0x6,
                                           0xf, 0x2, 0xc, 0x5, 0xa, 0x4, 0x3, 0x8};

// The FIPS-197 affine matrix A (section 5.1.1) conjugated into the composite
// basis, T * A * T^-1, and its inverse T * A^-1 * T^-1. The affine constant
// {63} becomes T({63}) = {c2}.
constexpr std::uint8_t kSubBytesColumns[8] = {0x10, 0x22, 0x55, 0x82, 0x41, 0x34, 0x40, 0x2a};
constexpr std::uint8_t kInvSubBytesColumns[8] = {0x50, 0x36, 0x15, 0x82, 0x01, 0x34, 0x40, 0x3e};
constexpr std::uint8_t kSubBytesConstant = 0xc2;

// Doubling split by nibble: D(b) = kDoubleLow[b & 15] ^ kDoubleHigh[b >> 4],
// with kDoubleLow[n] = D(n) and kDoubleHigh[n] = D(16n); D is linear over
// GF(2), so the two halves add.
constexpr std::uint8_t kDoubleLow[16] = {0x00, 0x2e, 0x4f, 0x61, 0x8d, 0xa3, 0xc2, 0xec,
                                         0x39, 0x17, 0x76, 0x58, 0xb4, 0x9a, 0xfb, 0xd5};
constexpr std::uint8_t kDoubleHigh[16] = {0x00, 0xc1, 0xb2, 0x73, 0x54, 0x95, 0xe6, 0x27,
                                          0xa8, 0x69, 0x1a, 0xdb, 0xfc, 0x3d, 0x4e, 0x8f};

}  // namespace

// Columns of T (bits 0..7) and of T^-1. Each was checked to be a field
// isomorphism: T(a * b) equals the composite product of T(a) and T(b).
const std::uint8_t kToCompositeColumns[8] = {0x01, 0x2e, 0x49, 0x43, 0x35, 0xd0, 0x3d, 0xe9};
const std::uint8_t kFromCompositeColumns[8] = {0x01, 0x5c, 0xe0, 0x50, 0x1f, 0xee, 0x55, 0x6a};

std::uint8_t ApplyBitMatrix(std::uint8_t b, const std::uint8_t columns[8]) noexcept {
  std::uint8_t result = 0;
  for (int i = 0; i < 8; ++i) result ^= columns[i] & BitMask(b, i);
  return result;
}

void ApplyBitMatrixToBytes(std::uint8_t* bytes, std::size_t count, const std::uint8_t columns[8]) noexcept {
  using Word = std::conditional_t<(sizeof(void*) >= 8), std::uint64_t, std::uint32_t>;
  constexpr Word kLowBits = static_cast<Word>(~Word{0} / 0xFF);  // 0x0101...01
  std::size_t i = 0;
  for (; i + sizeof(Word) <= count; i += sizeof(Word)) {
    Word in;
    std::memcpy(&in, bytes + i, sizeof in);
    Word out = 0;
    for (int bit = 0; bit < 8; ++bit) out ^= ((in >> bit) & kLowBits) * columns[bit];
    std::memcpy(bytes + i, &out, sizeof out);
  }
  for (; i < count; ++i) bytes[i] = ApplyBitMatrix(bytes[i], columns);
}

std::uint8_t Gf16Multiply(std::uint8_t a, std::uint8_t b) noexcept {
  std::uint8_t result = 0;
  a &= 0x0f;
  for (int i = 0; i < 4; ++i) {
    result ^= a & BitMask(b, i);
    // a * alpha: shift, then reduce by alpha^4 = alpha + 1 when bit 3 was set.
    a = static_cast<std::uint8_t>((a << 1) ^ (0x13 & BitMask(a, 3)));
  }
  return result;
}

std::uint8_t MapToComposite(std::uint8_t b) noexcept { return ApplyBitMatrix(b, kToCompositeColumns); }

std::uint8_t MapFromComposite(std::uint8_t b) noexcept { return ApplyBitMatrix(b, kFromCompositeColumns); }

std::uint8_t CompositeInverse(std::uint8_t b) noexcept {
  // (hY + l)^-1 = (h*d)Y + (h + l)*d with d = (h*l + l^2 + lambda*h^2)^-1:
  // multiplying out and reducing by Y^2 = Y + lambda gives 0*Y + 1. The
  // norm is zero only for b = 0, and the table maps 0 to 0.
  const std::uint8_t h = static_cast<std::uint8_t>(b >> 4);
  const std::uint8_t l = static_cast<std::uint8_t>(b & 0x0f);
  const std::uint8_t norm = Gf16Multiply(h, l) ^ kGf16Square[l] ^ kGf16LambdaSquare[h];
  const std::uint8_t d = kGf16Inverse[norm];
  return static_cast<std::uint8_t>((Gf16Multiply(h, d) << 4) | Gf16Multiply(h ^ l, d));
}

std::uint8_t CompositeSubBytes(std::uint8_t b) noexcept {
  return ApplyBitMatrix(CompositeInverse(b), kSubBytesColumns) ^ kSubBytesConstant;
}

std::uint8_t CompositeInvSubBytes(std::uint8_t b) noexcept {
  return CompositeInverse(ApplyBitMatrix(b ^ kSubBytesConstant, kInvSubBytesColumns));
}

std::uint8_t CompositeDouble(std::uint8_t b) noexcept { return kDoubleLow[b & 0x0f] ^ kDoubleHigh[b >> 4]; }

}  // namespace machprint
