#ifndef MACHPRINT_TESTS_TESTLIB_UTF_H_
#define MACHPRINT_TESTS_TESTLIB_UTF_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace machprint::testing {

// UTF-16 to UTF-8, the narrow encoding of the non-Windows builds. Returns
// false on a lone surrogate (the text cannot be represented), leaving `out`
// holding the conversion up to that point.
inline bool Utf16ToUtf8(std::u16string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(in[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// For log lines and failure messages: lone surrogates become U+FFFD.
inline std::string ToLogText(std::u16string_view in) {
  std::string out;
  std::string piece;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool pair =
        in[i] >= 0xD800 && in[i] <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF;
    const std::size_t n = pair ? 2 : 1;
    if (!Utf16ToUtf8(in.substr(i, n), piece)) piece = "\xEF\xBF\xBD";
    out += piece;
    i += n - 1;
  }
  return out;
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_UTF_H_
