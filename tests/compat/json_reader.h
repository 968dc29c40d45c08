// A small JSON reader for the corpus files, so that every build (the mingw
// ones included) reads them without a JSON library. Strings are kept as
// UTF-16, the form inventory values take; integers as exact 64-bit values
// (no fractions or exponents: the corpus has none).
#ifndef MACHPRINT_TESTS_COMPAT_JSON_READER_H_
#define MACHPRINT_TESTS_COMPAT_JSON_READER_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace machprint::compat {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Json {
 public:
  enum class Type { Null, Bool, Integer, String, Array, Object };

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }

  // Each accessor throws JsonError naming `what` when the value is of
  // another type.
  bool AsBool(std::string_view what) const;
  std::uint64_t AsUnsigned(std::string_view what) const;
  const std::u16string& AsString(std::string_view what) const;
  // The string as UTF-8.
  std::string AsUtf8(std::string_view what) const;
  const std::vector<Json>& AsArray(std::string_view what) const;
  const std::vector<std::pair<std::string, Json>>& AsObject(std::string_view what) const;

  // The member `key` of an object, or null when there is none.
  const Json* Find(std::string_view key) const;
  // The member `key`; throws JsonError when it is missing.
  const Json& At(std::string_view key) const;

  // Parses a whole document (UTF-8). Throws JsonError with the byte offset.
  static Json Parse(std::string_view text);

 private:
  friend class JsonParser;
  Type type_ = Type::Null;
  bool boolean_ = false;
  bool negative_ = false;
  std::uint64_t integer_ = 0;
  std::u16string string_;
  std::vector<Json> array_;
  std::vector<std::pair<std::string, Json>> object_;
};

// UTF-16 to UTF-8; a lone surrogate throws JsonError.
std::string ToUtf8(std::u16string_view text);

}  // namespace machprint::compat

#endif  // MACHPRINT_TESTS_COMPAT_JSON_READER_H_
