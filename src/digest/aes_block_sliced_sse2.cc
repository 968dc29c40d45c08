#include "base/processor_id.h"
#include "digest/aes_block_sliced.h"

// Bit-sliced AES in SSE2 registers: the planes of a pass are 128-bit
// registers holding eight blocks. Lane c (32 bits) of a plane is column c of
// every block, and bit 8r + b of the lane belongs to row r of block b. So a
// block loads as it lies in memory (its column c is lane c, row r is byte r)
// and one transpose of the eight registers makes the planes; ShiftRows is
// three lane shuffles, and the row rotations of MixColumns rotate each lane.
//
// On x86-64 SSE2 is part of every processor, so this is the bit-sliced
// routine there. On 32-bit x86 only this file is compiled for SSE2 and the
// routine runs where CPUID reports it.

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#define MACHPRINT_HAVE_SSE2_SLICING 1
#endif

#if MACHPRINT_HAVE_SSE2_SLICING

#if defined(__i386__) && !defined(__SSE2__)
// Every function from here on, the shared rounds included, is compiled for
// SSE2; the copies of the rounds in this file are this file's own.
#define MACHPRINT_SSE2_PRAGMA 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse2")
#endif
#endif

#include <emmintrin.h>

#include "digest/aes_sliced_rounds.h"

namespace machprint {
namespace {

// A plane: __m128i without its may_alias attribute, which a template
// argument would drop with a warning. Converts to and from __m128i freely.
typedef long long Register __attribute__((vector_size(16)));

// Exchanges the bits of `x` selected by `mask` << kShift with the bits of `y`
// selected by `mask` (a delta swap between two registers).
template <int kShift>
MACHPRINT_SLICED_INLINE void SwapBits(Register& x, Register& y, Register mask) noexcept {
  const __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi64(x, kShift), y), mask);
  y = _mm_xor_si128(y, t);
  x = _mm_xor_si128(x, _mm_slli_epi64(t, kShift));
}

// Bit 8k + p of register m and bit 8k + m of register p trade places (k a
// byte of the register): register p then holds bit p of byte k of every
// input register m, at bit 8k + m. Its own inverse.
MACHPRINT_SLICED_INLINE void Transpose(Planes<Register>& s) noexcept {
  for (int i = 0; i < 8; i += 2) SwapBits<1>(s.p[i], s.p[i + 1], _mm_set1_epi8(0x55));
  for (int i : {0, 1, 4, 5}) SwapBits<2>(s.p[i], s.p[i + 2], _mm_set1_epi8(0x33));
  for (int i = 0; i < 4; ++i) SwapBits<4>(s.p[i], s.p[i + 4], _mm_set1_epi8(0x0F));
}

// Each register's lane c replaced by its lane (c + k) mod 4.
template <int kLanes>
MACHPRINT_SLICED_INLINE __m128i RotateLanes(__m128i x) noexcept {
  constexpr int kImmediate =
      (((3 + kLanes) % 4) << 6) | (((2 + kLanes) % 4) << 4) | (((1 + kLanes) % 4) << 2) | (kLanes % 4);
  return _mm_shuffle_epi32(x, kImmediate);
}

// Byte r of every lane: row r of every column and block.
MACHPRINT_SLICED_INLINE __m128i Row(int r) noexcept { return _mm_set1_epi32(static_cast<int>(0xFFu << (8 * r))); }

struct Sse2Layout {
  using Plane = Register;
  static constexpr int kBlocks = 8;

  // Register m is block m as it lies in memory, so byte k = r of lane c
  // lands on bit 8r + m of lane c of plane p.
  static MACHPRINT_SLICED_INLINE Planes<Register> Load(const std::uint8_t* blocks) noexcept {
    Planes<Register> s;
    for (int m = 0; m < 8; ++m) {
      s.p[m] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * m));
    }
    Transpose(s);
    return s;
  }

  static MACHPRINT_SLICED_INLINE void Store(Planes<Register> s, std::uint8_t* blocks) noexcept {
    Transpose(s);
    for (int m = 0; m < 8; ++m) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 16 * m), s.p[m]);
    }
  }

  // The same key in all eight blocks: byte r of lane c of plane p is all
  // ones exactly where bit p of key byte 4c + r is set, a compare per plane.
  static MACHPRINT_SLICED_INLINE Planes<Register> LoadKey(const std::uint8_t* roundKey) noexcept {
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKey));
    Planes<Register> s;
    for (int p = 0; p < 8; ++p) {
      const __m128i bit = _mm_set1_epi8(static_cast<char>(1 << p));
      s.p[p] = _mm_cmpeq_epi8(_mm_and_si128(key, bit), bit);
    }
    return s;
  }

  // Row r of column c comes from column c + r: row r of lane c from lane
  // c + r.
  static MACHPRINT_SLICED_INLINE Register ShiftRows(Register x) noexcept {
    return _mm_or_si128(
        _mm_or_si128(_mm_and_si128(x, Row(0)), _mm_and_si128(RotateLanes<1>(x), Row(1))),
        _mm_or_si128(_mm_and_si128(RotateLanes<2>(x), Row(2)), _mm_and_si128(RotateLanes<3>(x), Row(3))));
  }

  // Row r takes row r + 1 of the same lane: each lane rotates right by a
  // byte. Row r + 2: each lane's 16-bit halves trade places.
  static MACHPRINT_SLICED_INLINE Register RotateRows1(Register x) noexcept {
    return _mm_or_si128(_mm_srli_epi32(x, 8), _mm_slli_epi32(x, 24));
  }
  static MACHPRINT_SLICED_INLINE Register RotateRows2(Register x) noexcept {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
  }
};

}  // namespace

// On 32-bit x86 the caller may hand over a stack aligned to 4 bytes only (a
// Windows host, for one); the entry realigns it for the 16-byte locals.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
void AesEncryptBlocksSlicedSse2(const std::uint8_t* source, std::uint8_t* destination,
                                std::size_t blocks, std::int32_t rounds,
                                const std::uint8_t* roundKeys) {
  EncryptBlocks<Sse2Layout>(source, destination, blocks, rounds, roundKeys);
}

}  // namespace machprint

#if MACHPRINT_SSE2_PRAGMA
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace machprint {

bool AesSlicedSse2Available() noexcept {
#if defined(__x86_64__)
  return true;
#else
  return ReadProcessorFeatures().sse2;
#endif
}

}  // namespace machprint

#else

namespace machprint {

bool AesSlicedSse2Available() noexcept { return false; }

// Never selected where AesSlicedSse2Available() is false; should it be called
// all the same, the word-sized routine gives the same results.
void AesEncryptBlocksSlicedSse2(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                                std::int32_t rounds, const std::uint8_t* roundKeys) {
  AesEncryptBlocksSliced(source, destination, blocks, rounds, roundKeys);
}

}  // namespace machprint

#endif
