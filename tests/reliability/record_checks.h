// Reading results and records in the reliability tests: the unmasked status
// pair and the stored text.
#ifndef MACHPRINT_TESTS_RELIABILITY_RECORD_CHECKS_H_
#define MACHPRINT_TESTS_RELIABILITY_RECORD_CHECKS_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "machprint/machprint_config.h"
#include "record/machine_record.h"

namespace machprint::reliability {

// Undoes the status mask with this build's positions, written out here
// rather than taken from the library.
inline std::array<std::uint8_t, 2> Unmask(const std::array<std::uint8_t, 16>& t,
                                          const std::array<std::uint8_t, 2>& status) {
  constexpr int p[6] = MACHPRINT_MASK_POSITIONS_INIT;
  const auto mask0 = static_cast<std::uint8_t>(static_cast<std::uint8_t>(t[p[0]] + t[p[1]]) ^ t[p[2]]);
  const auto mask1 = static_cast<std::uint8_t>(static_cast<std::uint8_t>(t[p[3]] - t[p[4]]) ^ t[p[5]]);
  return {static_cast<std::uint8_t>(status[0] ^ mask0), static_cast<std::uint8_t>(status[1] ^ mask1)};
}

// The text field up to its first zero byte.
inline std::string StoredText(const std::uint8_t* record) {
  const char* text = reinterpret_cast<const char*>(record + kTextFieldOffset);
  std::size_t length = 0;
  while (length < kTextFieldSize && text[length] != '\0') ++length;
  return std::string(text, length);
}

}  // namespace machprint::reliability

#endif  // MACHPRINT_TESTS_RELIABILITY_RECORD_CHECKS_H_
