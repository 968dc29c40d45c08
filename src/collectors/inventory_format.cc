/*
 * Takes the composed inventory text apart again, in two ways that fill the same layout type.
 * SplitInventoryText reads the text itself, cutting sections at disk markers and entries at tagged
 * lines, while LayoutOfStoredText follows the offsets the composer recorded and clips them to the
 * bytes that were kept. Both return views into the caller's text, which must outlive the layout.
 */
#include "collectors/inventory_format.h"

#include <algorithm>

namespace machprint {
namespace {

// No tag here is a prefix of another, so the order of the table does not affect which one TagAt
// finds.
constexpr std::string_view kKnownTags[] = {kDiskSerialTag,   kNameTag,    kManufacturerTag, kBuildNumberTag,
                                           kSerialNumberTag, kVersionTag, kModelTag,        kSizeTag};

std::string_view TagAt(std::string_view text) {
  for (std::string_view tag : kKnownTags) {
    if (text.substr(0, tag.size()) == tag) return tag;
  }
  return {};
}

// The section from the start of `rest` to the next disk marker (or the end),
// taken off `rest`.
InventorySection TakeSection(std::string_view& rest) {
  // find gives npos when no disk marker is left, and min turns that into the rest of the text. The
  // marker stays at the front of `rest`, where the caller's loop tests for it.
  const std::size_t end = std::min(rest.find(kDiskMarker), rest.size());
  InventorySection section;
  section.text = rest.substr(0, end);
  section.entries = SplitInventoryEntries(section.text);
  rest.remove_prefix(end);
  return section;
}

}  // namespace

std::vector<InventoryEntry> SplitInventoryEntries(std::string_view section) {
  std::vector<InventoryEntry> entries;
  std::size_t pos = 0;
  while (pos < section.size()) {
    // A line without a tag continues the value before it: "@NAa\nb\n@MAc\n" gives "a\nb" under
    // @NA, then "c" under @MA.
    const std::string_view tag = TagAt(section.substr(pos));
    std::size_t end = pos;
    // An entry ends at the newline before the next tagged line (or the end).
    for (;;) {
      const std::size_t newline = section.find('\n', end);
      if (newline == std::string_view::npos) {
        end = section.size();
        break;
      }
      end = newline + 1;
      if (end >= section.size() || !TagAt(section.substr(end)).empty()) break;
    }
    InventoryEntry entry;
    entry.tag = tag;
    entry.line = section.substr(pos, end - pos);
    entry.value = entry.line.substr(tag.size());
    if (!entry.value.empty() && entry.value.back() == '\n') entry.value.remove_suffix(1);
    entries.push_back(entry);
    pos = end;
  }
  return entries;
}

InventoryLayout SplitInventoryText(std::string_view text) {
  InventoryLayout layout;
  std::string_view rest = text;
  if (rest.substr(0, kFirmwareMarker.size()) == kFirmwareMarker) {
    rest.remove_prefix(kFirmwareMarker.size());
    layout.hasFirmware = true;
    layout.firmware = TakeSection(rest);
  }
  while (rest.substr(0, kDiskMarker.size()) == kDiskMarker) {
    rest.remove_prefix(kDiskMarker.size());
    layout.disks.push_back(TakeSection(rest));
  }
  return layout;
}

namespace {

// The part of `stored` from `offset`, `length` bytes long, cut where it ends.
std::string_view StoredPart(std::string_view stored, std::size_t offset, std::size_t length) {
  // substr would throw for an offset past the end, and the subtraction below would wrap.
  if (offset >= stored.size()) return {};
  return stored.substr(offset, std::min(length, stored.size() - offset));
}

InventorySection StoredSection(std::string_view stored, const ComposedSection& composed) {
  InventorySection section;
  section.text = StoredPart(stored, composed.offset, composed.length);
  for (const ComposedEntry& part : composed.entries) {
    if (part.offset >= stored.size()) break;
    InventoryEntry entry;
    entry.line = StoredPart(stored, part.offset, part.length);
    // A tag cut short, "@DSN" stored as "@DS", leaves the tag empty and the remaining bytes as the
    // value.
    if (entry.line.size() >= part.tag.size()) entry.tag = part.tag;
    entry.value = entry.line.substr(entry.tag.size());
    if (!entry.value.empty() && entry.value.back() == '\n') {
      entry.value.remove_suffix(1);
    }
    section.entries.push_back(entry);
  }
  return section;
}

}  // namespace

InventoryLayout LayoutOfStoredText(std::string_view stored, const InventoryComposition& composition) {
  InventoryLayout layout;
  if (composition.hasFirmware && stored.size() >= kFirmwareMarker.size()) {
    layout.hasFirmware = true;
    layout.firmware = StoredSection(stored, composition.firmware);
  }
  for (const ComposedSection& disk : composition.disks) {
    // After "@BIO" with no entries, the first disk's offset is 4 + 5 = 9: nine stored bytes keep
    // it as an empty section, eight drop it.
    if (disk.offset > stored.size()) break;  // its marker was cut
    layout.disks.push_back(StoredSection(stored, disk));
  }
  return layout;
}

}  // namespace machprint
