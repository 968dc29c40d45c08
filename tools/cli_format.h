#ifndef MACHPRINT_TOOLS_CLI_FORMAT_H_
#define MACHPRINT_TOOLS_CLI_FORMAT_H_

// The pure parts of the machprint tool: hex parsing and printing, status-pair
// unmasking, JSON rendering and the readable record breakdown. Nothing here
// touches the system, so all of it is tested without a machine to identify.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secure_string.h"
#include "core/status_mask.h"
#include "record/machine_record.h"

namespace machprint::tool {

// Exit codes of the tool, listed in --help. Scripts rely on them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoIdentifier = 1;  // no identifier, output or snapshot save failed
inline constexpr int kExitMismatch = 2;      // unmask: pair not of this identifier; explain: bad snapshot
inline constexpr int kExitChanged = 3;       // explain --against: the identifier changed since the snapshot
inline constexpr int kExitUsage = 64;        // bad arguments or malformed hex (EX_USAGE)

enum class HexError {
  kNone,
  kEmpty,        // no digits at all
  kBadDigit,     // a character that is not 0-9, a-f, A-F
  kWrongLength,  // digits are fine but not exactly 2 * out.size() of them
};

// Parses exactly out.size() bytes written as 2 * out.size() hex digits, upper
// or lower case, no prefix and no separators. On any error `out` is left
// untouched, so a half-parsed value can never be used.
HexError ParseHexBytes(std::string_view text, std::span<std::uint8_t> out) noexcept;

// A one-line English description of a parse error for `what` ("identifier",
// "status pair") expecting `bytes` bytes.
std::string DescribeHexError(HexError error, std::string_view what, std::size_t bytes);

// Lowercase hex, two digits per byte, no separators.
std::string ToHex(std::span<const std::uint8_t> bytes);

// Undoes the status-pair mask (MaskStatusPairWith on a copy of the pair; the
// same operation masks). Nothing when a position is above 15.
std::optional<std::array<std::uint8_t, kStatusSize>> UnmaskStatusPair(std::span<const std::uint8_t, kIdSize> id,
                                                                      std::span<const std::uint8_t, kStatusSize> status,
                                                                      const MaskPositions& positions) noexcept;

// The --json document: {"id", "status" (masked, 4 hex digits), "indicator"
// (the unmasked byte 1), "virtual_machine"} on one line, keys in that order.
std::string RenderJson(std::span<const std::uint8_t, kIdSize> id,
                       std::span<const std::uint8_t, kStatusSize> maskedStatus, std::uint8_t indicator);

// Shows text bytes so that every byte is visible and unambiguous: printable
// ASCII as is (backslash and double quote escaped), \n \r \t, every other byte
// as \xHH.
std::string EscapeText(std::string_view text);

// What the record's processor identification fields (bytes 12 to 43) hold:
// CPUID leaves 0 and 1 on x86, the MIDR_EL1 and REVIDR_EL1 values on ARM64.
enum class ProcessorFields : std::uint8_t { Cpuid, Arm64 };

// The processor fields of the records this build makes.
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr ProcessorFields kHostProcessorFields = ProcessorFields::Arm64;
#else
inline constexpr ProcessorFields kHostProcessorFields = ProcessorFields::Cpuid;
#endif

// The readable breakdown of a record for `machprint inspect`: every header
// field decoded (the processor fields as `fields` says, the indicator with
// the hypervisor it names), the used adapter slots, the stored text one
// escaped line per text line, and the digested length. `digestedLength` is
// what the digest covered (384 + stored text length). The text holds the
// machine's facts, so it comes in the string that wipes what it frees.
SecureString DescribeRecord(const MachineRecord& record, std::size_t digestedLength,
                            ProcessorFields fields = ProcessorFields::Cpuid);

}  // namespace machprint::tool

#endif  // MACHPRINT_TOOLS_CLI_FORMAT_H_
