// The splitter that explain and the tests read stored inventory texts with.
#include "collectors/inventory_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace machprint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each entry as "tag|value".
std::vector<std::string> Entries(const InventorySection& section) {
  // Joining tag and value with a bar shows where the splitter put the border between them, which a
  // plain concatenation would hide.
  std::vector<std::string> out;
  for (const InventoryEntry& entry : section.entries) {
    out.push_back(std::string(entry.tag) + "|" + std::string(entry.value));
  }
  return out;
}

TEST(SplitInventoryText, FirmwareThenOneSectionPerDisk) {
  const std::string text = "@BIO@NAName\n@MAMaker\n@DIS\n@MOModel\n@DSNSerial\n@SI512\n@DIS\n@MOOther\n";
  const InventoryLayout layout = SplitInventoryText(text);
  ASSERT_TRUE(layout.hasFirmware);
  // The section text starts after the @BIO marker, and the marker does not become an entry.
  EXPECT_EQ(layout.firmware.text, "@NAName\n@MAMaker\n");
  EXPECT_THAT(Entries(layout.firmware), ElementsAre("@NA|Name", "@MA|Maker"));
  ASSERT_EQ(layout.disks.size(), 2u);
  EXPECT_THAT(Entries(layout.disks[0]), ElementsAre("@MO|Model", "@DSN|Serial", "@SI|512"));
  // The line keeps its tag and its newline, while the value of the same entry, "Serial", has
  // neither.
  EXPECT_EQ(layout.disks[0].entries[1].line, "@DSNSerial\n");
  EXPECT_THAT(Entries(layout.disks[1]), ElementsAre("@MO|Other"));
}

TEST(SplitInventoryText, ValuesRunOverLinesUntilTheNextTag) {
  // "line two" has no tag, so it still belongs to @NA. The newline inside the value stays and the
  // one that ends it is dropped.
  const InventoryLayout layout = SplitInventoryText("@BIO@NAline one\nline two\n@SNX1\n");
  EXPECT_THAT(Entries(layout.firmware), ElementsAre("@NA|line one\nline two", "@SN|X1"));
}

TEST(SplitInventoryText, WithoutFirmwareTheDisksStartTheText) {
  // The blank at the end of the serial number is part of the value and must survive the split.
  const InventoryLayout layout = SplitInventoryText("@DIS\n@DSNQM00001 \n");
  EXPECT_FALSE(layout.hasFirmware);
  EXPECT_THAT(layout.firmware.entries, IsEmpty());
  ASSERT_EQ(layout.disks.size(), 1u);
  EXPECT_THAT(Entries(layout.disks[0]), ElementsAre("@DSN|QM00001 "));
}

TEST(SplitInventoryText, UntaggedTextAndACutLastLine) {
  // A last line without a newline still yields an entry.
  const InventoryLayout cut = SplitInventoryText("@BIO@NAcut at the fie");
  EXPECT_THAT(Entries(cut.firmware), ElementsAre("@NA|cut at the fie"));
  // Text before the first tag becomes an entry with an empty tag.
  const InventoryLayout untagged = SplitInventoryText("@BIOfree text\n@MAMaker\n");
  EXPECT_THAT(Entries(untagged.firmware), ElementsAre("|free text", "@MA|Maker"));
  // A text that starts with neither marker yields no sections, even though @DIS follows later.
  EXPECT_FALSE(SplitInventoryText("no marker\n@DIS\n").hasFirmware);
  EXPECT_THAT(SplitInventoryText("no marker\n@DIS\n").disks, IsEmpty());
}

}  // namespace
}  // namespace machprint
