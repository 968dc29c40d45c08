#ifndef MACHPRINT_DIGEST_AES_TABLES_H_
#define MACHPRINT_DIGEST_AES_TABLES_H_

#include <cstdint>

namespace machprint {

// The FIPS-197 S-box (Figure 7), used only by key expansion. Block encryption
// computes the S-box arithmetically instead. Aligned to a 64-byte line so that
// the four line-touching reads of key setup cover the whole table.
alignas(64) extern const std::uint8_t kAesSbox[256];

// FIPS-197 round constants Rcon[j] (section 5.2), first byte of each word:
// x^(j-1) in GF(2^8), for j = 1..10. Index 0 is unused.
extern const std::uint8_t kAesRcon[11];

// Indexed by (Nk - 4) / 2 for 128-, 192- and 256-bit keys.
extern const std::int32_t kAesRoundCount[3];     // Nr: 10, 12, 14
extern const std::int32_t kAesExpandedWords[3];  // words generated: 44, 54, 64

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_TABLES_H_
