/*
 * Turns UTF-8 JSON text into a tree of Json values by recursive descent, and hands the values out
 * through accessors that check their type first. Json::Parse puts a JsonParser over the text;
 * Document reads one value with Value, which calls itself for members and elements, and accepts
 * only whitespace after it. The parsing methods share the cursor at_, which only moves forward. A
 * failure anywhere throws JsonError, so a caller gets a whole tree or none. The parser merely
 * views the text, which must stay alive during the parse, while the finished tree owns its
 * strings.
 */
#include "compat/json_reader.h"

#include "testlib/utf.h"

namespace machprint::compat {

// Stays outside the unnamed namespace because Json names machprint::compat::JsonParser as its
// friend; a class of that name in the unnamed namespace would be another type, without access to
// the private fields filled in here.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json Document() {
    Json value = Value(0);
    Space();
    if (at_ != text_.size()) Fail("text after the document");
    return value;
  }

 private:
  // Bounds the recursion of Value and so the stack it uses. The document is at depth 0, so a value
  // inside 64 arrays or objects is still read and one inside 65 fails.
  static constexpr int kMaxDepth = 64;

  [[noreturn]] void Fail(const std::string& why) const {
    throw JsonError("JSON at byte " + std::to_string(at_) + ": " + why);
  }

  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Skips whitespace and returns the next character without consuming it. After it returns, at_ is
  // inside the text, so callers may index text_[at_] unchecked.
  char Peek() {
    Space();
    if (at_ == text_.size()) Fail("unexpected end");
    return text_[at_];
  }

  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++at_;
  }

  // Doesn't look at what follows the word: in "nullx" the x is left over, and the caller fails on
  // it when it wants a comma, a closing bracket or the end.
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  Json Value(int depth) {
    if (depth > kMaxDepth) Fail("nested too deeply");
    Json value;
    const char c = Peek();
    if (c == '{') {
      value.type_ = Json::Type::Object;
      ++at_;
      if (Peek() == '}') {
        ++at_;
        return value;
      }
      do {
        if (Peek() != '"') Fail("expected a member name");
        // Names become UTF-8 here, so a lone surrogate in a name fails the parse, while one in a
        // string value stays until the value is converted.
        std::string key = ToUtf8(String());
        Expect(':');
        value.object_.emplace_back(std::move(key), Value(depth + 1));
      } while (Comma());
      Expect('}');
    } else if (c == '[') {
      value.type_ = Json::Type::Array;
      ++at_;
      if (Peek() == ']') {
        ++at_;
        return value;
      }
      do {
        // After a trailing comma, as in "[1,]", this reads "]" as a value and ends in Number's
        // "expected a value".
        value.array_.push_back(Value(depth + 1));
      } while (Comma());
      Expect(']');
    } else if (c == '"') {
      value.type_ = Json::Type::String;
      value.string_ = String();
    } else if (Word("null")) {
      value.type_ = Json::Type::Null;
    } else if (Word("true")) {
      value.type_ = Json::Type::Bool;
      value.boolean_ = true;
    } else if (Word("false")) {
      value.type_ = Json::Type::Bool;
    } else {
      Number(value);
    }
    return value;
  }

  bool Comma() {
    if (Peek() != ',') return false;
    ++at_;
    return true;
  }

  void Number(Json& value) {
    value.type_ = Json::Type::Integer;
    if (text_[at_] == '-') {
      value.negative_ = true;
      ++at_;
    }
    const std::size_t first = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text_[at_] - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. After
      // 1844674407370955161 a digit 5 passes and gives UINT64_MAX, while a 6 lowers the limit to
      // 1844674407370955160 and fails.
      if (value.integer_ > (UINT64_MAX - digit) / 10) Fail("integer too large");
      value.integer_ = value.integer_ * 10 + digit;
      ++at_;
    }
    if (at_ == first) Fail("expected a value");
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      Fail("only integers are read");
    }
  }

  unsigned Hex4() {
    if (at_ + 4 > text_.size()) Fail("short \\u escape");
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      unit <<= 4;
      if (h >= '0' && h <= '9') {
        unit |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        unit |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        unit |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        Fail("bad \\u escape");
      }
    }
    return unit;
  }

  // One UTF-8 sequence of the text as a code point.
  std::uint32_t Utf8CodePoint() {
    const auto lead = static_cast<unsigned char>(text_[at_++]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) return lead;
    // 0xC0 and 0xC1 could only begin overlong forms, so two-byte leads start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07u;
    } else {
      Fail("ill-formed UTF-8");
    }
    for (int i = 0; i < extra; ++i) {
      if (at_ == text_.size()) Fail("ill-formed UTF-8");
      const auto next = static_cast<unsigned char>(text_[at_++]);
      if ((next & 0xC0) != 0x80) Fail("ill-formed UTF-8");
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms, encoded surrogates and values past U+10FFFF. E0 80 80, for instance,
    // decodes to 0, below the 0x800 where three-byte forms begin.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      Fail("ill-formed UTF-8");
    }
    return cp;
  }

  std::u16string String() {
    ++at_;  // the opening quote
    std::u16string out;
    while (true) {
      if (at_ == text_.size()) Fail("unterminated string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return out;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (c != '\\') {
        const std::uint32_t cp = Utf8CodePoint();
        if (cp >= 0x10000) {
          // U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten,
          // 0x200, give 0xDE00.
          out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
          out.push_back(static_cast<char16_t>(cp));
        }
        continue;
      }
      ++at_;
      if (at_ == text_.size()) Fail("unterminated string");
      const char e = text_[at_++];
      switch (e) {
        case '"': out.push_back(u'"'); break;
        case '\\': out.push_back(u'\\'); break;
        case '/': out.push_back(u'/'); break;
        case 'b': out.push_back(u'\b'); break;
        case 'f': out.push_back(u'\f'); break;
        case 'n': out.push_back(u'\n'); break;
        case 'r': out.push_back(u'\r'); break;
        case 't': out.push_back(u'\t'); break;
        case 'u': out.push_back(static_cast<char16_t>(Hex4())); break;  // surrogates as they come
        default: Fail("bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

namespace {

[[noreturn]] void WrongType(std::string_view what, std::string_view wanted) {
  throw JsonError(std::string(what) + ": not " + std::string(wanted));
}

}  // namespace

bool Json::AsBool(std::string_view what) const {
  if (type_ != Type::Bool) WrongType(what, "true or false");
  return boolean_;
}

// The sign is kept apart from the magnitude, so even -0 is refused.
std::uint64_t Json::AsUnsigned(std::string_view what) const {
  if (type_ != Type::Integer || negative_) WrongType(what, "an unsigned integer");
  return integer_;
}

const std::u16string& Json::AsString(std::string_view what) const {
  if (type_ != Type::String) WrongType(what, "a string");
  return string_;
}

std::string Json::AsUtf8(std::string_view what) const { return ToUtf8(AsString(what)); }

const std::vector<Json>& Json::AsArray(std::string_view what) const {
  if (type_ != Type::Array) WrongType(what, "an array");
  return array_;
}

const std::vector<std::pair<std::string, Json>>& Json::AsObject(std::string_view what) const {
  if (type_ != Type::Object) WrongType(what, "an object");
  return object_;
}

// Searches in document order, so the first of several equal names wins. The pointer leads into
// this object and is good only while the object lives unchanged.
const Json* Json::Find(std::string_view key) const {
  for (const auto& [name, value] : AsObject("a value with members")) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A member whose value is null counts as present and is returned.
const Json& Json::At(std::string_view key) const {
  const Json* value = Find(key);
  if (value == nullptr) throw JsonError("missing \"" + std::string(key) + "\"");
  return *value;
}

Json Json::Parse(std::string_view text) { return JsonParser(text).Document(); }

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  if (!testing::Utf16ToUtf8(text, out)) throw JsonError("a lone surrogate in a string");
  return out;
}

}  // namespace machprint::compat
