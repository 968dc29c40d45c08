#ifndef MACHPRINT_DIGEST_AES_SLICED_ROUNDS_H_
#define MACHPRINT_DIGEST_AES_SLICED_ROUNDS_H_

// The rounds of bit-sliced AES over the composite field GF((2^4)^2), for any
// word that holds the planes of a pass: machine words (aes_block_sliced.cc)
// or SSE2 registers (aes_block_sliced_sse2.cc). Internal to those two files:
// everything here has internal linkage, so each file gets its own copy,
// compiled for its own instruction set.
//
// The state of one pass is eight bit-planes: plane p holds bit p of every
// byte of every block of the pass. With a composite-field byte written h:l
// (high and low nibble), the low nibble is planes 0-3 and the high nibble
// planes 4-7, so the GF(16) arithmetic of the S-box works on four planes at a
// time. Every step is AND, XOR, shifts, rotations and shuffles by constants:
// no branch and no memory address depends on the key or the data.
//
// Where the bits of a plane sit is the layout's business. A layout is a
// struct with
//   using Plane = ...;                        // &, ^, | and ~ apply
//   static constexpr int kBlocks;             // blocks per pass
//   static Planes<Plane> Load(const std::uint8_t* blocks);     // kBlocks blocks
//   static Planes<Plane> LoadKey(const std::uint8_t* roundKey); // in every block
//   static void Store(Planes<Plane> s, std::uint8_t* blocks);
//   static Plane ShiftRows(Plane x);          // row r takes column c + r
//   static Plane RotateRows1(Plane x);        // row r takes row r + 1, same column
//   static Plane RotateRows2(Plane x);        // row r takes row r + 2
// all of them on planes in composite form or not, as they are given.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

// The whole round is meant to stay in registers; a call boundary inside it
// would pass the planes through memory.
#if defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_SLICED_INLINE inline __attribute__((always_inline))
#else
#define MACHPRINT_SLICED_INLINE inline
#endif

namespace machprint {
namespace {

template <class P>
struct Planes {
  P p[8];
};

// The basis change T into the composite field, as a network on planes. Output
// plane j is the XOR of the input planes i whose column byte (0x01, 0x2E,
// 0x49, 0x43, 0x35, 0xD0, 0x3D, 0xE9) has bit j set.
template <class P>
MACHPRINT_SLICED_INLINE Planes<P> MapPlanesToComposite(const Planes<P>& s) noexcept {
  const P* x = s.p;
  const P x17 = x[1] ^ x[7];
  const P x46 = x[4] ^ x[6];
  return Planes<P>{{x[0] ^ x[2] ^ x[3] ^ x46 ^ x[7], x[1] ^ x[3], x[1] ^ x46, x17 ^ x[2] ^ x[6], x46 ^ x[5], x17 ^ x46,
                    x[2] ^ x[3] ^ x[5] ^ x[7], x[5] ^ x[7]}};
}

// T^-1, columns 0x01, 0x5C, 0xE0, 0x50, 0x1F, 0xEE, 0x55, 0x6A.
template <class P>
MACHPRINT_SLICED_INLINE Planes<P> MapPlanesFromComposite(const Planes<P>& s) noexcept {
  const P* x = s.p;
  const P x14 = x[1] ^ x[4];
  const P x25 = x[2] ^ x[5];
  const P x145 = x14 ^ x[5];
  return Planes<P>{{x[0] ^ x[4] ^ x[6], x[4] ^ x[5] ^ x[7], x145 ^ x[6], x145 ^ x[7], x14 ^ x[3] ^ x[6], x25 ^ x[7],
                    x25 ^ x[1] ^ x[3] ^ x[6] ^ x[7], x25}};
}

// GF(16) = GF(2)[a] / (a^4 + a + 1) on four planes, coefficient of a^i in
// plane i. Product by two-level Karatsuba: 9 ANDs, then the degree-6
// product is reduced with a^4 = a + 1, a^5 = a^2 + a, a^6 = a^3 + a^2.
template <class P>
struct Nibble {
  P b[4];
};

template <class P>
MACHPRINT_SLICED_INLINE void Mul2(P x0, P x1, P y0, P y1, P& c0, P& c1, P& c2) noexcept {
  c0 = x0 & y0;
  c2 = x1 & y1;
  c1 = ((x0 ^ x1) & (y0 ^ y1)) ^ c0 ^ c2;
}

template <class P>
MACHPRINT_SLICED_INLINE Nibble<P> Gf16Multiply(const Nibble<P>& x, const Nibble<P>& y) noexcept {
  P p0, p1, p2, q0, q1, q2, m0, m1, m2;
  Mul2(x.b[0], x.b[1], y.b[0], y.b[1], p0, p1, p2);
  Mul2(x.b[2], x.b[3], y.b[2], y.b[3], q0, q1, q2);
  Mul2(x.b[0] ^ x.b[2], x.b[1] ^ x.b[3], y.b[0] ^ y.b[2], y.b[1] ^ y.b[3], m0, m1, m2);
  m0 ^= p0 ^ q0;
  m1 ^= p1 ^ q1;
  m2 ^= p2 ^ q2;
  // c = p + m a^2 + q a^4, coefficients c0..c6, then reduced.
  const P c2 = p2 ^ m0;
  const P c3 = m1;
  const P c4 = m2 ^ q0;
  const P c5 = q1;
  const P c6 = q2;
  return Nibble<P>{{p0 ^ c4, p1 ^ c4 ^ c5, c2 ^ c5 ^ c6, c3 ^ c6}};
}

// Inverse in GF(16) (0 maps to 0) from the algebraic normal form of each
// output bit of the 16-entry inverse table 0, 1, 9, 14, 13, 11, 7, 6, 15, 2,
// 12, 5, 10, 4, 3, 8.
template <class P>
MACHPRINT_SLICED_INLINE Nibble<P> Gf16Inverse(const Nibble<P>& x) noexcept {
  const P a0 = x.b[0], a1 = x.b[1], a2 = x.b[2], a3 = x.b[3];
  const P a01 = a0 & a1, a02 = a0 & a2, a12 = a1 & a2;
  const P a03 = a0 & a3, a13 = a1 & a3, a23 = a2 & a3;
  const P a012 = a01 & a2, a123 = a12 & a3, a013 = a01 & a3, a023 = a02 & a3;
  const P s23 = a2 ^ a3;
  const P s0212 = a02 ^ a12;
  return Nibble<P>{{a0 ^ a1 ^ s23 ^ s0212 ^ a012 ^ a123, a01 ^ s0212 ^ a3 ^ a13 ^ a013, a01 ^ a02 ^ s23 ^ a03 ^ a023,
                    a1 ^ s23 ^ a03 ^ a13 ^ a23 ^ a123}};
}

// SubBytes in composite form without its constant: the composite inverse of
// h:l is (h d):((h ^ l) d) with d = (h l ^ l^2 ^ lambda h^2)^-1, lambda = 9;
// h l ^ l^2 = l (h ^ l). lambda h^2 is linear: columns 0x9, 0x2, 0x8, 0x6.
// The affine matrix (columns 0x10, 0x22, 0x55, 0x82, 0x41, 0x34, 0x40, 0x2A)
// follows; its constant 0xC2 is added by the caller.
template <class P>
MACHPRINT_SLICED_INLINE Planes<P> SubBytesLinearPart(const Planes<P>& s) noexcept {
  const Nibble<P> l{{s.p[0], s.p[1], s.p[2], s.p[3]}};
  const Nibble<P> h{{s.p[4], s.p[5], s.p[6], s.p[7]}};
  const Nibble<P> g{{h.b[0] ^ l.b[0], h.b[1] ^ l.b[1], h.b[2] ^ l.b[2], h.b[3] ^ l.b[3]}};
  const Nibble<P> lg = Gf16Multiply(l, g);
  const Nibble<P> delta{{lg.b[0] ^ h.b[0], lg.b[1] ^ h.b[1] ^ h.b[3], lg.b[2] ^ h.b[3], lg.b[3] ^ h.b[0] ^ h.b[2]}};
  const Nibble<P> d = Gf16Inverse(delta);
  const Nibble<P> outLow = Gf16Multiply(g, d);
  const Nibble<P> outHigh = Gf16Multiply(h, d);
  const P i0 = outLow.b[0], i1 = outLow.b[1], i2 = outLow.b[2], i3 = outLow.b[3];
  const P i4 = outHigh.b[0], i5 = outHigh.b[1], i6 = outHigh.b[2], i7 = outHigh.b[3];
  const P o0 = i2 ^ i4;
  const P o2 = i2 ^ i5;
  const P i17 = i1 ^ i7;
  return Planes<P>{{o0, i17 ^ i3, o2, i7, o2 ^ i0, i17 ^ i5, o0 ^ i6, i3}};
}

// Multiplication by {02} in composite form, D = T {02} T^-1: columns 0x2E,
// 0x4F, 0x8D, 0x39, 0xC1, 0xB2, 0x54, 0xA8.
template <class P>
MACHPRINT_SLICED_INLINE Planes<P> DoublePlanes(const Planes<P>& s) noexcept {
  const P* y = s.p;
  const P y01 = y[0] ^ y[1];
  const P y012 = y01 ^ y[2];
  const P y57 = y[5] ^ y[7];
  const P y14 = y[1] ^ y[4];
  return Planes<P>{{y14 ^ y[2] ^ y[3], y01 ^ y[5], y012 ^ y[6], y012 ^ y[3] ^ y[7], y[3] ^ y[5] ^ y[6],
                    y[0] ^ y[3] ^ y57, y14 ^ y[6], y[2] ^ y[4] ^ y57}};
}

// MixColumns from the S-box outputs W and their doubles X: row r becomes
// X_r ^ X_r+1 ^ W_r+1 ^ W_r+2 ^ W_r+3. With R_k the rotation that gives row r
// the content of row r + k, that is X ^ R1(X) ^ R1(W) ^ R2(W) ^ R3(W); with
// u = X ^ W ^ R2(W) it is u ^ W ^ R1(u), two rotations instead of four.
template <class Layout>
MACHPRINT_SLICED_INLINE typename Layout::Plane MixColumns(typename Layout::Plane w, typename Layout::Plane x) noexcept {
  const typename Layout::Plane u = x ^ w ^ Layout::RotateRows2(w);
  return u ^ w ^ Layout::RotateRows1(u);
}

// The round keys in the state's layout, every block's lanes alike. The
// SubBytes constant T(0x63) = 0xC2 (planes 1, 6 and 7) passes MixColumns
// unchanged ({02} ^ {03} ^ {01} ^ {01} = {01}), so it is folded into round
// keys 1 to Nr here instead of being added in every round.
template <class Layout>
class SlicedSchedule {
 public:
  SlicedSchedule(std::int32_t rounds, const std::uint8_t* roundKeys) noexcept : rounds_(rounds) {
    for (std::int32_t r = 0; r <= rounds; ++r) {
      keys_[r] = Layout::LoadKey(roundKeys + 16 * r);
      if (r != 0) {
        for (int p : {1, 6, 7}) keys_[r].p[p] = ~keys_[r].p[p];
      }
    }
  }

  std::int32_t rounds() const noexcept { return rounds_; }
  const Planes<typename Layout::Plane>& operator[](std::int32_t round) const noexcept { return keys_[round]; }

 private:
  std::int32_t rounds_;
  Planes<typename Layout::Plane> keys_[15];  // Nr + 1 round keys, Nr at most 14
};

template <class P>
MACHPRINT_SLICED_INLINE void AddKey(Planes<P>& s, const Planes<P>& key) noexcept {
  for (int p = 0; p < 8; ++p) s.p[p] = s.p[p] ^ key.p[p];
}

template <class Layout>
MACHPRINT_SLICED_INLINE void ShiftRowsAll(Planes<typename Layout::Plane>& s) noexcept {
  for (int p = 0; p < 8; ++p) s.p[p] = Layout::ShiftRows(s.p[p]);
}

// One pass: Layout::kBlocks consecutive blocks from `source` to
// `destination`. All of the source is read before anything is written.
template <class Layout>
void EncryptPass(const std::uint8_t* source, std::uint8_t* destination, const SlicedSchedule<Layout>& keys) noexcept {
  using P = typename Layout::Plane;
  Planes<P> s = MapPlanesToComposite(Layout::Load(source));
  AddKey(s, keys[0]);
  for (std::int32_t round = 1; round < keys.rounds(); ++round) {
    // SubBytes works byte by byte, so ShiftRows may come first.
    ShiftRowsAll<Layout>(s);
    const Planes<P> w = SubBytesLinearPart(s);
    const Planes<P> x = DoublePlanes(w);
    for (int p = 0; p < 8; ++p) s.p[p] = MixColumns<Layout>(w.p[p], x.p[p]) ^ keys[round].p[p];
  }
  ShiftRowsAll<Layout>(s);
  s = SubBytesLinearPart(s);
  AddKey(s, keys[keys.rounds()]);
  Layout::Store(MapPlanesFromComposite(s), destination);
}

// `blocks` blocks, Layout::kBlocks per pass, with the schedule transposed
// once for the call.
template <class Layout>
void EncryptBlocks(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks, std::int32_t rounds,
                   const std::uint8_t* roundKeys) noexcept {
  constexpr std::size_t kBlocks = Layout::kBlocks;
  const SlicedSchedule<Layout> keys(rounds, roundKeys);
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

}  // namespace
}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_SLICED_ROUNDS_H_
