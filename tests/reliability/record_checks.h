// Reading results and records in the reliability tests: the unmasked status
// pair, the stored text and the header fields that each host or adapter
// operation feeds.
#ifndef MACHPRINT_TESTS_RELIABILITY_RECORD_CHECKS_H_
#define MACHPRINT_TESTS_RELIABILITY_RECORD_CHECKS_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/inventory_format.h"
#include "machprint/machprint_config.h"
#include "record/machine_record.h"

namespace machprint::reliability {

// Undoes the status mask with this build's positions, written out here
// rather than taken from the library.
inline std::array<std::uint8_t, 2> Unmask(const std::array<std::uint8_t, 16>& t,
                                          const std::array<std::uint8_t, 2>& status) {
  constexpr int p[6] = MACHPRINT_MASK_POSITIONS_INIT;
  const auto mask0 = static_cast<std::uint8_t>(static_cast<std::uint8_t>(t[p[0]] + t[p[1]]) ^ t[p[2]]);
  const auto mask1 = static_cast<std::uint8_t>(static_cast<std::uint8_t>(t[p[3]] - t[p[4]]) ^ t[p[5]]);
  return {static_cast<std::uint8_t>(status[0] ^ mask0), static_cast<std::uint8_t>(status[1] ^ mask1)};
}

// The text field up to its first zero byte.
inline std::string StoredText(const std::uint8_t* record) {
  const char* text = reinterpret_cast<const char*>(record + kTextFieldOffset);
  std::size_t length = 0;
  while (length < kTextFieldSize && text[length] != '\0') ++length;
  return std::string(text, length);
}

struct FieldRange {
  std::size_t offset = 0;
  std::size_t size = 0;
};

inline bool IsZero(const std::uint8_t* record, FieldRange field) {
  for (std::size_t i = 0; i < field.size; ++i) {
    if (record[field.offset + i] != 0) return false;
  }
  return true;
}

// The header field a failing host or adapter operation leaves zero; empty
// for the inventory operations, which feed the text.
inline FieldRange FieldFedBy(std::string_view operation) {
  if (operation == "TotalPhysicalMemory") return {kMemoryMibOffset, 4};
  if (operation == "ComputerName") return {kComputerNameOffset, kComputerNameSize};
  if (operation.substr(0, 17) == "LookupAccountName" || operation == "ConvertSidToString") {
    return {kMachineSidOffset, kMachineSidSize};
  }
  if (operation.substr(0, 15) == "GetAdaptersInfo") {
    return {kAdapterTableOffset, kAdapterSlotCount * kAdapterEntrySize};
  }
  return {};
}

// The header fields a failing host or adapter operation must not touch: all
// but its own (and, for the computer name, the SID, which is looked up by
// that name).
inline std::vector<FieldRange> HeaderFieldsOutside(std::string_view operation) {
  const FieldRange all[] = {{kStatusCopyOffset, 4},
                            {kMemoryMibOffset, 4},
                            {kProcessorCountOffset, 4},
                            {kCpuidLeaf0Offset, 16},
                            {kCpuidLeaf1Offset, 20},
                            {kAdapterTableOffset, kAdapterSlotCount * kAdapterEntrySize},
                            {kComputerNameOffset, kComputerNameSize},
                            {kMachineSidOffset, kMachineSidSize}};
  const FieldRange own = FieldFedBy(operation);
  std::vector<FieldRange> out;
  for (const FieldRange& field : all) {
    if (field.offset == own.offset) continue;
    if (operation == "ComputerName" && field.offset == kMachineSidOffset) continue;
    out.push_back(field);
  }
  return out;
}

// True when every line of `text` is a line of `full`, in the same order:
// `text` is `full` with some lines left out.
inline bool IsLineSubsequence(std::string_view text, std::string_view full) {
  // Lines are cut after each newline; the firmware marker has none and is
  // taken as a line of its own.
  const auto lines = [](std::string_view s) {
    std::vector<std::string_view> out;
    if (s.substr(0, kFirmwareMarker.size()) == kFirmwareMarker) {
      out.push_back(s.substr(0, kFirmwareMarker.size()));
      s.remove_prefix(kFirmwareMarker.size());
    }
    while (!s.empty()) {
      std::size_t end = s.find('\n');
      end = end == std::string_view::npos ? s.size() : end + 1;
      out.push_back(s.substr(0, end));
      s.remove_prefix(end);
    }
    return out;
  };
  const std::vector<std::string_view> have = lines(text);
  const std::vector<std::string_view> all = lines(full);
  std::size_t j = 0;
  for (std::string_view line : have) {
    while (j < all.size() && all[j] != line) ++j;
    if (j == all.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace machprint::reliability

#endif  // MACHPRINT_TESTS_RELIABILITY_RECORD_CHECKS_H_
