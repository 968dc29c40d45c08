#ifndef MACHPRINT_TESTS_TESTLIB_COMPOSED_TEXT_H_
#define MACHPRINT_TESTS_TESTLIB_COMPOSED_TEXT_H_

// The composition the inventory step would report for a text written by hand
// in a test, found by reading the text: right only for a text whose values
// hold no marker or tag. A test of such values composes its text through
// CollectInventoryText instead.

#include <string_view>

#include "collectors/inventory_format.h"

namespace machprint::testing {

inline InventoryComposition CompositionOfPlainText(std::string_view text) {
  static constexpr std::string_view kTags[] = {kNameTag,    kManufacturerTag, kBuildNumberTag, kSerialNumberTag,
                                               kVersionTag, kModelTag,        kDiskSerialTag,  kSizeTag};
  const auto offset = [text](std::string_view part) { return static_cast<std::size_t>(part.data() - text.data()); };
  const auto compose = [&](const InventorySection& section) {
    ComposedSection out;
    out.offset = offset(section.text);
    out.length = section.text.size();
    for (const InventoryEntry& entry : section.entries) {
      std::string_view tag;
      for (std::string_view known : kTags) {
        if (entry.tag == known) tag = known;  // the constant, not a view into `text`
      }
      out.entries.push_back({tag, offset(entry.line), entry.line.size()});
    }
    return out;
  };
  const InventoryLayout layout = SplitInventoryText(text);
  InventoryComposition composition;
  composition.hasFirmware = layout.hasFirmware;
  if (layout.hasFirmware) composition.firmware = compose(layout.firmware);
  for (const InventorySection& disk : layout.disks) composition.disks.push_back(compose(disk));
  return composition;
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_COMPOSED_TEXT_H_
