#include "digest/aes_block_armce.h"

#include "base/processor_id.h"
#include "digest/aes_block_groups.h"
#include "digest/aes_block_sliced.h"
#include "digest/aes_composite.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__) && defined(__linux__)
#define MACHPRINT_HAVE_ARMCE 1
#include <arm_neon.h>
#endif

namespace machprint {

#if MACHPRINT_HAVE_ARMCE

namespace {

// Only the functions of this file are compiled for the extension.
#define MACHPRINT_ARMCE_TARGET __attribute__((target("+crypto")))

// T^-1 on all sixteen bytes of a round key: for each bit i, every byte that
// has it set contributes column i. The bit test is a vector compare, so there
// is no branch and no address derived from the key.
MACHPRINT_ARMCE_TARGET uint8x16_t ToStandardBasis(uint8x16_t key) noexcept {
  uint8x16_t result = vdupq_n_u8(0);
  for (int i = 0; i < 8; ++i) {
    const uint8x16_t set = vtstq_u8(key, vdupq_n_u8(static_cast<std::uint8_t>(1U << i)));
    result = veorq_u8(result, vandq_u8(set, vdupq_n_u8(kFromCompositeColumns[i])));
  }
  return result;
}

// The round keys in the standard basis, and the blocks of a group through
// the rounds (aes_block_groups.h). AESE is AddRoundKey, ShiftRows and
// SubBytes; AESMC is MixColumns. So the FIPS-197 rounds are AESE+AESMC with
// keys 0..Nr-2, AESE with key Nr-1, and key Nr added last.
struct RoundKeys {
  uint8x16_t keys[15];
  std::int32_t rounds;

  template <std::size_t kCount>
  MACHPRINT_ARMCE_TARGET void EncryptGroup(const std::uint8_t* source, std::uint8_t* destination) const noexcept {
    uint8x16_t s[kCount];
    for (std::size_t i = 0; i < kCount; ++i) s[i] = vld1q_u8(source + 16 * i);
    for (std::int32_t r = 0; r < rounds - 1; ++r) {
      for (std::size_t i = 0; i < kCount; ++i) s[i] = vaesmcq_u8(vaeseq_u8(s[i], keys[r]));
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      s[i] = veorq_u8(vaeseq_u8(s[i], keys[rounds - 1]), keys[rounds]);
      vst1q_u8(destination + 16 * i, s[i]);
    }
  }
};

}  // namespace

MACHPRINT_ARMCE_TARGET void AesEncryptBlocksArmCe(const std::uint8_t* source, std::uint8_t* destination,
                                                  std::size_t blocks, std::int32_t rounds,
                                                  const std::uint8_t* roundKeys) {
  RoundKeys keys;
  keys.rounds = rounds;
  for (std::int32_t r = 0; r <= rounds; ++r) keys.keys[r] = ToStandardBasis(vld1q_u8(roundKeys + 16 * r));
  EncryptInGroups(keys, source, destination, blocks);
}

#else

// Never selected where AesArmCeAvailable() is false; should it be called all
// the same, the bit-sliced routine gives the same results.
void AesEncryptBlocksArmCe(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                           std::int32_t rounds, const std::uint8_t* roundKeys) {
  AesEncryptBlocksSliced(source, destination, blocks, rounds, roundKeys);
}

#endif

bool AesArmCeAvailable() noexcept { return ReadProcessorFeatures().armAes; }

}  // namespace machprint
