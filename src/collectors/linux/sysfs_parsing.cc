/*
 * Turns text and bytes already read from Linux sysfs, procfs, udev records and a VPD page into
 * typed values, and orders names that contain numbers. The functions do no I/O and share no state,
 * so they can be called in any order. The decimal parsers build on one cursor-based digit reader
 * and then judge for themselves what may follow the digits. Malformed input gives an empty
 * optional rather than a partial value.
 */
#include "collectors/linux/sysfs_parsing.h"

#include <limits>

namespace machprint {
namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, so callers must test the result before
// shifting it.
int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses digits at text[pos...]; advances pos. Nothing on no digits or
// overflow.
std::optional<std::uint64_t> TakeNumber(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    const unsigned digit = static_cast<unsigned>(text[pos] - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++pos;
  }
  // An unmoved cursor tells "no digits" apart from a real zero.
  if (pos == start) return std::nullopt;
  return value;
}

}  // namespace

std::string_view StripOneNewline(std::string_view value) noexcept {
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  return value;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text) noexcept {
  text = StripOneNewline(text);
  std::size_t pos = 0;
  const auto value = TakeNumber(text, pos);
  // TakeNumber stops at the first non-digit, so "12x" leaves the cursor at 2 of 3 and is refused
  // here.
  if (!value || pos != text.size()) return std::nullopt;
  return value;
}

bool NaturalLess(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Compare the runs as numbers without converting them: skip leading
      // zeros, then the longer run is larger, then digit by digit.
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // For "nvme10n1" against "nvme2n1" the runs are two digits and one, so 10 sorts after 2. Any
      // run length works, since nothing is converted and nothing can overflow.
      if (ei - si != ej - sj) return ei - si < ej - sj;
      // The runs are equally long here, so bytewise order is numeric order.
      const int order = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (order != 0) return order < 0;
      // The two cursors move separately because equal numbers may differ in width, as "01" and "1"
      // do.
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) {
      // Compared as unsigned so that bytes from 0x80 up sort after ASCII even where char is
      // signed.
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    }
    ++i;
    ++j;
  }
  // At least one name is used up here, so a name that is a prefix of the other comes first: "sda"
  // before "sda1".
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal as numbers: "01" and "1" still get a fixed order
}

std::optional<std::string> ParseVpdPage80(std::string_view page) {
  // The size test comes first because it makes the header bytes readable and keeps the subtraction
  // below from wrapping.
  if (page.size() < 4 || static_cast<std::uint8_t>(page[1]) != 0x80) return std::nullopt;
  // Each byte goes through uint8_t so that a signed char cannot extend its sign into the length;
  // bytes 01 02 give 258.
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<std::uint8_t>(page[2])) << 8) | static_cast<std::uint8_t>(page[3]);
  if (length > page.size() - 4) return std::nullopt;
  // Bytes after the declared length are ignored, and a length of zero gives an empty string, not
  // an absent one.
  return std::string(page.substr(4, length));
}

std::optional<std::string> FindUdevProperty(std::string_view record, std::string_view key) {
  std::size_t pos = 0;
  while (pos < record.size()) {
    std::size_t end = record.find('\n', pos);
    if (end == std::string_view::npos) end = record.size();
    const std::string_view line = record.substr(pos, end - pos);
    // The 3 covers "E:" and "=". Requiring "=" right after the key keeps "ID" from matching
    // "E:ID_SERIAL=".
    if (line.size() >= key.size() + 3 && line.substr(0, 2) == "E:" && line.substr(2, key.size()) == key &&
        line[2 + key.size()] == '=') {
      return std::string(line.substr(key.size() + 3));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> CountCpuList(std::string_view list) noexcept {
  list = StripOneNewline(list);
  if (list.empty()) return std::nullopt;
  std::uint64_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto first = TakeNumber(list, pos);
    if (!first) return std::nullopt;
    // A number without a dash is a range of one CPU.
    std::uint64_t last = *first;
    if (pos < list.size() && list[pos] == '-') {
      ++pos;
      const auto end = TakeNumber(list, pos);
      if (!end || *end < *first) return std::nullopt;
      last = *end;
    }
    // "0-18446744073709551615" spans 2^64 CPUs: the span is checked before
    // the + 1 that would wrap it to zero.
    const std::uint64_t span = last - *first;
    if (span >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // "0-3,8,10-11" adds 4, 1 and 2 for a count of 7. Both operands fit in 32 bits, so the 64-bit
    // sum cannot wrap before the check below.
    count += span + 1;
    if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (pos == list.size()) break;
    if (list[pos] != ',') return std::nullopt;
    // Another number must follow the comma, so "0-3," fails on the next turn.
    ++pos;
  }
  return static_cast<std::uint32_t>(count);
}

std::optional<std::uint64_t> ParseMemTotal(std::string_view meminfo) noexcept {
  constexpr std::string_view kKey = "MemTotal:";
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    std::size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    // Advanced before the key test, so that skipping a line still moves the scan on.
    pos = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t at = 0;
    const auto kib = TakeNumber(line, at);
    // The first MemTotal line decides: if its number or unit is malformed, no later line is tried.
    if (!kib || line.substr(at) != " kB") return std::nullopt;
    if (*kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ParseHardwareAddress(std::string_view text, std::uint8_t* out,
                                                  std::uint32_t capacity) noexcept {
  text = StripOneNewline(text);
  // Every byte is exactly two hex digits, bytes are separated by one colon:
  // "…:bb:c" is malformed, never "…:bb:0c" or "…:bb:00".
  if (text.empty() || (text.size() + 1) % 3 != 0) return std::nullopt;
  // Each byte takes three characters except the last, which has no colon: 17 characters give 18 /
  // 3 = 6 bytes.
  const std::size_t count = (text.size() + 1) / 3;
  if (count > capacity) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pos = 3 * i;
    if (HexDigit(text[pos]) < 0 || HexDigit(text[pos + 1]) < 0) return std::nullopt;
    if (pos + 2 < text.size() && text[pos + 2] != ':') return std::nullopt;
  }
  // Written only once the whole text is known to be good.
  for (std::size_t i = 0; i < count; ++i) {
    // The digits '1' and 'a' give 1 << 4 | 10, which is 0x1a.
    out[i] = static_cast<std::uint8_t>(HexDigit(text[3 * i]) << 4 | HexDigit(text[3 * i + 1]));
  }
  return static_cast<std::uint32_t>(count);
}

std::uint32_t InterfaceTypeFromArphrd(std::uint32_t arphrd, bool wireless) noexcept {
  // ARPHRD_* values from linux/if_arp.h; IANA ifType numbers from the
  // IANAifType-MIB.
  switch (arphrd) {
    case 1:                      // ARPHRD_ETHER
      // The wireless flag matters only for this link type.
      return wireless ? 71 : 6;  // ieee80211 : ethernetCsmacd
    case 6:                      // ARPHRD_IEEE802 (token ring)
      return 9;                  // iso88025TokenRing
    case 774:                    // ARPHRD_FDDI
      return 15;                 // fddi
    case 772:                    // ARPHRD_LOOPBACK
      return 24;                 // softwareLoopback
    case 512:                    // ARPHRD_PPP
      return 23;                 // ppp
    default: return 1;           // other
  }
}

}  // namespace machprint
