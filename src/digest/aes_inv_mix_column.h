#ifndef MACHPRINT_DIGEST_AES_INV_MIX_COLUMN_H_
#define MACHPRINT_DIGEST_AES_INV_MIX_COLUMN_H_

#include <cstdint>

namespace machprint {

// FIPS-197 section 5.3.3 InvMixColumns on one column of four bytes: byte j
// becomes {0e}s_j ^ {0b}s_(j+1) ^ {0d}s_(j+2) ^ {09}s_(j+3). The multiples
// are built from repeated doubling ({09} = 8+1, {0b} = 8+2+1, {0d} = 8+4+1,
// {0e} = 8+4+2), so the same steps serve both byte representations: key
// setup passes the FIPS-197 field's xtime, decryption the composite form's
// doubling.
template <typename Double>
inline void InvMixColumn(std::uint8_t column[4], Double twice) noexcept {
  std::uint8_t times9[4], times11[4], times13[4], times14[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint8_t b = column[j];
    const std::uint8_t b2 = twice(b);
    const std::uint8_t b4 = twice(b2);
    const std::uint8_t b8 = twice(b4);
    times9[j] = b8 ^ b;
    times11[j] = b8 ^ b2 ^ b;
    times13[j] = b8 ^ b4 ^ b;
    times14[j] = b8 ^ b4 ^ b2;
  }
  for (int j = 0; j < 4; ++j) {
    column[j] = times14[j] ^ times11[(j + 1) & 3] ^ times13[(j + 2) & 3] ^ times9[(j + 3) & 3];
  }
}

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_INV_MIX_COLUMN_H_
