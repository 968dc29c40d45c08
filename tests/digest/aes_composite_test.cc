// Field arithmetic of the composite-field AES, checked against plain
// GF(2^8) arithmetic computed here from the definitions.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_composite.h"
#include "digest/aes_tables.h"

namespace machprint {
namespace {

// Carry-less product reduced by `modulus` (whose top bit is `width`).
unsigned PolyMultiply(unsigned a, unsigned b, unsigned modulus, int width) {
  unsigned result = 0;
  for (; b != 0; b >>= 1) {
    if (b & 1) result ^= a;
    a <<= 1;
    if (a & (1u << width)) a ^= modulus;
  }
  return result;
}

std::uint8_t Gf256Multiply(std::uint8_t a, std::uint8_t b) {
  return static_cast<std::uint8_t>(PolyMultiply(a, b, 0x11b, 8));
}

std::uint8_t Gf256Inverse(std::uint8_t a) {
  if (a == 0) return 0;
  for (unsigned x = 1; x < 256; ++x) {
    if (Gf256Multiply(a, static_cast<std::uint8_t>(x)) == 1) return static_cast<std::uint8_t>(x);
  }
  return 0;
}

// The S-box from its definition (FIPS-197 section 5.1.1): inverse, then the
// affine map b_i ^ b_(i+4) ^ b_(i+5) ^ b_(i+6) ^ b_(i+7) ^ c_i with c = {63}.
std::array<std::uint8_t, 256> DefinedSbox() {
  std::array<std::uint8_t, 256> sbox{};
  for (unsigned a = 0; a < 256; ++a) {
    const unsigned x = Gf256Inverse(static_cast<std::uint8_t>(a));
    unsigned r = 0x63;
    for (int i = 0; i < 8; ++i) {
      const unsigned bit =
          (x >> i) ^ (x >> ((i + 4) % 8)) ^ (x >> ((i + 5) % 8)) ^ (x >> ((i + 6) % 8)) ^ (x >> ((i + 7) % 8));
      r ^= (bit & 1) << i;
    }
    sbox[a] = static_cast<std::uint8_t>(r);
  }
  return sbox;
}

TEST(AesCompositeTest, FixedPoints) {
  EXPECT_EQ(CompositeInverse(0), 0);
  EXPECT_EQ(MapToComposite(0x63), 0xc2);
  EXPECT_EQ(MapToComposite(0x00), 0x00);
  EXPECT_EQ(MapToComposite(0x01), 0x01);
  // First entries of the two doubling tables.
  EXPECT_EQ(CompositeDouble(0x01), 0x2e);
  EXPECT_EQ(CompositeDouble(0x10), 0xc1);
}

TEST(AesCompositeTest, BasisChangeRoundTripsEveryByte) {
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    EXPECT_EQ(MapFromComposite(MapToComposite(byte)), byte) << b;
    EXPECT_EQ(MapToComposite(MapFromComposite(byte)), byte) << b;
  }
}

TEST(AesCompositeTest, BasisChangeIsAFieldIsomorphism) {
  // The composite doubling and inversion are the only products block
  // encryption uses; T must carry the GF(2^8) ones onto them for every byte.
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    const std::uint8_t image = MapToComposite(byte);
    EXPECT_EQ(CompositeDouble(image), MapToComposite(Gf256Multiply(byte, 2))) << b;
    EXPECT_EQ(CompositeInverse(image), MapToComposite(Gf256Inverse(byte))) << b;
  }
}

TEST(AesCompositeTest, SubBytesMatchesTheSboxThroughTheBasisChange) {
  const auto sbox = DefinedSbox();
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    EXPECT_EQ(kAesSbox[b], sbox[b]) << "table entry " << b;
    EXPECT_EQ(CompositeSubBytes(byte), MapToComposite(sbox[MapFromComposite(byte)])) << b;
    EXPECT_EQ(CompositeInvSubBytes(CompositeSubBytes(byte)), byte) << b;
  }
}

TEST(AesCompositeTest, Gf16MultiplyMatchesPolynomialProduct) {
  for (unsigned a = 0; a < 16; ++a) {
    for (unsigned b = 0; b < 16; ++b) {
      EXPECT_EQ(Gf16Multiply(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)), PolyMultiply(a, b, 0x13, 4))
          << a << " * " << b;
    }
  }
}

TEST(AesCompositeTest, ApplyBitMatrixSelectsColumnsBySetBits) {
  const std::uint8_t identity[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
  const std::uint8_t columns[8] = {0x11, 0x22, 0x44, 0x88, 0x0f, 0xf0, 0x3c, 0xc3};
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    EXPECT_EQ(ApplyBitMatrix(byte, identity), byte);
    std::uint8_t expected = 0;
    for (int i = 0; i < 8; ++i) {
      if (b & (1u << i)) expected ^= columns[i];
    }
    EXPECT_EQ(ApplyBitMatrix(byte, columns), expected) << b;
  }
}

// The word-wise form gives the byte-wise one for every byte value, in every
// position of a word and in a tail shorter than a word.
TEST(AesCompositeTest, ApplyBitMatrixToBytesMapsEveryByteAsTheByteFormDoes) {
  std::vector<std::uint8_t> bytes(256 + 7);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const std::uint8_t* columns : {kToCompositeColumns, kFromCompositeColumns}) {
    std::vector<std::uint8_t> mapped = bytes;
    ApplyBitMatrixToBytes(mapped.data(), mapped.size(), columns);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      ASSERT_EQ(mapped[i], ApplyBitMatrix(bytes[i], columns)) << "byte " << i;
    }
  }
}

}  // namespace
}  // namespace machprint
