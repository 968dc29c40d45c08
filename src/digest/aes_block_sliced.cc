#include "digest/aes_block_sliced.h"

#include "digest/aes_sliced_rounds.h"

// Bit-sliced AES in machine words: the planes of a pass are 64-bit words
// holding four blocks, or 32-bit words holding two (B blocks, 16 B bits).
// Inside a plane, bit
//
//     4B * r + B * c + b
//
// belongs to row r, column c of block b (state byte 4c + r of FIPS-197's
// column-major order). A row is thus a run of 4B bits, which makes the row
// rotations of MixColumns plain word rotations and ShiftRows a rotation inside
// each run.

namespace machprint {
namespace {

// The width of the words; tests also build the 32-bit form on 64-bit
// processors by defining the macro.
#ifndef MACHPRINT_SLICED_PLANE_BITS
#if UINTPTR_MAX > 0xFFFFFFFFu
#define MACHPRINT_SLICED_PLANE_BITS 64
#else
#define MACHPRINT_SLICED_PLANE_BITS 32
#endif
#endif

#if MACHPRINT_SLICED_PLANE_BITS == 64
using Word = std::uint64_t;
#elif MACHPRINT_SLICED_PLANE_BITS == 32
using Word = std::uint32_t;
#else
#error "MACHPRINT_SLICED_PLANE_BITS must be 32 or 64"
#endif

constexpr int kWordBits = 8 * sizeof(Word);

// A word with every byte equal to `byte`.
constexpr Word RepeatByte(std::uint8_t byte) noexcept { return static_cast<Word>(~Word{0} / 0xFF) * byte; }

template <int kBits>
MACHPRINT_SLICED_INLINE Word RotateRight(Word v) noexcept {
  static_assert(kBits > 0 && kBits < kWordBits);
  return (v >> kBits) | (v << (kWordBits - kBits));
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
MACHPRINT_SLICED_INLINE void SwapBits(Word& x, Word& y, Word mask) noexcept {
  const Word t = ((x >> kShift) ^ y) & mask;
  y ^= t;
  x ^= t << kShift;
}

// Transposes eight words seen as bytes of bits: bit 8k + p of word m and bit
// 8k + m of word p trade places, so that afterwards word p holds bit p of
// byte k of every input word m, at bit 8k + m. Three rounds of delta swaps
// (the index bits of the word number trade with the low three bits of the
// bit position, one pair per round). The transpose is its own inverse.
MACHPRINT_SLICED_INLINE void Transpose(Planes<Word>& s) noexcept {
  for (int i = 0; i < 8; i += 2) SwapBits<1>(s.p[i], s.p[i + 1], RepeatByte(0x55));
  for (int i : {0, 1, 4, 5}) SwapBits<2>(s.p[i], s.p[i + 2], RepeatByte(0x33));
  for (int i = 0; i < 4; ++i) SwapBits<4>(s.p[i], s.p[i + 4], RepeatByte(0x0F));
}

struct WordLayout {
  using Plane = Word;
  static constexpr int kBlocks = kWordBits / 16;
  static constexpr int kRowBits = 4 * kBlocks;  // one row of every block

  // Loading picks the eight input words of the transpose so that byte k of
  // word m lands on the layout's bit 8k + m = 4B r + B c + b. Block b is
  // read at blocks + b * stride.
#if MACHPRINT_SLICED_PLANE_BITS == 32
  // B = 2: bit 8r + 2c + b, so byte k = r of word m = 2c + b. That is column
  // c of block b read as a little-endian word.
  static MACHPRINT_SLICED_INLINE Planes<Word> LoadStrided(const std::uint8_t* blocks, std::size_t stride) noexcept {
    Planes<Word> s;
    for (int c = 0; c < 4; ++c) {
      for (int b = 0; b < 2; ++b) s.p[2 * c + b] = Load32(blocks + b * stride + 4 * c);
    }
    Transpose(s);
    return s;
  }

  static MACHPRINT_SLICED_INLINE void Store(Planes<Word> s, std::uint8_t* blocks) noexcept {
    Transpose(s);
    for (int c = 0; c < 4; ++c) {
      for (int b = 0; b < 2; ++b) Store32(blocks + 16 * b + 4 * c, s.p[2 * c + b]);
    }
  }
#else
  // Byte i of a 32-bit value to byte 2i of a 64-bit one, and back.
  static MACHPRINT_SLICED_INLINE Word SpreadBytes(std::uint32_t x) noexcept {
    Word v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
    return (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  }

  static MACHPRINT_SLICED_INLINE std::uint32_t GatherBytes(Word v) noexcept {
    v &= 0x00FF00FF00FF00FFull;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
    return static_cast<std::uint32_t>(v | (v >> 16));
  }

  // B = 4: bit 16r + 4c + b. With c = 2c1 + c0, byte k = 2r + c1 of word
  // m = 4c0 + b: word m interleaves columns c0 and c0 + 2 of block b, byte by
  // byte.
  static MACHPRINT_SLICED_INLINE Planes<Word> LoadStrided(const std::uint8_t* blocks, std::size_t stride) noexcept {
    Planes<Word> s;
    for (int c0 = 0; c0 < 2; ++c0) {
      for (int b = 0; b < 4; ++b) {
        const std::uint8_t* block = blocks + b * stride;
        s.p[4 * c0 + b] = SpreadBytes(Load32(block + 4 * c0)) | (SpreadBytes(Load32(block + 4 * c0 + 8)) << 8);
      }
    }
    Transpose(s);
    return s;
  }

  static MACHPRINT_SLICED_INLINE void Store(Planes<Word> s, std::uint8_t* blocks) noexcept {
    Transpose(s);
    for (int c0 = 0; c0 < 2; ++c0) {
      for (int b = 0; b < 4; ++b) {
        std::uint8_t* block = blocks + 16 * b;
        const Word w = s.p[4 * c0 + b];
        Store32(block + 4 * c0, GatherBytes(w));
        Store32(block + 4 * c0 + 8, GatherBytes(w >> 8));
      }
    }
  }
#endif

  static MACHPRINT_SLICED_INLINE Planes<Word> Load(const std::uint8_t* blocks) noexcept {
    return LoadStrided(blocks, 16);
  }

  // Stride 0: every block of the pass reads the same 16 key bytes.
  static MACHPRINT_SLICED_INLINE Planes<Word> LoadKey(const std::uint8_t* roundKey) noexcept {
    return LoadStrided(roundKey, 0);
  }

  // Bits `from` to `to` - 1 of row `row`, counted from the start of the row.
  static constexpr Word RowBits(int row, int from, int to) noexcept {
    Word mask = 0;
    for (int i = from; i < to; ++i) mask |= Word{1} << (row * kRowBits + i);
    return mask;
  }

  // Row r of column c comes from column c + r (mod 4): row r rotates right
  // by B r bits inside its run of 4B bits.
  template <int kRow>
  static MACHPRINT_SLICED_INLINE Word ShiftRow(Word x) noexcept {
    constexpr int kShift = kBlocks * kRow;
    return ((x >> kShift) & RowBits(kRow, 0, kRowBits - kShift)) |
           ((x << (kRowBits - kShift)) & RowBits(kRow, kRowBits - kShift, kRowBits));
  }

  static MACHPRINT_SLICED_INLINE Word ShiftRows(Word x) noexcept {
    return (x & RowBits(0, 0, kRowBits)) | ShiftRow<1>(x) | ShiftRow<2>(x) | ShiftRow<3>(x);
  }

  static MACHPRINT_SLICED_INLINE Word RotateRows1(Word x) noexcept { return RotateRight<kRowBits>(x); }
  static MACHPRINT_SLICED_INLINE Word RotateRows2(Word x) noexcept { return RotateRight<2 * kRowBits>(x); }
};

}  // namespace

void AesEncryptBlocksSliced(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                            std::int32_t rounds, const std::uint8_t* roundKeys) {
  EncryptBlocks<WordLayout>(source, destination, blocks, rounds, roundKeys);
}

void AesEncryptBlockSliced(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                           const std::uint8_t* roundKeys) {
  AesEncryptBlocksSliced(source, destination, 1, rounds, roundKeys);
}

}  // namespace machprint
