#ifndef MACHPRINT_COLLECTORS_INVENTORY_FORMAT_H_
#define MACHPRINT_COLLECTORS_INVENTORY_FORMAT_H_

// The inventory text format in one place: the markers and tags the text is
// made of and which fact each entry shows. The composer (inventory_text.cc),
// explain and the tests all take them from here. Every text below is part of
// the identifier format.

#include <cstddef>
#include <string_view>
#include <vector>

#include "collectors/inventory_facts.h"

namespace machprint {

// The text: the firmware marker (no newline after it) when the firmware
// query succeeded, its entries, then per disk the disk marker and its entries.
inline constexpr std::string_view kFirmwareMarker = "@BIO";
inline constexpr std::string_view kDiskMarker = "@DIS\n";

inline constexpr std::string_view kNameTag = "@NA";
inline constexpr std::string_view kManufacturerTag = "@MA";
inline constexpr std::string_view kBuildNumberTag = "@BN";
inline constexpr std::string_view kSerialNumberTag = "@SN";
inline constexpr std::string_view kVersionTag = "@VE";
inline constexpr std::string_view kModelTag = "@MO";
inline constexpr std::string_view kDiskSerialTag = "@DSN";
inline constexpr std::string_view kSizeTag = "@SI";

// One entry of an object: the value it is made of and the tag its line
// starts with, in the order of the text.
template <class Object>
struct InventoryEntrySpec {
  InventoryValue Object::*value;
  std::string_view tag;
};

inline constexpr InventoryEntrySpec<FirmwareObject> kFirmwareEntries[] = {
    {&FirmwareObject::name, kNameTag},
    {&FirmwareObject::manufacturer, kManufacturerTag},
    {&FirmwareObject::buildNumber, kBuildNumberTag},
    {&FirmwareObject::serialNumber, kSerialNumberTag},
    {&FirmwareObject::version, kVersionTag},
};
// The disk serial number is tagged differently from the firmware's.
inline constexpr InventoryEntrySpec<DiskObject> kDiskEntries[] = {
    {&DiskObject::model, kModelTag},
    {&DiskObject::serialNumber, kDiskSerialTag},
};
// Left out on a virtual machine.
inline constexpr InventoryEntrySpec<DiskObject> kDiskSizeEntry = {&DiskObject::size, kSizeTag};

// A tagged entry of a stored text: the tag and the value up to the next line
// that starts with a known tag (a value may itself hold newlines).
struct InventoryEntry {
  std::string_view tag;    // empty when the text there starts with no known tag
  std::string_view value;  // without the line's newline
  std::string_view line;   // tag, value and newline as stored
};

// The entries between two markers, and the bytes they take.
struct InventorySection {
  std::string_view text;
  std::vector<InventoryEntry> entries;
};

struct InventoryLayout {
  bool hasFirmware = false;  // the text starts with the firmware marker
  InventorySection firmware;
  std::vector<InventorySection> disks;
};

// Where the composer put each part of the text, by offset into the composed
// text: what the sources reported, entry by entry. A value may hold anything
// but a zero byte, a marker or a tag included ("Disk\n@DIS\n@MOx" is one
// model), so only this tells the parts apart for certain; reading the text
// again cannot.
struct ComposedEntry {
  std::string_view tag;  // one of the tags above
  std::size_t offset = 0;
  std::size_t length = 0;  // tag, value and newline
};

struct ComposedSection {
  std::size_t offset = 0;  // just after its marker
  std::size_t length = 0;
  std::vector<ComposedEntry> entries;
};

struct InventoryComposition {
  bool hasFirmware = false;
  ComposedSection firmware;
  std::vector<ComposedSection> disks;
};

// The sections and entries of a stored text (the composed text, cut where
// the record's field ends) as the composition gives them; views point into
// `stored`. What was cut is treated as SplitInventoryText treats a cut text:
// a disk whose marker was cut off is left out, an entry whose tag was cut has
// no tag, and an entry or section runs to the end of the stored text at most.
InventoryLayout LayoutOfStoredText(std::string_view stored, const InventoryComposition& composition);

// Splits a stored inventory text into its sections and entries by reading it
// again: right for a text whose values hold no marker or tag (explain takes
// the composition instead). The firmware section runs from after its marker
// to the first disk marker; each disk section to the next one. Bytes after
// the last disk that do not start with a disk marker belong to no section.
// Views point into `text`.
InventoryLayout SplitInventoryText(std::string_view text);

// The entries of one section's text.
std::vector<InventoryEntry> SplitInventoryEntries(std::string_view section);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_INVENTORY_FORMAT_H_
