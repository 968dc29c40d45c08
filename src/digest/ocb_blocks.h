#ifndef MACHPRINT_DIGEST_OCB_BLOCKS_H_
#define MACHPRINT_DIGEST_OCB_BLOCKS_H_

#include <bit>
#include <cstdint>
#include <cstring>

namespace machprint {

// 16-byte block arithmetic of OCB in GF(2^128): byte 0 is the most
// significant byte and bit 7 the most significant bit of each byte.

// A block as a 128-bit number: `hi` holds bytes 0-7, `lo` bytes 8-15, each
// half read big-endian. Offsets and the checksum are kept in this form, so
// that doubling and XOR work on two words instead of sixteen bytes.
struct OcbBlock {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

namespace ocb_detail {

inline std::uint64_t ByteSwap(std::uint64_t v) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
  v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
  v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
  return (v << 32) | (v >> 32);
#endif
}

// Whole-word copies and one byte swap: the compiler turns these into plain
// loads and stores, where a byte-by-byte form may end in partial writes that
// a following wide read has to wait for.
inline std::uint64_t LoadBigEndian(const std::uint8_t* bytes) noexcept {
  std::uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  return std::endian::native == std::endian::little ? ByteSwap(v) : v;
}

inline void StoreBigEndian(std::uint8_t* bytes, std::uint64_t v) noexcept {
  if (std::endian::native == std::endian::little) v = ByteSwap(v);
  std::memcpy(bytes, &v, sizeof v);
}

}  // namespace ocb_detail

inline OcbBlock LoadOcbBlock(const std::uint8_t* bytes) noexcept {
  return {ocb_detail::LoadBigEndian(bytes), ocb_detail::LoadBigEndian(bytes + 8)};
}

inline void StoreOcbBlock(std::uint8_t* bytes, OcbBlock v) noexcept {
  ocb_detail::StoreBigEndian(bytes, v.hi);
  ocb_detail::StoreBigEndian(bytes + 8, v.lo);
}

inline OcbBlock operator^(OcbBlock a, OcbBlock b) noexcept { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// The same sixteen bytes as two words in memory order: XOR does not care
// about the order, so blocks that are only XORed need no byte swap.
struct OcbBytes {
  std::uint64_t w[2];
};

inline OcbBytes LoadOcbBytes(const std::uint8_t* bytes) noexcept {
  OcbBytes v;  // filled by the copy
  std::memcpy(v.w, bytes, 16);
  return v;
}

inline void StoreOcbBytes(std::uint8_t* bytes, OcbBytes v) noexcept { std::memcpy(bytes, v.w, 16); }

inline OcbBytes operator^(OcbBytes a, OcbBytes b) noexcept {
  return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1]}};
}

// Between the two forms: the bytes of a number, the number of some bytes.
inline OcbBytes ToBytes(OcbBlock v) noexcept {
  if (std::endian::native == std::endian::little) {
    return {{ocb_detail::ByteSwap(v.hi), ocb_detail::ByteSwap(v.lo)}};
  }
  return {{v.hi, v.lo}};
}

inline OcbBlock ToNumber(OcbBytes v) noexcept {
  if (std::endian::native == std::endian::little) {
    return {ocb_detail::ByteSwap(v.w[0]), ocb_detail::ByteSwap(v.w[1])};
  }
  return {v.w[0], v.w[1]};
}

// v * x, reduced by x^128 + x^7 + x^2 + x + 1 (0x87, OCB 2.0 paper,
// section 2). The reduction is selected by a mask, not a branch.
inline OcbBlock Double(OcbBlock v) noexcept {
  const std::uint64_t carry = 0x87 & (0 - (v.hi >> 63));
  return {(v.hi << 1) | (v.lo >> 63), (v.lo << 1) ^ carry};
}

// destination = source * x. destination may be source.
void DoubleBlock(const std::uint8_t* source, std::uint8_t* destination) noexcept;

// destination = a XOR b, byte-wise. destination may be a or b.
inline void XorBlock(const std::uint8_t* a, const std::uint8_t* b,
                     std::uint8_t* destination) noexcept {
  StoreOcbBytes(destination, LoadOcbBytes(a) ^ LoadOcbBytes(b));
}

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_OCB_BLOCKS_H_
