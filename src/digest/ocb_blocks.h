#ifndef MACHPRINT_DIGEST_OCB_BLOCKS_H_
#define MACHPRINT_DIGEST_OCB_BLOCKS_H_

#include <bit>
#include <cstdint>
#include <cstring>

namespace machprint {

// 16-byte block arithmetic of OCB in GF(2^128): byte 0 is the most
// significant byte and bit 7 the most significant bit of each byte.
//
// A block has two forms. OcbBytes holds the sixteen bytes as two words in
// memory order; XOR does not care about the order, so message, ciphertext,
// checksum and the offsets as they are XORed in stay in this form and move
// as whole words. OcbBlock holds the block as a 128-bit number, `hi` bytes
// 0-7 and `lo` bytes 8-15 read big-endian, the form doubling needs.

struct OcbBytes {
  std::uint64_t w[2];
};

struct OcbBlock {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

inline OcbBytes LoadOcbBytes(const std::uint8_t* bytes) noexcept {
  OcbBytes v;  // filled by the copy
  std::memcpy(v.w, bytes, 16);
  return v;
}

inline void StoreOcbBytes(std::uint8_t* bytes, OcbBytes v) noexcept { std::memcpy(bytes, v.w, 16); }

inline OcbBytes operator^(OcbBytes a, OcbBytes b) noexcept { return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1]}}; }

inline OcbBlock operator^(OcbBlock a, OcbBlock b) noexcept { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

inline std::uint64_t ByteSwap64(std::uint64_t v) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
  v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
  v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
  return (v << 32) | (v >> 32);
#endif
}

// The number some bytes stand for, and the bytes of a number: one byte swap
// per word on little-endian processors, nothing on big-endian ones.
inline OcbBlock ToNumber(OcbBytes v) noexcept {
  if (std::endian::native == std::endian::little) return {ByteSwap64(v.w[0]), ByteSwap64(v.w[1])};
  return {v.w[0], v.w[1]};
}

inline OcbBytes ToBytes(OcbBlock v) noexcept {
  if (std::endian::native == std::endian::little) return {{ByteSwap64(v.hi), ByteSwap64(v.lo)}};
  return {{v.hi, v.lo}};
}

inline OcbBlock LoadOcbBlock(const std::uint8_t* bytes) noexcept { return ToNumber(LoadOcbBytes(bytes)); }

inline void StoreOcbBlock(std::uint8_t* bytes, OcbBlock v) noexcept { StoreOcbBytes(bytes, ToBytes(v)); }

// v * x, reduced by x^128 + x^7 + x^2 + x + 1 (0x87, OCB 2.0 paper,
// section 2). The reduction is selected by a mask, not a branch.
inline OcbBlock Double(OcbBlock v) noexcept {
  const std::uint64_t carry = 0x87 & (0 - (v.hi >> 63));
  return {(v.hi << 1) | (v.lo >> 63), (v.lo << 1) ^ carry};
}

// destination = source * x. destination may be source.
void DoubleBlock(const std::uint8_t* source, std::uint8_t* destination) noexcept;

// destination = a XOR b, byte-wise. destination may be a or b.
inline void XorBlock(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* destination) noexcept {
  StoreOcbBytes(destination, LoadOcbBytes(a) ^ LoadOcbBytes(b));
}

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_OCB_BLOCKS_H_
