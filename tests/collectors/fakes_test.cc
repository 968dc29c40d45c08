// The fakes carry logic of their own that other tests rely on.

#include <string>

#include <gtest/gtest.h>

#include "testlib/utf.h"

namespace machprint::testing {
namespace {

// When ok is false, out is not compared, so the empty text in those rows says nothing about what a
// failed conversion leaves behind.
struct Utf8Case {
  std::u16string in;
  bool ok;
  std::string out;
};

class FakeUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// The boolean result is checked for each row, the bytes just for rows that should convert.
TEST_P(FakeUtf8, ConvertsLikeAStrictEncoder) {
  std::string out;
  EXPECT_EQ(Utf16ToUtf8(GetParam().in, out), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(out, GetParam().out);
  }
}

// The rows sit where the encoded length changes: U+007F takes one byte, U+0080 two (C2 80), U+0800
// three (E0 A0 80), U+10000 four. Lone surrogates are built by cast because a literal cannot spell
// them.
INSTANTIATE_TEST_SUITE_P(Cases, FakeUtf8,
                         ::testing::Values(Utf8Case{u"", true, ""}, Utf8Case{u"A~", true, "A~"},
                                           Utf8Case{u"\u007F\u0080", true, "\x7F\xC2\x80"},
                                           Utf8Case{u"\u07FF\u0800", true, "\xDF\xBF\xE0\xA0\x80"},
                                           Utf8Case{u"\uFFFF", true, "\xEF\xBF\xBF"},
                                           Utf8Case{u"\U00010000\U0010FFFF", true, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
                                           Utf8Case{std::u16string(1, static_cast<char16_t>(0xD800)), false, ""},
                                           Utf8Case{std::u16string(1, static_cast<char16_t>(0xDC00)), false, ""},
                                           Utf8Case{std::u16string{static_cast<char16_t>(0xD800), u'A'}, false, ""}));

}  // namespace
}  // namespace machprint::testing
