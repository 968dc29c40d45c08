#include "digest/aes_block_aesni.h"

#include "base/processor_id.h"
#include "digest/aes_block_groups.h"
#include "digest/aes_block_sliced.h"
#include "digest/aes_composite.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__i386__) || defined(__x86_64__))
#define MACHPRINT_HAVE_AESNI 1
#include <emmintrin.h>
#include <wmmintrin.h>
#endif

namespace machprint {

#if MACHPRINT_HAVE_AESNI

namespace {

// Only the functions of this file are compiled for AES-NI and SSE2. On
// 32-bit x86 the caller may hand over a stack aligned to 4 bytes only (a
// Windows host, for one), so the entry realigns it for the 16-byte locals.
#if defined(__i386__)
#define MACHPRINT_AESNI_TARGET __attribute__((target("aes,sse2"), force_align_arg_pointer))
#else
#define MACHPRINT_AESNI_TARGET __attribute__((target("aes,sse2")))
#endif

// T^-1 on all sixteen bytes of a round key: for each bit i, every byte that
// has it set contributes column i. The bit test is a compare, so there is no
// branch and no address derived from the key.
MACHPRINT_AESNI_TARGET __m128i ToStandardBasis(__m128i key, const __m128i columns[8]) noexcept {
  __m128i result = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i) {
    const __m128i bit = _mm_set1_epi8(static_cast<char>(1 << i));
    const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(key, bit), bit);
    result = _mm_xor_si128(result, _mm_and_si128(set, columns[i]));
  }
  return result;
}

// The round keys in the standard basis, and the blocks of a group through
// the rounds (aes_block_groups.h).
struct RoundKeys {
  __m128i keys[15];
  std::int32_t rounds;

  template <std::size_t kCount>
  MACHPRINT_AESNI_TARGET void EncryptGroup(const std::uint8_t* source, std::uint8_t* destination) const noexcept {
    __m128i s[kCount];
    for (std::size_t i = 0; i < kCount; ++i) {
      s[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16 * i)), keys[0]);
    }
    for (std::int32_t r = 1; r < rounds; ++r) {
      for (std::size_t i = 0; i < kCount; ++i) s[i] = _mm_aesenc_si128(s[i], keys[r]);
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      s[i] = _mm_aesenclast_si128(s[i], keys[rounds]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 16 * i), s[i]);
    }
  }
};

}  // namespace

MACHPRINT_AESNI_TARGET void AesEncryptBlocksAesNi(const std::uint8_t* source, std::uint8_t* destination,
                                                  std::size_t blocks, std::int32_t rounds,
                                                  const std::uint8_t* roundKeys) {
  __m128i columns[8];
  for (int i = 0; i < 8; ++i) columns[i] = _mm_set1_epi8(static_cast<char>(kFromCompositeColumns[i]));
  RoundKeys keys;
  keys.rounds = rounds;
  for (std::int32_t r = 0; r <= rounds; ++r) {
    keys.keys[r] = ToStandardBasis(_mm_loadu_si128(reinterpret_cast<const __m128i*>(roundKeys + 16 * r)), columns);
  }
  EncryptInGroups(keys, source, destination, blocks);
}

#else

// Never selected where AesNiAvailable() is false; should it be called all the
// same, the bit-sliced routine gives the same results.
void AesEncryptBlocksAesNi(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                           std::int32_t rounds, const std::uint8_t* roundKeys) {
  AesEncryptBlocksSliced(source, destination, blocks, rounds, roundKeys);
}

#endif

bool AesNiAvailable() noexcept { return ReadProcessorFeatures().aesNi; }

}  // namespace machprint
