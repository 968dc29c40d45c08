#include "digest/aes_block_sliced.h"

// Bit-sliced AES over the composite field GF((2^4)^2).
//
// State layout. Each half block (bytes 0-7, bytes 8-15) is loaded as a
// little-endian 64-bit word and transposed as an 8x8 bit matrix, so that byte
// p of the result holds bit p of each of the eight bytes. The two transposed
// halves are then regrouped into two words:
//
//   lo: byte lanes 0-3 = bit-planes 0-3 of bytes 0-7, lanes 4-7 = bit-planes
//       0-3 of bytes 8-15;
//   hi: the same for bit-planes 4-7.
//
// Inside a lane, state byte 4c + r (column c, row r) sits at bit 4(c & 1) + r,
// and columns 2 and 3 are 32 bits above columns 0 and 1: plane p (p < 4) has
// its bits at 8p to 8p + 7 and 32 + 8p to 32 + 8p + 7 of lo.
//
// With a composite-field byte written h:l (high and low nibble), the low
// nibble is planes 0-3 and the high nibble planes 4-7, so the GF(16)
// arithmetic of the S-box works on four planes at a time.
//
// Round keys come as bytes (FIPS-197 order, composite form); each one goes
// through the same transpose as the state when it is needed, which is cheaper
// than keeping a second schedule the context has no room for.

namespace machprint {
namespace {

using Word = std::uint64_t;

// The whole round is meant to stay in registers; a call boundary inside it
// would pass the planes through memory.
#if defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_SLICED_INLINE inline __attribute__((always_inline))
#else
#define MACHPRINT_SLICED_INLINE inline
#endif

MACHPRINT_SLICED_INLINE Word Load64(const std::uint8_t* p) noexcept {
  Word v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<Word>(p[i]) << (8 * i);
  return v;
}

MACHPRINT_SLICED_INLINE void Store64(std::uint8_t* p, Word v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <int kBits>
MACHPRINT_SLICED_INLINE Word RotateRight(Word v) noexcept {
  static_assert(kBits > 0 && kBits < 64);
  return (v >> kBits) | (v << (64 - kBits));
}

// Transposes the 8x8 bit matrix whose row i is byte i: bit 8i + j moves to
// bit 8j + i. Three delta swaps (Hacker's Delight, 2nd ed., section 7-3). The
// transpose is its own inverse.
MACHPRINT_SLICED_INLINE Word Transpose8x8(Word x) noexcept {
  Word t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

constexpr Word kLow32 = 0x00000000FFFFFFFFull;
constexpr Word kHigh32 = 0xFFFFFFFF00000000ull;

// Regroups the transposed halves into the lo/hi words described above, and back.
MACHPRINT_SLICED_INLINE void HalvesToWords(Word t0, Word t1, Word& lo, Word& hi) noexcept {
  lo = (t0 & kLow32) | (t1 << 32);
  hi = (t0 >> 32) | (t1 & kHigh32);
}

MACHPRINT_SLICED_INLINE void WordsToHalves(Word lo, Word hi, Word& t0, Word& t1) noexcept {
  t0 = (lo & kLow32) | (hi << 32);
  t1 = (lo >> 32) | (hi & kHigh32);
}

MACHPRINT_SLICED_INLINE void LoadBlock(const std::uint8_t* bytes, Word& lo, Word& hi) noexcept {
  HalvesToWords(Transpose8x8(Load64(bytes)), Transpose8x8(Load64(bytes + 8)), lo, hi);
}

MACHPRINT_SLICED_INLINE void StoreBlock(Word lo, Word hi, std::uint8_t* bytes) noexcept {
  Word t0;
  Word t1;
  WordsToHalves(lo, hi, t0, t1);
  Store64(bytes, Transpose8x8(t0));
  Store64(bytes + 8, Transpose8x8(t1));
}

// Planes as separate values for the gate networks. On 64-bit processors a
// plane is simply its word shifted down (lo >> 8p): only bits 0-7 and 32-39
// are meaningful and the rest is masked off when packing. On 32-bit
// processors a 64-bit gate costs two instructions, so the two bytes of each
// plane are first gathered into the low 16 bits of a 32-bit value, which
// halves the S-box work for a few more instructions around it.
#ifndef MACHPRINT_SLICED_PLANE_BITS
#if UINTPTR_MAX > 0xFFFFFFFFu
#define MACHPRINT_SLICED_PLANE_BITS 64
#else
#define MACHPRINT_SLICED_PLANE_BITS 32
#endif
#endif

#if MACHPRINT_SLICED_PLANE_BITS == 64

using Plane = std::uint64_t;

struct Planes {
  Plane p[8];
};

constexpr Word kLaneBits = 0x000000FF000000FFull;

MACHPRINT_SLICED_INLINE Planes Unpack(Word lo, Word hi) noexcept {
  return Planes{{lo, lo >> 8, lo >> 16, lo >> 24, hi, hi >> 8, hi >> 16, hi >> 24}};
}

MACHPRINT_SLICED_INLINE void Pack(const Planes& s, Word& lo, Word& hi) noexcept {
  lo = (s.p[0] & kLaneBits) | ((s.p[1] & kLaneBits) << 8) | ((s.p[2] & kLaneBits) << 16) |
       ((s.p[3] & kLaneBits) << 24);
  hi = (s.p[4] & kLaneBits) | ((s.p[5] & kLaneBits) << 8) | ((s.p[6] & kLaneBits) << 16) |
       ((s.p[7] & kLaneBits) << 24);
}

#elif MACHPRINT_SLICED_PLANE_BITS == 32

using Plane = std::uint32_t;

struct Planes {
  Plane p[8];
};

// Word halves w0 (bytes 0-7 of the state) and w1 (bytes 8-15) hold byte lane
// k of planes k (k = 0-3). m gets planes 0 and 2 as 16-bit halves, n planes 1
// and 3, each plane with its bytes-0-7 bits low and its bytes-8-15 bits high.
MACHPRINT_SLICED_INLINE void UnpackWord(Word w, Plane* p) noexcept {
  const std::uint32_t w0 = static_cast<std::uint32_t>(w);
  const std::uint32_t w1 = static_cast<std::uint32_t>(w >> 32);
  const std::uint32_t m = (w0 & 0x00FF00FFu) | ((w1 & 0x00FF00FFu) << 8);
  const std::uint32_t n = ((w0 >> 8) & 0x00FF00FFu) | (w1 & 0xFF00FF00u);
  p[0] = m;
  p[1] = n;
  p[2] = m >> 16;
  p[3] = n >> 16;
}

MACHPRINT_SLICED_INLINE Word PackWord(const Plane* p) noexcept {
  const std::uint32_t m = (p[0] & 0xFFFFu) | (p[2] << 16);
  const std::uint32_t n = (p[1] & 0xFFFFu) | (p[3] << 16);
  const std::uint32_t w0 = (m & 0x00FF00FFu) | ((n & 0x00FF00FFu) << 8);
  const std::uint32_t w1 = ((m >> 8) & 0x00FF00FFu) | (n & 0xFF00FF00u);
  return static_cast<Word>(w0) | (static_cast<Word>(w1) << 32);
}

MACHPRINT_SLICED_INLINE Planes Unpack(Word lo, Word hi) noexcept {
  Planes s;
  UnpackWord(lo, s.p);
  UnpackWord(hi, s.p + 4);
  return s;
}

MACHPRINT_SLICED_INLINE void Pack(const Planes& s, Word& lo, Word& hi) noexcept {
  lo = PackWord(s.p);
  hi = PackWord(s.p + 4);
}

#else
#error "MACHPRINT_SLICED_PLANE_BITS must be 32 or 64"
#endif

// The basis change T into the composite field, as a network on planes. Output
// plane j is the XOR of the input planes i whose column byte (0x01, 0x2E,
// 0x49, 0x43, 0x35, 0xD0, 0x3D, 0xE9) has bit j set.
MACHPRINT_SLICED_INLINE Planes MapPlanesToComposite(const Planes& s) noexcept {
  const Plane* x = s.p;
  const Plane x17 = x[1] ^ x[7];
  const Plane x46 = x[4] ^ x[6];
  return Planes{{x[0] ^ x[2] ^ x[3] ^ x46 ^ x[7], x[1] ^ x[3], x[1] ^ x46, x17 ^ x[2] ^ x[6],
                 x46 ^ x[5], x17 ^ x46, x[2] ^ x[3] ^ x[5] ^ x[7], x[5] ^ x[7]}};
}

// T^-1, columns 0x01, 0x5C, 0xE0, 0x50, 0x1F, 0xEE, 0x55, 0x6A.
MACHPRINT_SLICED_INLINE Planes MapPlanesFromComposite(const Planes& s) noexcept {
  const Plane* x = s.p;
  const Plane x14 = x[1] ^ x[4];
  const Plane x25 = x[2] ^ x[5];
  const Plane x145 = x14 ^ x[5];
  return Planes{{x[0] ^ x[4] ^ x[6], x[4] ^ x[5] ^ x[7], x145 ^ x[6], x145 ^ x[7],
                 x14 ^ x[3] ^ x[6], x25 ^ x[7], x25 ^ x[1] ^ x[3] ^ x[6] ^ x[7], x25}};
}

// GF(16) = GF(2)[a] / (a^4 + a + 1) on four planes, coefficient of a^i in
// plane i. Product by two-level Karatsuba: 9 ANDs, then the degree-6
// product is reduced with a^4 = a + 1, a^5 = a^2 + a, a^6 = a^3 + a^2.
struct Nibble {
  Plane b[4];
};

MACHPRINT_SLICED_INLINE void Mul2(Plane x0, Plane x1, Plane y0, Plane y1, Plane& c0, Plane& c1, Plane& c2) noexcept {
  c0 = x0 & y0;
  c2 = x1 & y1;
  c1 = ((x0 ^ x1) & (y0 ^ y1)) ^ c0 ^ c2;
}

MACHPRINT_SLICED_INLINE Nibble Gf16Multiply(const Nibble& x, const Nibble& y) noexcept {
  Plane p0, p1, p2, q0, q1, q2, m0, m1, m2;
  Mul2(x.b[0], x.b[1], y.b[0], y.b[1], p0, p1, p2);
  Mul2(x.b[2], x.b[3], y.b[2], y.b[3], q0, q1, q2);
  Mul2(x.b[0] ^ x.b[2], x.b[1] ^ x.b[3], y.b[0] ^ y.b[2], y.b[1] ^ y.b[3], m0, m1, m2);
  m0 ^= p0 ^ q0;
  m1 ^= p1 ^ q1;
  m2 ^= p2 ^ q2;
  // c = p + m a^2 + q a^4, coefficients c0..c6, then reduced.
  const Plane c2 = p2 ^ m0;
  const Plane c3 = m1;
  const Plane c4 = m2 ^ q0;
  const Plane c5 = q1;
  const Plane c6 = q2;
  return Nibble{{p0 ^ c4, p1 ^ c4 ^ c5, c2 ^ c5 ^ c6, c3 ^ c6}};
}

// Inverse in GF(16) (0 maps to 0) from the algebraic normal form of each
// output bit of the 16-entry inverse table 0, 1, 9, 14, 13, 11, 7, 6, 15, 2,
// 12, 5, 10, 4, 3, 8.
MACHPRINT_SLICED_INLINE Nibble Gf16Inverse(const Nibble& x) noexcept {
  const Plane a0 = x.b[0], a1 = x.b[1], a2 = x.b[2], a3 = x.b[3];
  const Plane a01 = a0 & a1, a02 = a0 & a2, a12 = a1 & a2;
  const Plane a03 = a0 & a3, a13 = a1 & a3, a23 = a2 & a3;
  const Plane a012 = a01 & a2, a123 = a12 & a3, a013 = a01 & a3, a023 = a02 & a3;
  const Plane s23 = a2 ^ a3;
  const Plane s0212 = a02 ^ a12;
  return Nibble{{a0 ^ a1 ^ s23 ^ s0212 ^ a012 ^ a123, a01 ^ s0212 ^ a3 ^ a13 ^ a013,
                 a01 ^ a02 ^ s23 ^ a03 ^ a023, a1 ^ s23 ^ a03 ^ a13 ^ a23 ^ a123}};
}

// SubBytes in composite form without its constant: the composite inverse of
// h:l is (h d):((h ^ l) d) with d = (h l ^ l^2 ^ lambda h^2)^-1, lambda = 9;
// h l ^ l^2 = l (h ^ l). lambda h^2 is linear: columns 0x9, 0x2, 0x8, 0x6.
// The affine matrix (columns 0x10, 0x22, 0x55, 0x82, 0x41, 0x34, 0x40, 0x2A)
// follows; its constant 0xC2 is added by the caller.
MACHPRINT_SLICED_INLINE Planes SubBytesLinearPart(const Planes& s) noexcept {
  const Nibble l{{s.p[0], s.p[1], s.p[2], s.p[3]}};
  const Nibble h{{s.p[4], s.p[5], s.p[6], s.p[7]}};
  const Nibble g{{h.b[0] ^ l.b[0], h.b[1] ^ l.b[1], h.b[2] ^ l.b[2], h.b[3] ^ l.b[3]}};
  const Nibble lg = Gf16Multiply(l, g);
  const Nibble delta{{lg.b[0] ^ h.b[0], lg.b[1] ^ h.b[1] ^ h.b[3], lg.b[2] ^ h.b[3],
                      lg.b[3] ^ h.b[0] ^ h.b[2]}};
  const Nibble d = Gf16Inverse(delta);
  const Nibble outLow = Gf16Multiply(g, d);
  const Nibble outHigh = Gf16Multiply(h, d);
  const Plane i0 = outLow.b[0], i1 = outLow.b[1], i2 = outLow.b[2], i3 = outLow.b[3];
  const Plane i4 = outHigh.b[0], i5 = outHigh.b[1], i6 = outHigh.b[2], i7 = outHigh.b[3];
  const Plane o0 = i2 ^ i4;
  const Plane o2 = i2 ^ i5;
  const Plane i17 = i1 ^ i7;
  return Planes{{o0, i17 ^ i3, o2, i7, o2 ^ i0, i17 ^ i5, o0 ^ i6, i3}};
}

// Multiplication by {02} in composite form, D = T {02} T^-1: columns 0x2E,
// 0x4F, 0x8D, 0x39, 0xC1, 0xB2, 0x54, 0xA8.
MACHPRINT_SLICED_INLINE Planes DoublePlanes(const Planes& s) noexcept {
  const Plane* y = s.p;
  const Plane y01 = y[0] ^ y[1];
  const Plane y012 = y01 ^ y[2];
  const Plane y57 = y[5] ^ y[7];
  const Plane y14 = y[1] ^ y[4];
  return Planes{{y14 ^ y[2] ^ y[3], y01 ^ y[5], y012 ^ y[6], y012 ^ y[3] ^ y[7],
                 y[3] ^ y[5] ^ y[6], y[0] ^ y[3] ^ y57, y14 ^ y[6], y[2] ^ y[4] ^ y57}};
}

// The SubBytes constant T(0x63) = 0xC2 (bits 1, 6, 7) in the lo/hi layout.
constexpr Word kConstantLo = 0x0000FF000000FF00ull;  // plane 1
constexpr Word kConstantHi = 0xFFFF0000FFFF0000ull;  // planes 6 and 7

// ShiftRows: row r of column c comes from column c + r (mod 4). Row r sits at
// bit r of each nibble; the even columns at nibble 0 and the odd ones at
// nibble 1 of a lane, columns 2 and 3 32 bits above 0 and 1.
MACHPRINT_SLICED_INLINE Word ShiftRows(Word x) noexcept {
  constexpr Word kRow0 = 0x1111111111111111ull;
  constexpr Word kRow1Even = 0x0202020202020202ull;
  constexpr Word kRow1Odd = 0x2020202020202020ull;
  constexpr Word kRow2 = 0x4444444444444444ull;
  constexpr Word kRow3Even = 0x0808080808080808ull;
  constexpr Word kRow3Odd = 0x8080808080808080ull;
  return (x & kRow0) | (RotateRight<4>(x) & kRow1Even) | (RotateRight<28>(x) & kRow1Odd) |
         (RotateRight<32>(x) & kRow2) | (RotateRight<60>(x) & kRow3Odd) |
         (RotateRight<36>(x) & kRow3Even);
}

// Row rotations inside every column: row r takes row r + k.
MACHPRINT_SLICED_INLINE Word RotateRows1(Word x) noexcept {
  return ((x >> 1) & 0x7777777777777777ull) | ((x << 3) & 0x8888888888888888ull);
}
MACHPRINT_SLICED_INLINE Word RotateRows2(Word x) noexcept {
  return ((x >> 2) & 0x3333333333333333ull) | ((x << 2) & 0xCCCCCCCCCCCCCCCCull);
}

// MixColumns from the S-box outputs W and their doubles X: row r becomes
// X_r ^ X_r+1 ^ W_r+1 ^ W_r+2 ^ W_r+3, that is X ^ R1(X) ^ R1(W) ^ R2(W) ^
// R3(W). With u = X ^ W ^ R2(W) this is u ^ W ^ R1(u), two row rotations
// instead of four.
MACHPRINT_SLICED_INLINE Word MixColumns(Word w, Word x) noexcept {
  const Word u = x ^ w ^ RotateRows2(w);
  return u ^ w ^ RotateRows1(u);
}

}  // namespace

void AesEncryptBlockSliced(const std::uint8_t* source, std::uint8_t* destination,
                           std::int32_t rounds, const std::uint8_t* roundKeys) {
  Word lo;
  Word hi;
  LoadBlock(source, lo, hi);
  Pack(MapPlanesToComposite(Unpack(lo, hi)), lo, hi);

  Word keyLo;
  Word keyHi;
  LoadBlock(roundKeys, keyLo, keyHi);
  lo ^= keyLo;
  hi ^= keyHi;

  for (std::int32_t round = 1; round < rounds; ++round) {
    // SubBytes works byte by byte, so ShiftRows may come first.
    const Planes sub = SubBytesLinearPart(Unpack(ShiftRows(lo), ShiftRows(hi)));
    Word wLo, wHi, xLo, xHi;
    Pack(sub, wLo, wHi);
    Pack(DoublePlanes(sub), xLo, xHi);
    LoadBlock(roundKeys + 16 * round, keyLo, keyHi);
    // The constant of SubBytes passes MixColumns unchanged ({02} ^ {03} ^
    // {01} ^ {01} = {01}), so it is added afterwards with the round key.
    lo = MixColumns(wLo, xLo) ^ kConstantLo ^ keyLo;
    hi = MixColumns(wHi, xHi) ^ kConstantHi ^ keyHi;
  }

  Pack(SubBytesLinearPart(Unpack(ShiftRows(lo), ShiftRows(hi))), lo, hi);
  LoadBlock(roundKeys + 16 * rounds, keyLo, keyHi);
  lo ^= kConstantLo ^ keyLo;
  hi ^= kConstantHi ^ keyHi;

  Pack(MapPlanesFromComposite(Unpack(lo, hi)), lo, hi);
  StoreBlock(lo, hi, destination);
}

}  // namespace machprint
