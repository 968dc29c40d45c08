// The tagged firmware and fixed-disk text, composed from the inventory facts.

#include <cstdint>
#include <string>
#include <string_view>

#include "collectors/collectors.h"
#include "collectors/inventory_format.h"

namespace machprint {
namespace {

// Appends tag, value and newline when the value is text, and where they went
// to `section` when there is one. An absent, empty or null value gives no
// line; an empty text gives tag and newline; an unconvertible value fails.
void AppendEntry(const InventoryValue& value, std::string_view tag, std::string& text, ComposedSection* section) {
  switch (value.kind) {
    case InventoryValue::Kind::Absent:
    case InventoryValue::Kind::Empty:
    case InventoryValue::Kind::Null: return;
    case InventoryValue::Kind::Unconvertible: throw InventoryError(value.error);
    case InventoryValue::Kind::Text: break;
  }
  // The text field's length is defined by the absence of zero bytes: the
  // value ends before its first one, whatever a platform delivered.
  std::string_view narrow = value.text;
  narrow = narrow.substr(0, narrow.find('\0'));
  if (section != nullptr) section->entries.push_back({tag, text.size(), tag.size() + narrow.size() + 1});
  text.reserve(text.size() + tag.size() + narrow.size() + 1);
  text.append(tag);
  text.append(narrow);
  text.push_back('\n');
}

template <class Object, std::size_t N>
void AppendEntries(const Object& object, const InventoryEntrySpec<Object> (&entries)[N], std::string& text,
                   ComposedSection* section) {
  for (const InventoryEntrySpec<Object>& entry : entries) AppendEntry(object.*entry.value, entry.tag, text, section);
}

// Starts a section just after the marker that was appended last.
ComposedSection* OpenSection(ComposedSection* section, const std::string& text) {
  if (section != nullptr) section->offset = text.size();
  return section;
}

void CloseSection(ComposedSection* section, const std::string& text) {
  if (section != nullptr) section->length = text.size() - section->offset;
}

}  // namespace

bool CollectInventoryText(const InventoryFacts& facts, std::uint8_t indicator, std::string& text,
                          InventoryComposition* composition) {
  if (!facts.connected) return false;

  if (facts.firmwareQueried) {
    text.append(kFirmwareMarker);
    if (composition != nullptr) composition->hasFirmware = true;
    ComposedSection* section = OpenSection(composition ? &composition->firmware : nullptr, text);
    for (const FirmwareObject& object : facts.firmware) AppendEntries(object, kFirmwareEntries, text, section);
    CloseSection(section, text);
  }

  for (const DiskObject& disk : facts.disks) {
    text.append(kDiskMarker);
    ComposedSection* section = OpenSection(composition ? &composition->disks.emplace_back() : nullptr, text);
    AppendEntries(disk, kDiskEntries, text, section);
    // On a virtual machine the disk size is left out.
    if (indicator == 0) AppendEntry(disk.*kDiskSizeEntry.value, kDiskSizeEntry.tag, text, section);
    CloseSection(section, text);
  }
  return true;
}

}  // namespace machprint
