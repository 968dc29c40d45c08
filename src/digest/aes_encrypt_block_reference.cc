#include <cstring>

#include "digest/aes_block.h"
#include "digest/aes_composite.h"

namespace machprint {
namespace {

inline std::uint32_t RotateRight(std::uint32_t v, int bits) noexcept { return (v >> bits) | (v << (32 - bits)); }

void AddRoundKey(std::uint8_t state[16], const std::uint8_t* roundKey) noexcept {
  for (int i = 0; i < 16; ++i) state[i] ^= roundKey[i];
}

void SubBytesShiftRows(std::uint8_t state[16]) noexcept {
  // SubBytes works byte by byte, so it commutes with the permutation and both
  // run in one pass into a fresh block.
  std::uint8_t shifted[16];
  for (int i = 0; i < 16; ++i) shifted[i] = CompositeSubBytes(state[kAesShiftRowsSource[i]]);
  std::memcpy(state, shifted, 16);
}

void MixColumns(std::uint8_t state[16]) noexcept {
  // With W the column as a little-endian word and X the word of its doubled
  // bytes, byte j of X ^ ror8(X) ^ ror8(W) ^ ror16(W) ^ ror24(W) is
  // {02}s_j ^ {03}s_(j+1) ^ s_(j+2) ^ s_(j+3): FIPS-197 section 5.1.3. The
  // composite field keeps addition as XOR, so only the doubling changes.
  for (int c = 0; c < 4; ++c) {
    std::uint8_t* column = state + 4 * c;
    std::uint32_t w = 0;
    std::uint32_t x = 0;
    for (int j = 0; j < 4; ++j) {
      w |= static_cast<std::uint32_t>(column[j]) << (8 * j);
      x |= static_cast<std::uint32_t>(CompositeDouble(column[j])) << (8 * j);
    }
    const std::uint32_t mixed = x ^ RotateRight(x, 8) ^ RotateRight(w, 8) ^ RotateRight(w, 16) ^ RotateRight(w, 24);
    for (int j = 0; j < 4; ++j) column[j] = static_cast<std::uint8_t>(mixed >> (8 * j));
  }
}

}  // namespace

void AesEncryptBlockReference(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                              const std::uint8_t* roundKeys) {
  // FIPS-197 section 5.1 Cipher(), run on composite-field bytes.
  std::uint8_t state[16];
  for (int i = 0; i < 16; ++i) state[i] = MapToComposite(source[i]);
  AddRoundKey(state, roundKeys);
  for (std::int32_t round = 1; round < rounds; ++round) {
    SubBytesShiftRows(state);
    MixColumns(state);
    AddRoundKey(state, roundKeys + 16 * round);
  }
  SubBytesShiftRows(state);
  AddRoundKey(state, roundKeys + 16 * rounds);
  for (int i = 0; i < 16; ++i) destination[i] = MapFromComposite(state[i]);
}

}  // namespace machprint
