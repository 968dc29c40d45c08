#ifndef MACHPRINT_COLLECTORS_LINUX_UTF8_H_
#define MACHPRINT_COLLECTORS_LINUX_UTF8_H_

#include <string>
#include <string_view>

namespace machprint {

// The bytes as well-formed UTF-8 (RFC 3629): every well-formed sequence is
// kept as it is, and every maximal ill-formed subsequence (overlong forms,
// surrogates, values above U+10FFFF, stray or missing continuation bytes)
// becomes one U+FFFD (EF BF BD), as Unicode 15 section 3.9 recommends, so
// the same bytes always give the same text. Zero bytes are kept.
std::string ReplaceIllFormedUtf8(std::string_view bytes);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_UTF8_H_
