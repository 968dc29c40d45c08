#include "collectors/linux/utf8.h"

#include <cstddef>
#include <cstdint>

namespace machprint {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `text`, or 0 with
// the length of its maximal ill-formed subpart in `skip`.
std::size_t WellFormedLength(std::string_view text, std::size_t& skip) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  skip = 1;
  if (lead < 0x80) return 1;
  // Table 3-7 of the Unicode standard: the lead byte fixes the length and
  // the allowed range of the first continuation byte.
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // C0, C1, F5..FF or a stray continuation
  }
  std::size_t taken = 1;
  for (; taken < length; ++taken) {
    if (taken >= text.size()) break;
    const auto next = static_cast<std::uint8_t>(text[taken]);
    const std::uint8_t lo = taken == 1 ? low : 0x80;
    const std::uint8_t hi = taken == 1 ? high : 0xBF;
    if (next < lo || next > hi) break;
  }
  skip = taken;
  return taken == length ? length : 0;
}

}  // namespace

std::string ReplaceIllFormedUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t skip = 0;
    const std::size_t length = WellFormedLength(bytes.substr(i), skip);
    if (length != 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += skip;
    }
  }
  return out;
}

}  // namespace machprint
