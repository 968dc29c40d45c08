#include "digest/aes_block_sliced.h"

#include <cstring>
#include <initializer_list>

// Bit-sliced AES over the composite field GF((2^4)^2), several blocks per
// pass.
//
// State layout. The state of one pass is eight bit-planes, one machine word
// each: plane p holds bit p of every byte of every block of the pass. A
// 64-bit word carries four blocks, a 32-bit word two (B blocks, 16 B bits).
// Inside a plane, bit
//
//     4B * r + B * c + b
//
// belongs to row r, column c of block b (state byte 4c + r of FIPS-197's
// column-major order). A row is thus a run of 4B bits, which makes the row
// rotations of MixColumns plain word rotations and ShiftRows a rotation inside
// each run.
//
// With a composite-field byte written h:l (high and low nibble), the low
// nibble is planes 0-3 and the high nibble planes 4-7, so the GF(16)
// arithmetic of the S-box works on four planes at a time. Every step is AND,
// XOR, shifts and rotations by constants: no branch and no memory address
// depends on the key or the data.
//
// Round keys come as bytes (FIPS-197 order, composite form); each call
// transposes them once into the same layout, with every block's lanes holding
// the same key, and encrypts all its blocks with that schedule.

namespace machprint {
namespace {

// The whole round is meant to stay in registers; a call boundary inside it
// would pass the planes through memory.
#if defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_SLICED_INLINE inline __attribute__((always_inline))
#else
#define MACHPRINT_SLICED_INLINE inline
#endif

#if MACHPRINT_SLICED_PLANE_BITS == 64
using Plane = std::uint64_t;
#elif MACHPRINT_SLICED_PLANE_BITS == 32
using Plane = std::uint32_t;
#else
#error "MACHPRINT_SLICED_PLANE_BITS must be 32 or 64"
#endif

constexpr int kPlaneBits = 8 * sizeof(Plane);
constexpr int kBlocks = kPlaneBits / 16;  // B: blocks per pass
constexpr int kRowBits = 4 * kBlocks;     // one row of every block
static_assert(kBlocks == kAesSlicedBlocksPerPass);

struct Planes {
  Plane p[8];
};

// A plane with every byte equal to `byte`.
constexpr Plane RepeatByte(std::uint8_t byte) noexcept {
  return static_cast<Plane>(~Plane{0} / 0xFF) * byte;
}

// Bits `from` to `to` - 1 of row `row`, counted from the start of the row.
constexpr Plane RowBits(int row, int from, int to) noexcept {
  Plane mask = 0;
  for (int i = from; i < to; ++i) mask |= Plane{1} << (row * kRowBits + i);
  return mask;
}

template <int kBits>
MACHPRINT_SLICED_INLINE Plane RotateRight(Plane v) noexcept {
  static_assert(kBits > 0 && kBits < kPlaneBits);
  return (v >> kBits) | (v << (kPlaneBits - kBits));
}

MACHPRINT_SLICED_INLINE std::uint32_t Load32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

MACHPRINT_SLICED_INLINE void Store32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Exchanges the bits of `x` selected by `mask` << kShift with the bits of `y`
// selected by `mask` (a delta swap between two words).
template <int kShift>
MACHPRINT_SLICED_INLINE void SwapBits(Plane& x, Plane& y, Plane mask) noexcept {
  const Plane t = ((x >> kShift) ^ y) & mask;
  y ^= t;
  x ^= t << kShift;
}

// Transposes eight words seen as bytes of bits: bit 8k + p of word m and bit
// 8k + m of word p trade places, so that afterwards word p holds bit p of
// byte k of every input word m, at bit 8k + m. Three rounds of delta swaps
// (the index bits of the word number trade with the low three bits of the
// bit position, one pair per round). The transpose is its own inverse.
MACHPRINT_SLICED_INLINE void Transpose(Planes& s) noexcept {
  for (int i = 0; i < 8; i += 2) SwapBits<1>(s.p[i], s.p[i + 1], RepeatByte(0x55));
  for (int i : {0, 1, 4, 5}) SwapBits<2>(s.p[i], s.p[i + 2], RepeatByte(0x33));
  for (int i = 0; i < 4; ++i) SwapBits<4>(s.p[i], s.p[i + 4], RepeatByte(0x0F));
}

// Loading picks the eight input words of the transpose so that byte k of word
// m lands on the layout's bit 8k + m = 4B r + B c + b.
#if MACHPRINT_SLICED_PLANE_BITS == 32

// B = 2: bit 8r + 2c + b, so byte k = r of word m = 2c + b. That is column c
// of block b read as a little-endian word.
MACHPRINT_SLICED_INLINE Planes LoadBlocks(const std::uint8_t* blocks, std::size_t stride) noexcept {
  Planes s;
  for (int c = 0; c < 4; ++c) {
    for (int b = 0; b < 2; ++b) s.p[2 * c + b] = Load32(blocks + b * stride + 4 * c);
  }
  Transpose(s);
  return s;
}

MACHPRINT_SLICED_INLINE void StoreBlocks(Planes s, std::uint8_t* blocks) noexcept {
  Transpose(s);
  for (int c = 0; c < 4; ++c) {
    for (int b = 0; b < 2; ++b) Store32(blocks + 16 * b + 4 * c, s.p[2 * c + b]);
  }
}

#else

// Byte i of a 32-bit value to byte 2i of a 64-bit one, and back.
MACHPRINT_SLICED_INLINE Plane SpreadBytes(std::uint32_t x) noexcept {
  Plane v = x;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  return (v | (v << 8)) & 0x00FF00FF00FF00FFull;
}

MACHPRINT_SLICED_INLINE std::uint32_t GatherBytes(Plane v) noexcept {
  v &= 0x00FF00FF00FF00FFull;
  v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
  return static_cast<std::uint32_t>(v | (v >> 16));
}

// B = 4: bit 16r + 4c + b. With c = 2c1 + c0, byte k = 2r + c1 of word
// m = 4c0 + b: word m interleaves columns c0 and c0 + 2 of block b, byte by
// byte.
MACHPRINT_SLICED_INLINE Planes LoadBlocks(const std::uint8_t* blocks, std::size_t stride) noexcept {
  Planes s;
  for (int c0 = 0; c0 < 2; ++c0) {
    for (int b = 0; b < 4; ++b) {
      const std::uint8_t* block = blocks + b * stride;
      s.p[4 * c0 + b] =
          SpreadBytes(Load32(block + 4 * c0)) | (SpreadBytes(Load32(block + 4 * c0 + 8)) << 8);
    }
  }
  Transpose(s);
  return s;
}

MACHPRINT_SLICED_INLINE void StoreBlocks(Planes s, std::uint8_t* blocks) noexcept {
  Transpose(s);
  for (int c0 = 0; c0 < 2; ++c0) {
    for (int b = 0; b < 4; ++b) {
      std::uint8_t* block = blocks + 16 * b;
      const Plane w = s.p[4 * c0 + b];
      Store32(block + 4 * c0, GatherBytes(w));
      Store32(block + 4 * c0 + 8, GatherBytes(w >> 8));
    }
  }
}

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

// ShiftRows: row r of column c comes from column c + r (mod 4), so each row
// rotates right by B r bits inside its run of 4B bits.
template <int kRow>
MACHPRINT_SLICED_INLINE Plane ShiftRow(Plane x) noexcept {
  constexpr int kShift = kBlocks * kRow;
  return ((x >> kShift) & RowBits(kRow, 0, kRowBits - kShift)) |
         ((x << (kRowBits - kShift)) & RowBits(kRow, kRowBits - kShift, kRowBits));
}

MACHPRINT_SLICED_INLINE Plane ShiftRows(Plane x) noexcept {
  return (x & RowBits(0, 0, kRowBits)) | ShiftRow<1>(x) | ShiftRow<2>(x) | ShiftRow<3>(x);
}

// MixColumns from the S-box outputs W and their doubles X: row r becomes
// X_r ^ X_r+1 ^ W_r+1 ^ W_r+2 ^ W_r+3. With R_k the rotation that gives row r
// the content of row r + k, that is X ^ R1(X) ^ R1(W) ^ R2(W) ^ R3(W); with
// u = X ^ W ^ R2(W) it is u ^ W ^ R1(u), two rotations instead of four.
MACHPRINT_SLICED_INLINE Plane MixColumns(Plane w, Plane x) noexcept {
  const Plane u = x ^ w ^ RotateRight<2 * kRowBits>(w);
  return u ^ w ^ RotateRight<kRowBits>(u);
}

// The round keys in the state's layout, every block's lanes alike. The
// SubBytes constant T(0x63) = 0xC2 (planes 1, 6 and 7) passes MixColumns
// unchanged ({02} ^ {03} ^ {01} ^ {01} = {01}), so it is folded into round
// keys 1 to Nr here instead of being added in every round.
class SlicedSchedule {
 public:
  SlicedSchedule(std::int32_t rounds, const std::uint8_t* roundKeys) noexcept : rounds_(rounds) {
    for (std::int32_t r = 0; r <= rounds; ++r) {
      // Stride 0: every block of the pass reads the same 16 key bytes.
      keys_[r] = LoadBlocks(roundKeys + 16 * r, 0);
      if (r != 0) {
        for (int p : {1, 6, 7}) keys_[r].p[p] = ~keys_[r].p[p];
      }
    }
  }

  std::int32_t rounds() const noexcept { return rounds_; }
  const Planes& operator[](std::int32_t round) const noexcept { return keys_[round]; }

 private:
  std::int32_t rounds_;
  Planes keys_[15];  // Nr + 1 round keys, Nr at most 14
};

MACHPRINT_SLICED_INLINE void AddKey(Planes& s, const Planes& key) noexcept {
  for (int p = 0; p < 8; ++p) s.p[p] ^= key.p[p];
}

MACHPRINT_SLICED_INLINE void ShiftRowsAll(Planes& s) noexcept {
  for (int p = 0; p < 8; ++p) s.p[p] = ShiftRows(s.p[p]);
}

// One pass: kBlocks consecutive blocks from `source` to `destination`. All of
// the source is read before anything is written.
void EncryptPass(const std::uint8_t* source, std::uint8_t* destination,
                 const SlicedSchedule& keys) noexcept {
  Planes s = MapPlanesToComposite(LoadBlocks(source, 16));
  AddKey(s, keys[0]);
  for (std::int32_t round = 1; round < keys.rounds(); ++round) {
    // SubBytes works byte by byte, so ShiftRows may come first.
    ShiftRowsAll(s);
    const Planes w = SubBytesLinearPart(s);
    const Planes x = DoublePlanes(w);
    for (int p = 0; p < 8; ++p) s.p[p] = MixColumns(w.p[p], x.p[p]) ^ keys[round].p[p];
  }
  ShiftRowsAll(s);
  s = SubBytesLinearPart(s);
  AddKey(s, keys[keys.rounds()]);
  StoreBlocks(MapPlanesFromComposite(s), destination);
}

}  // namespace

void AesEncryptBlocksSliced(const std::uint8_t* source, std::uint8_t* destination,
                            std::size_t blocks, std::int32_t rounds,
                            const std::uint8_t* roundKeys) {
  const SlicedSchedule keys(rounds, roundKeys);
  for (; blocks >= kBlocks; blocks -= kBlocks) {
    EncryptPass(source, destination, keys);
    source += 16 * kBlocks;
    destination += 16 * kBlocks;
  }
  if (blocks != 0) {
    // A short last pass runs over a padded copy; the padding blocks are
    // encrypted and thrown away.
    std::uint8_t scratch[16 * kBlocks] = {};
    std::memcpy(scratch, source, 16 * blocks);
    EncryptPass(scratch, scratch, keys);
    std::memcpy(destination, scratch, 16 * blocks);
  }
}

void AesEncryptBlockSliced(const std::uint8_t* source, std::uint8_t* destination,
                           std::int32_t rounds, const std::uint8_t* roundKeys) {
  AesEncryptBlocksSliced(source, destination, 1, rounds, roundKeys);
}

}  // namespace machprint
