/*
 * Checks how a stored machine record is explained as named components and how two such lists are
 * compared. The usual path starts from a Machine, edited where needed: Components() builds a fresh
 * record, derives the composition from the text and hands both to ExplainRecord, and
 * CompareComponents takes two of the resulting lists. Expected lists are plain strings from
 * Describe or Name(), so the order of entries is checked along with their wording. The last two
 * tests call ExplainRecord themselves, because they need a composition other than the one
 * Components() derives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "collectors/collectors.h"
#include "explain/compare.h"
#include "explain/components.h"
#include "testlib/composed_text.h"

namespace machprint {
namespace {

// A complete default machine, so a test sets only the fields it is about. The fields are inputs:
// nothing is cached, and a change made after one Components() call shows in the next.
struct Machine {
  std::string text =
      "@BIO@NAFirmware 1.2\n@MAAcme\n@SNAX-12345\n@VE1.2.3\n"
      "@DIS\n@MOFast Disk 1TB\n@DSNS3Z1NX0K\n@SI1000204886016\n"
      "@DIS\n@MOSlow Disk\n@DSNWD-WX11\n@SI500107862016\n";
  std::uint8_t indicator = 0;
  std::uint32_t memoryMib = 16384;
  std::uint32_t processors = 8;
  std::vector<std::array<std::uint8_t, 6>> adapters = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
                                                       {0x10, 0x00, 0x00, 0x00, 0x00, 0x01}};
  std::string name = "WORKSTATION";
  std::string sid = "S-1-5-21-1000-2000-3000";
  SourceTraits sources = kWindowsSourceTraits;

  // Builds the record as the call would: adapter slots in ascending key order.
  std::size_t Build(MachineRecord& r) const {
    // Must come first: the fields skipped below, the ends of the strings and the spare bytes of
    // each adapter slot all rely on being zero already.
    ZeroFillRecord(r);
    r.bytes[0] = 1;
    r.bytes[1] = indicator;
    // With a nonzero indicator the memory, processor, CPUID and adapter fields stay zero, so
    // virtual machines that differ only in these build equal records.
    if (indicator == 0) {
      StoreLe32(r.at(kMemoryMibOffset), memoryMib);
      StoreLe32(r.at(kProcessorCountOffset), processors);
      StoreLe32(r.at(kCpuidLeaf0Offset), 0x16);
      StoreLe32(r.at(kCpuidLeaf1Offset), 0x906EA);
      auto sorted = adapters;
      // The key is the six address bytes read as a little-endian number, so the last byte weighs
      // most. The defaults give 0x5E4D3C2B1A00 and 0x010000000010, which puts the address listed
      // second into the first slot: it becomes "adapter 1".
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        std::uint8_t ka[8] = {}, kb[8] = {};
        std::memcpy(ka, a.data(), 6);
        std::memcpy(kb, b.data(), 6);
        return LoadLe64(ka) < LoadLe64(kb);
      });
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Slots are 8 bytes apart but an address has 6, so the last two bytes of each slot keep
        // the zeros of the fill.
        std::memcpy(r.at(kAdapterTableOffset + 8 * i), sorted[i].data(), 6);
      }
    }
    // Copies the characters without a terminator; the zeros already in the record follow them.
    std::memcpy(r.at(kComputerNameOffset), name.data(), name.size());
    std::memcpy(r.at(kMachineSidOffset), sid.data(), sid.size());
    // The length comes from what StoreInventoryText returns for the text, and ExplainRecord has to
    // be given this length together with the same record.
    return DigestedLength(StoreInventoryText(r, text));
  }

  // The composition is taken from the whole text, not from the part that was stored, which matters
  // once a text is longer than its field.
  std::vector<Component> Components() const {
    MachineRecord r;
    const std::size_t length = Build(r);
    return ExplainRecord(r, length, testing::CompositionOfPlainText(text), sources).components;
  }
};

// Joins name and change type, as in "disk 2 changed", so that a failed comparison prints readable
// lists.
std::vector<std::string> Describe(const std::vector<ComponentChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.name + " " + ChangeTypeName(c.type));
  return out;
}

// Returns a reference into the list, so the list must outlive its use. Calls on a temporary list
// therefore read or copy the member they need within the same expression.
const Component& Find(const std::vector<Component>& list, const std::string& name) {
  // Static, so that the reference returned after a failed lookup stays valid; the test is marked
  // as failed and can still run on.
  static const Component missing{};
  for (const Component& c : list) {
    if (c.Name() == name) return c;
  }
  ADD_FAILURE() << "no component " << name;
  return missing;
}

TEST(Components, SplitsTheRecordIntoNamedComponentsWithDistinctDigests) {
  const std::vector<Component> list = Machine().Components();
  std::vector<std::string> names;
  for (const Component& c : list) names.push_back(c.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"firmware", "disk 1", "disk 1 size", "disk 2", "disk 2 size", "memory",
                                             "processor count", "processor identification", "adapter 1", "adapter 2",
                                             "computer name", "machine SID", "virtual-machine indicator"}));
  // The indicator is 0 on this machine and still counts as present: zero is a value here, not a
  // missing fact.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].present) << names[i];
    // Compares each pair once. With 13 components that is 78 pairs, and a failure prints both
    // names.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(list[i].digest, list[j].digest) << names[i] << names[j];
  }
  EXPECT_EQ(Machine().Components()[0].digest, list[0].digest);  // deterministic
}

TEST(Components, DigestsAreKeyedAndNeverTheIdentifierTagOfTheSameBytes) {
  const std::uint8_t zeroNonce[16] = {};
  // 16384 is 0x4000, which is 00 40 00 00 with the low byte first, the same bytes StoreLe32 puts
  // into the record.
  const std::uint8_t bytes[4] = {0x00, 0x40, 0x00, 0x00};  // memory 16384
  const Digest16 memory = Find(Machine().Components(), "memory").digest;
  EXPECT_NE(memory, KeyedDigest(zeroNonce, bytes, 4));
  EXPECT_EQ(KeyFingerprint(), KeyFingerprint());
  EXPECT_NE(KeyFingerprint(), Digest16{});
}

// The mutation is a plain function pointer, so the lambdas in the table cannot capture anything;
// they work only on the Machine they are given.
struct ChangeCase {
  const char* what;
  void (*mutate)(Machine&);
  std::vector<std::string> expected;
};

class CompareTest : public ::testing::TestWithParam<ChangeCase> {};

// One side is always the default machine and the other is the default after the mutation. The
// whole list is compared, so an extra change fails the case just as a missing one does.
TEST_P(CompareTest, NamesExactlyTheChangedComponents) {
  const ChangeCase& c = GetParam();
  Machine after;
  c.mutate(after);
  EXPECT_EQ(Describe(CompareComponents(Machine().Components(), after.Components())), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareTest,
    ::testing::Values(ChangeCase{"nothing", [](Machine&) {}, {}},
                      ChangeCase{"disk swapped",
                                 [](Machine& m) {
                                   // Only the second disk differs from the default text. Its size
                                   // is a component of its own, so a swap is reported as two
                                   // changes while both entries of disk 1 stay silent.
                                   m.text =
                                       "@BIO@NAFirmware 1.2\n@MAAcme\n@SNAX-12345\n@VE1.2.3\n"
                                       "@DIS\n@MOFast Disk 1TB\n@DSNS3Z1NX0K\n@SI1000204886016\n"
                                       "@DIS\n@MONew Disk\n@DSNNEW-777\n@SI2000398934016\n";
                                 },
                                 {"disk 2 changed", "disk 2 size changed"}},
                      ChangeCase{"adapter added",
                                 [](Machine& m) {
                                   // The new key 0x020000000000 sorts between the two default
                                   // keys, so the new address takes slot 2 and the old second
                                   // adapter moves to slot 3. Only the addition is expected: a
                                   // mere move is no change. In the next case pop_back drops the
                                   // address that sorts first, hence "adapter 1 removed".
                                   m.adapters.push_back({0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
                                 },
                                 {"adapter 2 added"}},
                      ChangeCase{"adapter removed", [](Machine& m) { m.adapters.pop_back(); }, {"adapter 1 removed"}},
                      ChangeCase{"memory", [](Machine& m) { m.memoryMib = 32768; }, {"memory changed"}},
                      ChangeCase{"name", [](Machine& m) { m.name = "LAPTOP"; }, {"computer name changed"}}));

// The TPM endorsement key is outside the record: a list without it (a
// snapshot from before it was recorded, or a tool that does not read the
// TPM) is not compared; one absent and one present is.
TEST(Components, TheTpmEndorsementKeyIsComparedOnlyWhereBothListsHoldIt) {
  // Appends the key's entry to a full machine list, since the record cannot supply it. Different
  // fill bytes stand for different keys.
  const auto withTpm = [](bool present, std::uint8_t fill) {
    std::vector<Component> list = Machine().Components();
    Component& tpm = list.emplace_back();
    tpm.kind = ComponentKind::TpmEndorsementKey;
    tpm.present = present;
    // An absent entry keeps its default digest, so the fill passed with false has no effect.
    if (present) tpm.digest.fill(fill);
    return list;
  };
  const std::vector<Component> without = Machine().Components();
  struct Case {
    const char* what;
    std::vector<Component> before, after;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"old snapshot, key now", without, withTpm(true, 1), {}},
      {"old snapshot, no TPM now", without, withTpm(false, 0), {}},
      {"key, then a tool without the TPM", withTpm(true, 1), without, {}},
      {"same key", withTpm(true, 1), withTpm(true, 1), {}},
      {"another TPM", withTpm(true, 1), withTpm(true, 2), {"TPM endorsement key changed"}},
      {"TPM gone", withTpm(true, 1), withTpm(false, 0), {"TPM endorsement key removed"}},
      {"TPM added", withTpm(false, 0), withTpm(true, 2), {"TPM endorsement key added"}},
  };
  for (const Case& c : cases) {
    const auto changes = CompareComponents(c.before, c.after);
    EXPECT_EQ(Describe(changes), c.expected) << c.what;
    // A change of this key is reported but must be marked as lying outside the identifier, unlike
    // changes to facts from the record.
    for (const auto& change : changes) EXPECT_FALSE(InIdentifier(change.kind)) << c.what;
  }
  EXPECT_EQ(Find(withTpm(true, 1), "TPM endorsement key").kind, ComponentKind::TpmEndorsementKey);
  EXPECT_EQ(MaxComponentCount(ComponentKind::TpmEndorsementKey), 1u);
}

// Both records hold the same bytes, because Build leaves out the edited fields when the indicator
// is not 0. The list has to say why memory is absent, so the warning is checked as well.
TEST(Components, MemoryChangeOnAVirtualMachineIsNoChange) {
  Machine before;
  before.indicator = 3;
  Machine after = before;
  after.memoryMib = 4096;
  after.processors = 2;
  after.adapters.push_back({0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
  EXPECT_TRUE(CompareComponents(before.Components(), after.Components()).empty());
  const std::vector<Component> list = after.Components();
  EXPECT_FALSE(Find(list, "memory").present);
  // Fatal on purpose: the next line reads element 0, which an empty list does not have.
  ASSERT_FALSE(Find(list, "memory").warnings.empty());
  EXPECT_NE(Find(list, "memory").warnings[0].find("virtual machine"), std::string::npos);
  EXPECT_FALSE(Find(list, "virtual-machine indicator").warnings.empty());
}

TEST(Components, WarnsAboutValuesThatIdentifyNothing) {
  Machine m;
  m.text =
      "@BIO@NAFirmware\n@MATo Be Filled By O.E.M.\n@SNDefault string\n"
      "@DIS\n@MODisk\n@DSN0000-0000\n@SI1\n"
      "@DIS\n@MOOther\n@SI2\n";
  // The first byte is 0x02, and the bit of value 2 in that byte marks an address as locally
  // administered rather than assigned by a manufacturer.
  m.adapters = {{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}};
  const std::vector<Component> list = m.Components();
  const auto has = [](const Component& c, const char* text) {
    // Looks for a fragment in any of the warnings, so their number, order and remaining wording
    // may change without breaking the test.
    return std::any_of(c.warnings.begin(), c.warnings.end(),
                       [&](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(Find(list, "firmware"), "serial number is a placeholder"));
  EXPECT_TRUE(has(Find(list, "firmware"), "manufacturer is a placeholder"));
  EXPECT_TRUE(has(Find(list, "disk 1"), "placeholder"));
  EXPECT_TRUE(has(Find(list, "disk 2"), "not readable"));
  EXPECT_TRUE(has(Find(list, "adapter 1"), "locally administered"));
}

// The same missing serials, as the Windows and the Linux sources leave them
// out: WMI may withhold them from a caller without administrator rights; the
// Linux sources read only world-readable files and never the firmware serial.
TEST(Components, MissingSerialsAreExplainedByWhatTheSourcesRead) {
  const auto warningsOf = [](const SourceTraits& sources, const char* name) {
    Machine m;
    m.sources = sources;
    m.text = "@BIO@NAFirmware\n@MAAcme\n@DIS\n@MODisk\n@SI1\n";
    // The lambda returns the warnings by value, which is needed because the component list is a
    // temporary that ends with this statement.
    return Find(m.Components(), name).warnings;
  };
  EXPECT_EQ(warningsOf(kWindowsSourceTraits, "firmware"),
            std::vector<std::string>{"firmware serial number not readable or not reported (reading it may need "
                                     "administrator or root rights)"});
  EXPECT_EQ(warningsOf(kWindowsSourceTraits, "disk 1"),
            std::vector<std::string>{"disk serial number not readable or not reported (reading it may need "
                                     "administrator or root rights)"});
  EXPECT_EQ(warningsOf(kLinuxSourceTraits, "firmware"), std::vector<std::string>{});
  EXPECT_EQ(warningsOf(kLinuxSourceTraits, "disk 1"), std::vector<std::string>{"disk serial number not reported"});
}

// Emptied inputs must give components marked absent, with the digest left at its default instead
// of a digest of nothing. The SID is not emptied and shows that the other facts are unaffected.
TEST(Components, AbsentFactsSaySoInsteadOfADigest) {
  Machine m;
  m.text.clear();
  m.name.clear();
  m.adapters.clear();
  const std::vector<Component> list = m.Components();
  EXPECT_FALSE(Find(list, "firmware").present);
  EXPECT_FALSE(Find(list, "computer name").present);
  EXPECT_EQ(Find(list, "computer name").digest, Digest16{});
  EXPECT_TRUE(Find(list, "machine SID").present);
}

// The serial that differs comes after the broken line. Since "firmware changed" is the only
// result, the second line neither ends the entry nor starts another one.
TEST(Components, ValuesWithNewlinesStayInTheirEntry) {
  Machine a, b;
  a.text = "@BIO@NAline one\nline two\n@SNX1\n";
  b.text = "@BIO@NAline one\nline two\n@SNX2\n";
  EXPECT_EQ(Describe(CompareComponents(a.Components(), b.Components())),
            (std::vector<std::string>{"firmware changed"}));
}

// The disks are those the facts report, however their values read: a
// model that holds a disk marker and a tag is one model of one disk. The
// text, and so the identifier, is what the values make it.
TEST(Components, DisksAreThoseTheFactsReport) {
  const auto disk = [](std::string model, std::string serial) {
    DiskObject object;
    object.model = InventoryValue::Of(std::move(model));
    object.serialNumber = InventoryValue::Of(std::move(serial));
    return object;
  };
  InventoryFacts facts;
  facts.connected = facts.firmwareQueried = facts.disksQueried = true;
  // Even the firmware name carries a disk marker, which reads as a disk when only the text is
  // looked at.
  facts.firmware.emplace_back().name = InventoryValue::Of("Firmware\n@DIS\n@SNfake");
  facts.disks = {disk("One", "S1"), disk("Two\n@DIS\n@MOfake\n@DIS\n@DSNfake", "S2"), disk("Three", "S3"),
                 disk("Four", "S4")};
  std::string text;
  InventoryComposition composition;
  ASSERT_TRUE(CollectInventoryText(facts, 0, text, &composition));
  std::string plain;
  ASSERT_TRUE(CollectInventoryText(facts, 0, plain));
  EXPECT_EQ(text, plain) << "reporting the composition changes the text";
  // Four real disks, one marker in the firmware name and two in the second disk's model make 7.
  // The text alone therefore cannot give the right count, and the four names expected below must
  // come from the composition.
  ASSERT_EQ(SplitInventoryText(text).disks.size(), 7u) << "reading the text again finds disks that are not there";

  MachineRecord record;
  ZeroFillRecord(record);
  record.bytes[0] = 1;
  const std::size_t length = DigestedLength(StoreInventoryText(record, text));
  const std::vector<Component> list = ExplainRecord(record, length, composition, kLinuxSourceTraits).components;
  std::vector<std::string> names;
  for (const Component& c : list) {
    if (c.kind == ComponentKind::Disk || c.kind == ComponentKind::Firmware) names.push_back(c.Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"firmware", "disk 1", "disk 2", "disk 3", "disk 4"}));

  // Another fake model makes another disk 2, and nothing else changes.
  InventoryFacts changed = facts;
  // "other" is one letter longer than "fake", so the text of disks 3 and 4 starts one byte later.
  // They must still compare as unchanged.
  changed.disks[1] = disk("Two\n@DIS\n@MOother\n@DIS\n@DSNfake", "S2");
  std::string otherText;
  InventoryComposition otherComposition;
  ASSERT_TRUE(CollectInventoryText(changed, 0, otherText, &otherComposition));
  MachineRecord otherRecord;
  ZeroFillRecord(otherRecord);
  otherRecord.bytes[0] = 1;
  const std::size_t otherLength = DigestedLength(StoreInventoryText(otherRecord, otherText));
  EXPECT_EQ(Describe(CompareComponents(
                list, ExplainRecord(otherRecord, otherLength, otherComposition, kLinuxSourceTraits).components)),
            (std::vector<std::string>{"disk 2 changed"}));
}

// A text cut by the record's field: the sections end where it ends, and a
// disk whose marker was cut off is not listed, as before the composition
// was reported (saved snapshots compare the same).
TEST(Components, ACutTextEndsWhereTheFieldEnds) {
  Machine whole;
  // Each added entry is 13 bytes and the loop stops once at most 12 bytes are free, so this text
  // still fits the field. The first disk appended below needs 22 bytes and is cut; the second
  // begins after those 22 and is lost completely.
  whole.text = "@BIO@NAFirmware\n";
  while (whole.text.size() < kTextFieldSize - 12) whole.text += "@DIS\n@MODisk\n";
  Machine cut = whole;
  cut.text += "@DIS\n@DSNcut off here\n@DIS\n@MOmissing\n";
  MachineRecord record;
  const std::size_t length = cut.Build(record);
  const InventoryComposition composition = testing::CompositionOfPlainText(cut.text);
  const std::vector<Component> reported = ExplainRecord(record, length, composition, cut.sources).components;
  // The view is given the full field size because a filled field need not contain a terminator. It
  // points into the record, which has to stay alive while the view is used.
  const std::string_view stored(reinterpret_cast<const char*>(record.at(kTextFieldOffset)), kTextFieldSize);
  const std::vector<Component> reread =
      ExplainRecord(record, length, testing::CompositionOfPlainText(stored), cut.sources).components;
  // Fatal, because the loop uses one index for both lists.
  ASSERT_EQ(reported.size(), reread.size());
  for (std::size_t i = 0; i < reported.size(); ++i) {
    EXPECT_EQ(reported[i].Name(), reread[i].Name());
    EXPECT_EQ(reported[i].digest, reread[i].digest) << reported[i].Name();
    EXPECT_EQ(reported[i].warnings, reread[i].warnings) << reported[i].Name();
  }
  const auto disks =
      std::count_if(reported.begin(), reported.end(), [](const Component& c) { return c.kind == ComponentKind::Disk; });
  // Guards the test itself: if the text had fitted, both lists would agree without anything having
  // been cut.
  EXPECT_LT(static_cast<std::size_t>(disks), composition.disks.size()) << "no disk was cut off";
}

}  // namespace
}  // namespace machprint
