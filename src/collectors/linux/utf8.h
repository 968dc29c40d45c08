#ifndef MACHPRINT_COLLECTORS_LINUX_UTF8_H_
#define MACHPRINT_COLLECTORS_LINUX_UTF8_H_

#include <string>
#include <string_view>

namespace machprint {

// Decodes UTF-8 (RFC 3629). Every maximal ill-formed subsequence (overlong
// forms, surrogates, values above U+10FFFF, stray or missing continuation
// bytes) becomes one U+FFFD, as Unicode 15 section 3.9 recommends, so the
// same bytes always give the same text.
std::u16string Utf8ToUtf16(std::string_view text);

// Encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD (EF BF BD).
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_UTF8_H_
