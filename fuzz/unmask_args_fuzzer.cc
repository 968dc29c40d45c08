// The tool's parsing of the identifier and status pair given to `unmask`:
// any bytes, any length. A parse succeeds exactly when the text is exactly
// 2n hex digits and then yields those bytes; on any error the output is left
// as it was and the error names the right fault; the message is never empty;
// and unmasking a pair twice gives it back.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tools/cli_format.h"

namespace {

using machprint::tool::HexError;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "unmask_args_fuzzer: %s\n", what);
  std::abort();
}

int Digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
void CheckParse(std::string_view text, std::array<std::uint8_t, N>& out) {
  out.fill(0x5C);
  const HexError error = machprint::tool::ParseHexBytes(text, out);
  bool allDigits = true;
  for (char c : text) allDigits = allDigits && Digit(static_cast<unsigned char>(c)) >= 0;
  HexError expected = HexError::kNone;
  if (text.empty()) {
    expected = HexError::kEmpty;
  } else if (!allDigits) {
    expected = HexError::kBadDigit;
  } else if (text.size() != 2 * N) {
    expected = HexError::kWrongLength;
  }
  if (error != expected) Fail("wrong parse result");
  if (error == HexError::kNone) {
    for (std::size_t i = 0; i < N; ++i) {
      const int value =
          Digit(static_cast<unsigned char>(text[2 * i])) * 16 + Digit(static_cast<unsigned char>(text[2 * i + 1]));
      if (out[i] != value) Fail("wrong byte value");
    }
    if (machprint::tool::ToHex(out).size() != 2 * N) Fail("hex round trip has the wrong length");
  } else {
    for (std::uint8_t b : out) {
      if (b != 0x5C) Fail("a failed parse wrote to the output");
    }
    if (machprint::tool::DescribeHexError(error, "the identifier", N).empty()) Fail("an error with no message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is split where the first zero byte is, as argv would be.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = all.find('\0');
  const std::string_view idText = all.substr(0, cut);
  const std::string_view statusText = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);

  std::array<std::uint8_t, machprint::kIdSize> id{};
  std::array<std::uint8_t, machprint::kStatusSize> status{};
  CheckParse(idText, id);
  CheckParse(statusText, status);

  const auto positions = machprint::BuildMaskPositions();
  const auto once = machprint::tool::UnmaskStatusPair(id, status, positions);
  if (!once) Fail("the build's positions were refused");
  const auto twice = machprint::tool::UnmaskStatusPair(id, *once, positions);
  if (twice != status) Fail("masking is not its own inverse");
  return 0;
}
