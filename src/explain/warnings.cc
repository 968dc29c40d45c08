/*
 * Judges the values of a record and words the findings as warning texts. FirmwareWarnings and
 * DiskWarnings go through CheckValue, which looks an entry up by its tag and tests the value with
 * IsPlaceholder, while AdapterWarnings works on raw address bytes. RestsOnWarnings judges the
 * identifier as a whole from component names, such as those IdentifierRestsOn collects. Warnings
 * about values name the field without quoting what it holds.
 */
#include "explain/warnings.h"

#include <algorithm>
#include <cctype>

namespace machprint {
namespace {

// Bit 1 of the first address byte (U/L) is set when the address was
// assigned locally (by software, often at random), not by the maker.
constexpr std::uint8_t kLocallyAdministeredBit = 0x02;
// The address is the first six bytes of a table entry; the all-F test leaves the rest of the entry
// out.
constexpr std::size_t kHardwareAddressSize = 6;

// The first entry with the tag wins and later duplicates are not looked at. The pointer refers
// into `entries`, so it is valid only while that vector is unchanged.
const InventoryEntry* FindEntry(const std::vector<InventoryEntry>& entries, std::string_view tag) {
  for (const InventoryEntry& entry : entries) {
    if (entry.tag == tag) return &entry;
  }
  return nullptr;
}

// The casts to unsigned char are needed because isspace and tolower are undefined for negative
// values, which a plain char above 0x7F can be. A value of white space alone comes back empty.
std::string TrimmedLowercase(std::string_view value) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(value[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(value[end - 1]))) --end;
  std::string out(value.substr(begin, end - begin));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What is said of a serial number the record does not hold.
const char* MissingSerialNote(const SourceTraits& sources) {
  return sources.valuesMayNeedPrivileges
             ? " not readable or not reported (reading it may need administrator or root rights)"
             : " not reported";
}

// Warns when the value of `tag` is a placeholder, or, with a note given,
// when there is no such value.
void CheckValue(const std::vector<InventoryEntry>& entries, std::string_view tag, const char* what,
                const char* missingNote, std::vector<std::string>& warnings) {
  const InventoryEntry* entry = FindEntry(entries, tag);
  if (entry == nullptr) {
    if (missingNote != nullptr) warnings.push_back(std::string(what) + missingNote);
    return;
  }
  // An entry that exists with an empty value lands here and is called a placeholder; the missing
  // note is only for a tag with no entry.
  if (IsPlaceholder(entry->value)) {
    warnings.push_back(std::string(what) + " is a placeholder value that identifies nothing");
  }
}

}  // namespace

bool IsPlaceholder(std::string_view value) {
  // Entries must be lowercase and without outer spaces, because they are compared with trimmed,
  // lowercased text; one with a capital letter would never match.
  static constexpr std::string_view kPlaceholders[] = {"to be filled by o.e.m.",
                                                       "default string",
                                                       "system serial number",
                                                       "0",
                                                       "none",
                                                       "not specified",
                                                       "not applicable",
                                                       "n/a",
                                                       "chassis serial number",
                                                       "serial number",
                                                       "base board serial number",
                                                       "oem",
                                                       "o.e.m."};
  const std::string text = TrimmedLowercase(value);
  if (text.empty()) return true;
  // The whole text has to match: "None" is a placeholder, "none-123" is not.
  for (std::string_view placeholder : kPlaceholders) {
    if (text == placeholder) return true;
  }
  // Both flags start true and each character that is not a separator can clear them. "00:00-00"
  // keeps allZero and "FF-FF", lowercased, keeps allF, while "0F0F" clears both.
  bool allZero = true;
  bool allF = true;
  bool anyDigit = false;
  for (char c : text) {
    if (c == '-' || c == ':' || c == ' ' || c == '.' || c == '_') continue;
    anyDigit = true;
    if (c != '0') allZero = false;
    if (c != 'f') allF = false;
  }
  // Text made only of separators, such as "--", leaves both flags true; anyDigit keeps it from
  // passing as zeros or Fs.
  return anyDigit && (allZero || allF);
}

std::vector<std::string> FirmwareWarnings(const std::vector<InventoryEntry>& entries, const SourceTraits& sources) {
  std::vector<std::string> warnings;
  // A serial the sources do not read is not missing.
  CheckValue(entries, kSerialNumberTag, "firmware serial number",
             sources.firmwareSerial ? MissingSerialNote(sources) : nullptr, warnings);
  // The null note means a missing manufacturer gives no warning; only a placeholder does.
  CheckValue(entries, kManufacturerTag, "firmware manufacturer", nullptr, warnings);
  return warnings;
}

std::vector<std::string> DiskWarnings(const std::vector<InventoryEntry>& entries, const SourceTraits& sources) {
  std::vector<std::string> warnings;
  CheckValue(entries, kDiskSerialTag, "disk serial number", MissingSerialNote(sources), warnings);
  return warnings;
}

std::vector<std::string> AdapterWarnings(const std::uint8_t* entry) {
  std::vector<std::string> warnings;
  // A first byte of 0xDA has the bit set and 0x00 does not. 0xFF has it too, so an all-F address
  // gets both warnings.
  if ((entry[0] & kLocallyAdministeredBit) != 0) {
    warnings.push_back("locally administered (possibly randomised) hardware address");
  }
  bool allF = true;
  for (std::size_t i = 0; i < kHardwareAddressSize; ++i) allF = allF && entry[i] == 0xFF;
  if (allF) warnings.push_back("hardware address is a placeholder value that identifies nothing");
  return warnings;
}

std::string AccessRefusedWarning(const std::vector<std::string>& paths) {
  std::string warning = "access control refused some facts, which count as absent (";
  for (std::size_t i = 0; i < paths.size(); ++i) warning += (i == 0 ? "" : ", ") + paths[i];
  return warning + "): the identifier may differ where they can be read";
}

std::vector<std::string> RestsOnWarnings(const std::vector<std::string>& restsOn, bool hostNameTooLong,
                                         const SourceTraits& sources) {
  std::vector<std::string> warnings;
  // These two exist only for their labels. `restsOn` must hold Component::Name labels, not the
  // platform wording of DisplayName, or the comparison below would not match on Linux.
  Component name, sid;
  name.kind = ComponentKind::ComputerName;
  sid.kind = ComponentKind::MachineSid;
  // all_of is true for an empty list, so an identifier resting on nothing counts as thin too. One
  // further name, such as the firmware's, makes it false.
  const bool thin = std::all_of(restsOn.begin(), restsOn.end(), [&](const std::string& component) {
    return component == name.Name() || component == sid.Name();
  });
  if (thin) {
    warnings.emplace_back(sources.vocabulary == Vocabulary::Linux ? kThinIdentifierWarning
                                                                  : kThinIdentifierWarningWindows);
  }
  // Independent of the thin test, so both warnings can appear, this one last.
  if (hostNameTooLong) warnings.emplace_back(kHostNameLeftOutWarning);
  return warnings;
}

}  // namespace machprint
