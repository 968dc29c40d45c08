/*
 * Turns hex text into bytes and back, and renders an identifier as JSON or a machine record as
 * readable text. The small helpers at the top carry the rest: Format builds short pieces, AllZero
 * decides which notes appear, and EscapeText makes stored bytes printable. DescribeRecord walks
 * the record from header to text field and hands the processor bytes to one of two decoders, which
 * write through the callback it passes them. No state is kept between calls; results depend on the
 * arguments alone.
 */
#include "tools/cli_format.h"

#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/little_endian.h"
#include "explain/components.h"

namespace machprint::tool {
namespace {

// Gives -1 for a non-digit, so callers must test the sign before shifting the result into a byte.
// For 'b' the result is 'b' - 'a' + 10 = 11.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For short pieces only: snprintf returns the length the whole text would need, so a result of 160
// or more means the buffer holds just the first 159 characters and the terminator, and the length
// is capped to match. Longer text is appended outside with +.
std::string Format(const char* format, auto... args) {
  char buffer[160];
  const int written = std::snprintf(buffer, sizeof buffer, format, args...);
  if (written < 0) return {};
  const auto length = static_cast<std::size_t>(written);
  return std::string(buffer, length < sizeof buffer ? length : sizeof buffer - 1);
}

// A size of zero counts as all zero.
bool AllZero(const std::uint8_t* bytes, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string HexBytesSpaced(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += ' ';
    out += Format("%02x", bytes[i]);
  }
  return out;
}

// A zero-terminated, zero-padded header text field: the text up to its
// terminator, plus a note when the field breaks the padding rules.
std::string DescribeTextField(const std::uint8_t* field, std::size_t size) {
  // The size test comes before the read, so a field without a terminator is not read past its end;
  // length == size then marks that case.
  std::size_t length = 0;
  while (length < size && field[length] != 0) ++length;
  std::string out = "\"" + EscapeText(std::string_view(reinterpret_cast<const char*>(field), length)) + "\"";
  if (length == 0) {
    out += " (empty)";
  } else if (length == size) {
    out += " (no terminator: the field is malformed)";
  } else if (!AllZero(field + length, size - length)) {
    // The range starts at the terminator itself, which is known to be zero, so only the padding
    // behind it can trigger the note.
    out += " (bytes after the terminator are not zero)";
  }
  return out;
}

std::string ReservedNote(const std::uint8_t* bytes, std::size_t size) {
  return AllZero(bytes, size) ? "" : "  (should be zero)";
}

}  // namespace

// All checks run before the first write, which is what keeps `out` untouched on error. Digits are
// checked before the length, so "12g" reports kBadDigit even when its length is wrong too.
HexError ParseHexBytes(std::string_view text, std::span<std::uint8_t> out) noexcept {
  if (text.empty()) return HexError::kEmpty;
  for (char c : text) {
    if (HexValue(c) < 0) return HexError::kBadDigit;
  }
  if (text.size() != 2 * out.size()) return HexError::kWrongLength;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<std::uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return HexError::kNone;
}

std::string DescribeHexError(HexError error, std::string_view what, std::size_t bytes) {
  const std::string expected = Format("%zu hex digits", 2 * bytes);
  switch (error) {
    case HexError::kNone: return {};
    case HexError::kEmpty: return std::string(what) + " is empty; expected " + expected;
    case HexError::kBadDigit:
      return std::string(what) + " contains a character that is not a hex digit; expected " + expected;
    case HexError::kWrongLength: return std::string(what) + " has the wrong length; expected " + expected;
  }
  // Reached only by a value that matches no enumerator.
  return std::string(what) + " is malformed";
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Works on a local copy, so the caller's masked pair stays as it was and can still be printed.
std::optional<std::array<std::uint8_t, kStatusSize>> UnmaskStatusPair(std::span<const std::uint8_t, kIdSize> id,
                                                                      std::span<const std::uint8_t, kStatusSize> status,
                                                                      const MaskPositions& positions) noexcept {
  // Masking is its own inverse: the library's mask applied again unmasks.
  std::array<std::uint8_t, kStatusSize> pair = {status[0], status[1]};
  if (!MaskStatusPairWith(pair.data(), id.data(), positions)) return std::nullopt;
  return pair;
}

// The ordered JSON type keeps insertion order, so the assignments below fix the key order; the
// default nlohmann type would sort the keys. The caller passes the status still masked but the
// indicator already unmasked.
std::string RenderJson(std::span<const std::uint8_t, kIdSize> id,
                       std::span<const std::uint8_t, kStatusSize> maskedStatus, std::uint8_t indicator) {
  nlohmann::ordered_json document;
  document["id"] = ToHex(id);
  document["status"] = ToHex(maskedStatus);
  document["indicator"] = indicator;
  document["virtual_machine"] = indicator != 0;
  return document.dump();
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Through unsigned char, bytes from 0x80 up stay positive, so 0xE9 prints as \xe9 rather than
    // as a sign-extended value.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\\': out += "\\\\"; break;
      // Escaping the quote and the backslash keeps stored text from being mistaken for the closing
      // quote or for an escape written here.
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          out += c;
        } else {
          out += Format("\\x%02x", byte);
        }
    }
  }
  return out;
}

namespace {

// The x86 processor fields: CPUID leaf 0 (EAX, EBX, ECX, EDX) and leaf 1's
// EAX, the rest zero.
void DescribeCpuidFields(const MachineRecord& record, const std::function<void(const std::string&)>& line) {
  // The registers lie in the order EAX, EBX, ECX, EDX at offsets 0, 4, 8 and 12, hence the jump
  // from 4 to 12 and back to 8.
  const std::uint8_t* leaf0 = record.at(kCpuidLeaf0Offset);
  std::string vendor;  // EBX, EDX, ECX: the order the vendor text reads in
  vendor.append(reinterpret_cast<const char*>(leaf0 + 4), 4);
  vendor.append(reinterpret_cast<const char*>(leaf0 + 12), 4);
  vendor.append(reinterpret_cast<const char*>(leaf0 + 8), 4);
  line(Format("  [ 12] cpuid leaf 0     eax %08x ebx %08x ecx %08x edx %08x", LoadLe32(leaf0), LoadLe32(leaf0 + 4),
              LoadLe32(leaf0 + 8), LoadLe32(leaf0 + 12)) +
       (AllZero(leaf0, kCpuidLeafSize) ? std::string("  (zero)") : "  vendor \"" + EscapeText(vendor) + "\""));

  const std::uint8_t* leaf1 = record.at(kCpuidLeaf1Offset);
  const std::uint32_t signature = LoadLe32(leaf1);
  std::uint32_t family = (signature >> 8) & 0x0F;
  std::uint32_t model = (signature >> 4) & 0x0F;
  // The extended fields count only for certain base families. Signature 000906ea has family 6, so
  // model is 0xE + (9 << 4) = 158, stepping 10. Signature 00a20f10 has base family 15, giving
  // family 15 + 10 = 25 and model 1 + (2 << 4) = 33. The model test runs after family has grown,
  // so it needs >= rather than ==.
  if (family == 0x0F) family += (signature >> 20) & 0xFF;
  if (family == 0x06 || family >= 0x0F) model += ((signature >> 16) & 0x0F) << 4;
  line(Format("  [ 28] cpuid leaf 1     eax %08x", signature) +
       (signature == 0 ? std::string("  (zero)")
                       : Format("  family %u model %u stepping %u", family, model, signature & 0x0F)) +
       (AllZero(leaf1 + 4, kCpuidLeafSize - 4) ? "" : "  (words 2 to 4 should be zero)"));
}

// The ARM64 processor fields: up to four distinct MIDR_EL1 values (bytes 12
// to 27), REVIDR_EL1 (28 to 31), and zeros.
void DescribeArm64Fields(const MachineRecord& record, const std::function<void(const std::string&)>& line) {
  const std::uint8_t* midrs = record.at(kCpuidLeaf0Offset);
  std::string values;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t midr = LoadLe32(midrs + 4 * i);
    // Zero marks an unused place, so it is skipped rather than printed.
    if (midr == 0) continue;
    // Implementer [31:24], variant [23:20], architecture [19:16], part
    // number [15:4], revision [3:0].
    values += Format("%s%08x (implementer %02x part %03x r%up%u)", values.empty() ? "" : ", ", midr, midr >> 24,
                     (midr >> 4) & 0xFFF, (midr >> 20) & 0x0F, midr & 0x0F);
  }
  line("  [ 12] MIDR_EL1         " + (values.empty() ? std::string("(zero)") : values));
  const std::uint8_t* revidr = record.at(kCpuidLeaf1Offset);
  line(Format("  [ 28] REVIDR_EL1       %08x", LoadLe32(revidr)) +
       (AllZero(revidr + 4, kCpuidLeafSize - 4) ? "" : "  (bytes 32 to 43 should be zero)"));
}

}  // namespace

SecureString DescribeRecord(const MachineRecord& record, std::size_t digestedLength, ProcessorFields fields) {
  SecureString out;
  out.reserve(4096);  // past the inline capacity; grows (wiping as it goes) for long texts
  auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };

  std::size_t stored = 0;
  std::string lengthNote;
  // The range check must come before the subtraction below: the lengths are unsigned, so a value
  // under the header size would wrap to a huge one. Too short shows no text, too long shows the
  // whole field, and both keep later reads inside the record.
  if (digestedLength < kHeaderSize || digestedLength > kRecordSize) {
    lengthNote = "  (outside 384..8576: not a valid digested length)";
    stored = digestedLength < kHeaderSize ? 0 : kTextFieldSize;
  } else {
    // A digested length of 484 means 100 bytes of text after the 384-byte header.
    stored = digestedLength - kHeaderSize;
  }
  line(Format("record: %zu bytes; digested length %zu = header %zu + stored text %zu", kRecordSize, digestedLength,
              kHeaderSize, stored) +
       lengthNote);

  line("header:");
  const std::uint8_t indicator = record.bytes[kIndicatorCopyOffset];
  std::string statusNote = indicator == 0 ? "no virtual machine indicated"
                                          : Format("virtual machine indicated (indicator %u: %s)", indicator,
                                                   IndicatorHypervisor(indicator));
  if (record.bytes[kStatusCopyOffset] != 1) statusNote += "; byte 0 should be 1";
  line(Format("  [  0] status copy      %02x %02x  (", record.bytes[kStatusCopyOffset], indicator) + statusNote + ")");
  line("  [  2] reserved         " + HexBytesSpaced(record.at(kReserved1Offset), kReserved1Size) +
       ReservedNote(record.at(kReserved1Offset), kReserved1Size));
  line(Format("  [  4] memory           %u MiB", LoadLe32(record.at(kMemoryMibOffset))));
  line(Format("  [  8] processors       %u", LoadLe32(record.at(kProcessorCountOffset))));

  // The caller's argument decides, not the build, because the same bytes mean different things in
  // the two layouts.
  if (fields == ProcessorFields::Arm64) {
    DescribeArm64Fields(record, line);
  } else {
    DescribeCpuidFields(record, line);
  }
  line("  [ 44] reserved         " + HexBytesSpaced(record.at(kReserved2Offset), kReserved2Size) +
       ReservedNote(record.at(kReserved2Offset), kReserved2Size));

  const std::uint8_t* table = record.at(kAdapterTableOffset);
  // Counts only the filled slots before the first empty one. With slots 0, 1 and 3 filled it is 2,
  // and the loop below, which visits every slot, still prints slot 3 and marks it as malformed.
  std::size_t used = 0;
  while (used < kAdapterSlotCount && !AllZero(table + used * kAdapterEntrySize, kAdapterEntrySize)) ++used;
  line(Format("  [ 48] adapter table    %zu of %zu slots used", used, kAdapterSlotCount));
  for (std::size_t slot = 0; slot < kAdapterSlotCount; ++slot) {
    const std::uint8_t* entry = table + slot * kAdapterEntrySize;
    if (AllZero(entry, kAdapterEntrySize)) continue;
    std::string note;
    if (slot >= used) note += "  (after an empty slot: the table is malformed)";
    if (entry[6] != 0 || entry[7] != 0) note += "  (bytes 6 and 7 should be zero)";
    line(Format("           slot %2zu  %02x-%02x-%02x-%02x-%02x-%02x", slot, entry[0], entry[1], entry[2], entry[3],
                entry[4], entry[5]) +
         note);
  }
  line("  [304] computer name    " + DescribeTextField(record.at(kComputerNameOffset), kComputerNameSize));
  line("  [320] machine SID      " + DescribeTextField(record.at(kMachineSidOffset), kMachineSidSize));

  const std::uint8_t* text = record.at(kTextFieldOffset);
  line(Format("text field [384]: %zu of %zu bytes stored", stored, kTextFieldSize));
  std::string_view view(reinterpret_cast<const char*>(text), stored);
  while (!view.empty()) {
    const std::size_t end = view.find('\n');
    // The newline stays with its line, so "a\nb" prints as "a\n" and then "b", and a missing final
    // newline is visible. Each pass takes at least one byte, so the loop ends.
    const std::size_t take = end == std::string_view::npos ? view.size() : end + 1;
    line("  \"" + EscapeText(view.substr(0, take)) + "\"");
    view.remove_prefix(take);
  }
  // Bytes past the stored length are outside the digest, so they are reported apart from the text.
  if (stored < kTextFieldSize && !AllZero(text + stored, kTextFieldSize - stored)) {
    line("  (bytes after the stored text are not zero)");
  }
  return out;
}

}  // namespace machprint::tool
