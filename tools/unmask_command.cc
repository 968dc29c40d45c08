// machprint unmask ID STATUS: the indicator byte a masked status pair carries.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "tools/cli_format.h"
#include "tools/command_support.h"
#include "tools/commands.h"

namespace machprint::tool {

// Parses both hex arguments, unmasks the pair with the identifier and prints its second byte.
// Unparsable text exits with kExitUsage, while well-formed input that fails a later check exits
// with kExitMismatch.
int Unmask(const std::string& idText, const std::string& statusText) {
  std::uint8_t id[kIdSize];
  std::uint8_t status[kStatusSize];
  if (HexError error = ParseHexBytes(idText, id); error != HexError::kNone) {
    Fail(DescribeHexError(error, "the identifier", kIdSize));
    return kExitUsage;
  }
  if (HexError error = ParseHexBytes(statusText, status); error != HexError::kNone) {
    Fail(DescribeHexError(error, "the status pair", kStatusSize));
    return kExitUsage;
  }
  if (std::all_of(std::begin(id), std::end(id), [](std::uint8_t byte) { return byte == 0; })) {
    Fail(
        "the identifier is all zeros: that is the value a failed call returns, not an identifier, and its "
        "status pair is not masked");
    return kExitMismatch;
  }
  const auto plain = UnmaskStatusPair(id, status, BuildMaskPositions()).value();
  // Byte 0 acts as the check value: a pair unmasking to 01 05 prints 5, while 03 05 is rejected
  // and its second byte never shown.
  if (plain[0] != 1) {
    // The message is always 85 characters plus the terminator, since %02x gives a byte exactly two
    // digits.
    char detail[120];
    std::snprintf(detail, sizeof detail,
                  "the status pair does not belong to this identifier (byte 0 unmasks to 0x%02x, not 0x01)", plain[0]);
    Fail(std::string(detail) + ", or it was made by a build with other mask positions");
    return kExitMismatch;
  }
  // The exit code comes from Flush, after the decimal value is written.
  std::printf("%u\n", plain[1]);
  return Flush();
}

}  // namespace machprint::tool
