/*
 * Checks how network adapter addresses become a sorted table of 32 eight-byte slots in the machine
 * record. A scripted source answers a size query, then a list query, then a walk over the filled
 * buffer; the collector filters the resulting facts, keeps the first 32 accepted and sorts them.
 * The source logs its calls, so the tests check their order and sizes as well as the bytes
 * produced. Records start zeroed, which makes a write outside the table visible and lets the
 * failure cases demand a table of zeros.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/little_endian.h"
#include "collectors/collectors.h"
#include "testlib/fake_adapters.h"
#include "testlib/tracking_allocator.h"

namespace machprint {
namespace {

using testing::Adapter;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::FakeAdapterData;
using testing::FakeAdapterSource;

using Entry = std::vector<std::uint8_t>;

MachineRecord ZeroRecord() {
  MachineRecord record;
  ZeroFillRecord(record);
  return record;
}

Entry Slot(const MachineRecord& record, std::size_t slot) {
  const std::uint8_t* p = record.at(kAdapterTableOffset + slot * kAdapterEntrySize);
  return Entry(p, p + kAdapterEntrySize);
}

// The used slots followed by zero slots up to 32.
std::vector<Entry> Table(const MachineRecord& record) {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < kAdapterSlotCount; ++i) out.push_back(Slot(record, i));
  return out;
}

// Unused slots are expected as eight zero bytes, so comparing whole tables also shows that nothing
// was left behind the used ones.
std::vector<Entry> Padded(std::vector<Entry> used) {
  used.resize(kAdapterSlotCount, Entry(8, 0));
  return used;
}

// Everything outside the table stays as it was (zero).
void ExpectOnlyTableWritten(const MachineRecord& record) {
  EXPECT_TRUE(std::all_of(record.bytes, record.bytes + kAdapterTableOffset, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(
      std::all_of(record.at(kComputerNameOffset), record.bytes + kRecordSize, [](std::uint8_t b) { return b == 0; }));
}

TEST(AdapterTable, SortsTheWorkedExampleByLastByteFirst) {
  FakeAdapterSource source(
      FakeAdapterData::Of({Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), Adapter({0x10, 0x00, 0x00, 0x00, 0x00, 0x01}),
                           Adapter({0x02, 0x00, 0x00, 0x00, 0x00, 0x5E})}));
  MachineRecord record = ZeroRecord();
  CollectAdapterTable(ReadAdapterFacts(source), record);
  // Byte 5 counts most, so the address ending in 0x01 comes first. The other two tie at 0x5E and
  // byte 4 decides, 0x00 before 0x4D.
  EXPECT_EQ(Table(record), Padded({{0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0},
                                   {0x02, 0x00, 0x00, 0x00, 0x00, 0x5E, 0, 0},
                                   {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0}}));
  ExpectOnlyTableWritten(record);
  // Size query with no buffer, then the list query with exactly that size.
  ASSERT_EQ(source.queries().size(), 2u);
  EXPECT_FALSE(source.queries()[0].buffer);
  EXPECT_EQ(source.queries()[0].sizeIn, 0u);
  EXPECT_TRUE(source.queries()[1].buffer);
  EXPECT_EQ(source.queries()[1].sizeIn, source.neededSize());
  EXPECT_TRUE(source.walkedFilledBuffer());
}

// The collector is a pure function of the list: the same facts give the
// same table whatever produced them, and nothing but the table is written.
TEST(AdapterTable, IsAPureFunctionOfTheFacts) {
  AdapterFacts facts;
  // Two of these four are dropped, one for its prefix 00 55 56 and one for its type 71, which
  // leaves two entries in the table.
  facts.adapters = {Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), Adapter({0x00, 0x55, 0x56, 0x01, 0x02, 0x03}),
                    Adapter({0x10, 0x00, 0x00, 0x00, 0x00, 0x01}, 71), Adapter({0x02, 0x00, 0x00, 0x00, 0x00, 0x5E})};
  MachineRecord first = ZeroRecord();
  CollectAdapterTable(facts, first);
  EXPECT_EQ(Table(first),
            Padded({{0x02, 0x00, 0x00, 0x00, 0x00, 0x5E, 0, 0}, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0}}));
  ExpectOnlyTableWritten(first);
  // A second run into a fresh record would differ if the collector kept state between calls or
  // changed the facts.
  MachineRecord second = ZeroRecord();
  CollectAdapterTable(facts, second);
  EXPECT_EQ(Table(second), Table(first));

  MachineRecord none = ZeroRecord();
  CollectAdapterTable(AdapterFacts{}, none);
  EXPECT_THAT(Table(none), Each(Each(Eq(0))));
}

struct FilterCase {
  // Becomes the suffix of the test's name, where GoogleTest takes only letters, digits and
  // underscores and wants each name once.
  const char* name;
  AdapterInfo adapter;
  bool accepted;
};

class AdapterFilters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(AdapterFilters, AcceptOnlyTheExpectedAdapters) {
  EXPECT_EQ(AcceptAdapter(GetParam().adapter), GetParam().accepted);
  // The collector applies the same filter to the list.
  FakeAdapterSource source(FakeAdapterData::Of({GetParam().adapter}));
  MachineRecord record = ZeroRecord();
  CollectAdapterTable(ReadAdapterFacts(source), record);
  // An accepted address fills the first six bytes of the slot and leaves the last two zero; a
  // refused one leaves the whole slot zero.
  Entry expected(8, 0);
  if (GetParam().accepted) std::copy(GetParam().adapter.address, GetParam().adapter.address + 6, expected.begin());
  EXPECT_EQ(Slot(record, 0), expected);
  EXPECT_THAT(Slot(record, 1), Each(Eq(0)));
}

// The first six bytes alone would be accepted, so the length of eight is what gets this one
// refused.
AdapterInfo EightByteAddress() {
  AdapterInfo a = Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70});
  return a;
}

AdapterInfo ShortAddress() { return Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D}); }

// Near misses pin the rules from both sides. 00 FF is refused but 01 FF passes; 00 55 56 is
// refused but 00 55 57 and 02 55 56 pass, so each of the three bytes matters. An all-zero address
// is refused, while one nonzero byte at the end is enough to pass. Of the interface types listed,
// 6, 9 and 15 are taken.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AdapterFilters,
    ::testing::Values(FilterCase{"ZeroThenFF", Adapter({0x00, 0xFF, 0x12, 0x34, 0x56, 0x78}), false},
                      FilterCase{"NonzeroThenFF", Adapter({0x01, 0xFF, 0x00, 0x00, 0x00, 0x00}), true},
                      FilterCase{"AllZero", Adapter({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), false},
                      FilterCase{"ZeroButLast", Adapter({0x00, 0x00, 0x00, 0x00, 0x00, 0x01}), true},
                      FilterCase{"Zero5556", Adapter({0x00, 0x55, 0x56, 0x00, 0x00, 0x01}), false},
                      FilterCase{"Zero5557", Adapter({0x00, 0x55, 0x57, 0x00, 0x00, 0x01}), true},
                      FilterCase{"Zero5056", Adapter({0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}), true},
                      FilterCase{"Two5556", Adapter({0x02, 0x55, 0x56, 0x00, 0x00, 0x01}), true},
                      FilterCase{"LengthEight", EightByteAddress(), false},
                      FilterCase{"LengthFive", ShortAddress(), false},
                      FilterCase{"TypeEthernet", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 6), true},
                      FilterCase{"TypeTokenRing", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 9), true},
                      FilterCase{"TypeFddi", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 15), true},
                      FilterCase{"TypePpp", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 23), false},
                      FilterCase{"TypeLoopback", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 24), false},
                      FilterCase{"TypeWireless", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 71), false},
                      FilterCase{"TypeOther", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 1), false},
                      FilterCase{"TypeZero", Adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, 0), false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// Address i + 1 with its only nonzero byte at position 5: keys ascend with i.
AdapterInfo Numbered(std::uint8_t low, std::uint8_t high, std::uint32_t type = 6) {
  // `high` lands in byte 5, the most significant address byte of the key, so with `low` at 0 the
  // keys sort as `high` does. The leading 0x02 keeps clear of the refused patterns, which start
  // with zero.
  return Adapter({0x02, 0x00, 0x00, 0x00, low, high}, type);
}

TEST(AdapterTable, KeepsTheFirst32AcceptedInListOrderAndSortsThem) {
  FakeAdapterData data;
  // 40 accepted adapters in descending key order, with rejected ones mixed in
  // that must not count towards the 32.
  for (int i = 40; i >= 1; --i) {
    data.adapters.push_back(Numbered(0, static_cast<std::uint8_t>(i)));
    // Type 71 is refused. If one of these were counted, it would push out a real key and show up
    // as 0xEE at the end of the sorted table.
    if (i % 5 == 0) data.adapters.push_back(Numbered(0, 0xEE, 71));
  }
  FakeAdapterSource source(data);
  MachineRecord record = ZeroRecord();
  CollectAdapterTable(ReadAdapterFacts(source), record);
  // Kept: keys 40 down to 9 (the first 32 accepted); 8 to 1 are left out even
  // though they are smaller. Sorted ascending: 9, 10, ..., 40.
  for (std::size_t slot = 0; slot < kAdapterSlotCount; ++slot) {
    // Slot 0 holds key 9 and slot 31 holds 9 + 31 = 40.
    const Entry expected = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(9 + slot), 0, 0};
    EXPECT_EQ(Slot(record, slot), expected) << "slot " << slot;
  }
  // The walk ends at the element after the 32nd accepted one.
  EXPECT_TRUE(source.stoppedByVisitor());
  ExpectOnlyTableWritten(record);
}

// Equal addresses are not merged: five adapters use five slots, even though there are just three
// different addresses.
TEST(AdapterTable, DuplicatesEndUpInNeighbouringSlots) {
  FakeAdapterSource source(
      FakeAdapterData::Of({Numbered(0, 7), Numbered(0, 3), Numbered(0, 9), Numbered(0, 3), Numbered(0, 7)}));
  MachineRecord record = ZeroRecord();
  CollectAdapterTable(ReadAdapterFacts(source), record);
  EXPECT_EQ(Table(record), Padded({{2, 0, 0, 0, 0, 3, 0, 0},
                                   {2, 0, 0, 0, 0, 3, 0, 0},
                                   {2, 0, 0, 0, 0, 7, 0, 0},
                                   {2, 0, 0, 0, 0, 7, 0, 0},
                                   {2, 0, 0, 0, 0, 9, 0, 0}}));
}

TEST(AdapterTable, SingleAdapterLandsInSlotZero) {
  FakeAdapterSource source(FakeAdapterData::Of({Adapter({0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54})}));
  MachineRecord record = ZeroRecord();
  CollectAdapterTable(ReadAdapterFacts(source), record);
  EXPECT_EQ(Table(record), Padded({{0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0, 0}}));
}

// Failures of the two queries and of the allocation: the table stays zero,
// the second query is always made, nothing is walked.
struct QueryFailureCase {
  const char* name;
  FakeAdapterData data;
  // Whether the list query should come with a buffer, which is so in the cases where the size
  // query gave a usable size.
  bool secondWithBuffer;
};

FakeAdapterData ThreeAdapters() { return FakeAdapterData::Of({Numbered(0, 3), Numbered(0, 2), Numbered(0, 1)}); }

std::vector<QueryFailureCase> QueryFailureCases() {
  std::vector<QueryFailureCase> cases;
  cases.push_back({"NoAdapters", FakeAdapterData{}, false});
  {
    FakeAdapterData d = ThreeAdapters();
    // 111 is ERROR_BUFFER_OVERFLOW, the answer that goes with a needed size. With another result
    // there is no size to allocate from.
    d.sizeQueryResult = kErrorNotSupported;
    cases.push_back({"SizeQueryOtherThan111", d, false});
  }
  {
    FakeAdapterData d = ThreeAdapters();
    d.sizeQueryResult = kErrorSuccess;  // success without a buffer is no list either
    cases.push_back({"SizeQuerySucceeds", d, false});
  }
  {
    FakeAdapterData d = ThreeAdapters();
    d.sizeQueryResult = kErrorBufferOverflow;
    // An overflow that names no size leaves nothing to allocate, so the list query goes out
    // without a buffer here too.
    d.sizeQuerySize = 0;
    cases.push_back({"SizeQueryReportsZero", d, false});
  }
  {
    FakeAdapterData d = ThreeAdapters();
    d.listQueryResult = kErrorNotSupported;
    cases.push_back({"ListQueryFails", d, true});
  }
  {
    FakeAdapterData d = ThreeAdapters();
    d.listQueryResult = kErrorBufferOverflow;  // the list grew in between
    // Room for four elements is now asked for, while the buffer was made for three adapters. The
    // reader gives up at this point instead of trying a third query.
    d.listQuerySize = 4 * testing::kFakeAdapterElementSize;
    cases.push_back({"ListQueryOverflowsAgain", d, true});
  }
  return cases;
}

class AdapterQueryFailures : public ::testing::TestWithParam<QueryFailureCase> {};

TEST_P(AdapterQueryFailures, LeaveTheTableZero) {
  FakeAdapterSource source(GetParam().data);
  MachineRecord record = ZeroRecord();
  CollectAdapterTable(ReadAdapterFacts(source), record);
  EXPECT_THAT(Table(record), Each(Each(Eq(0))));
  ExpectOnlyTableWritten(record);
  ASSERT_EQ(source.queries().size(), 2u) << source.log().Dump();
  EXPECT_EQ(source.queries()[1].buffer, GetParam().secondWithBuffer);
  // The walk is what reads the buffer, so after a failed query it would go over contents that were
  // never properly filled in.
  EXPECT_EQ(source.log().Count("WalkAdapters"), 0u);
  // A buffer made for the list is released on these paths as well; the leak
  // checker of the sanitizer build reports it otherwise.
}

INSTANTIATE_TEST_SUITE_P(Paths, AdapterQueryFailures, ::testing::ValuesIn(QueryFailureCases()),
                         [](const ::testing::TestParamInfo<QueryFailureCase>& info) { return info.param.name; });

TEST(AdapterTable, FailedAllocationStillMakesTheListQueryWithoutBuffer) {
  FakeAdapterSource source(ThreeAdapters());
  MachineRecord record = ZeroRecord();
  {
    tracking::ScopedArrayAllocationFailure failure(source.neededSize());
    CollectAdapterTable(ReadAdapterFacts(source), record);
    // One refusal shows that the failure was really hit and that the allocation is not tried
    // again.
    EXPECT_EQ(failure.refused(), 1);
  }
  EXPECT_THAT(Table(record), Each(Each(Eq(0))));
  ASSERT_EQ(source.queries().size(), 2u);
  EXPECT_FALSE(source.queries()[1].buffer);
  // The size reported by the first query is still passed on, although no buffer goes with it.
  EXPECT_EQ(source.queries()[1].sizeIn, source.neededSize());
  EXPECT_EQ(source.log().Count("WalkAdapters"), 0u);
}

TEST(AdapterTable, WalksTheAllocatedSizeNotAGrownOne) {
  FakeAdapterData data = ThreeAdapters();
  data.listQueryResult = kErrorSuccess;
  data.listQuerySize = 1000;  // written back larger than the buffer
  FakeAdapterSource source(data);
  MachineRecord record = ZeroRecord();
  CollectAdapterTable(ReadAdapterFacts(source), record);
  // The bound has to be the size that was allocated. Walking the 1000 bytes written back would run
  // past the end of the buffer.
  EXPECT_THAT(source.log().Matching("WalkAdapters"),
              ElementsAre("WalkAdapters size=" + std::to_string(source.neededSize())));
}

// The sort alone: exactly `count` exchange passes on signed little-endian
// keys; slots from `count` on never move.
struct SortCase {
  const char* name;
  std::vector<Entry> before;
  std::size_t count;
  std::vector<Entry> after;
};

class AdapterSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(AdapterSort, OrdersTheUsedSlots) {
  MachineRecord record = ZeroRecord();
  for (std::size_t i = 0; i < GetParam().before.size(); ++i) {
    std::copy(GetParam().before[i].begin(), GetParam().before[i].end(),
              record.at(kAdapterTableOffset + i * kAdapterEntrySize));
  }
  // Called directly, without the collector, so the count can differ from the number of slots
  // filled above.
  SortAdapterTable(record, GetParam().count);
  std::vector<Entry> table = Table(record);
  // The cases list just the slots they set, so the table is cut to that length and the zero slots
  // behind are not compared.
  table.resize(GetParam().after.size());
  EXPECT_EQ(table, GetParam().after);
}

std::vector<SortCase> SortCases() {
  std::vector<SortCase> cases;
  cases.push_back({"CountZeroMovesNothing",
                   {{9, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
                   0,
                   {{9, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}});
  // A single counted slot has no neighbour to be exchanged with, so 9 stays ahead of 1 although
  // its key is larger.
  cases.push_back({"CountOneMovesNothing",
                   {{9, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
                   1,
                   {{9, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}}});
  // The third entry has the smallest key and would come to the front if the sort looked past the
  // two counted slots.
  cases.push_back({"SlotsBeyondCountStay",
                   {{0, 0, 0, 0, 0, 5, 0, 0}, {0, 0, 0, 0, 0, 4, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 0}},
                   2,
                   {{0, 0, 0, 0, 0, 4, 0, 0}, {0, 0, 0, 0, 0, 5, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 0}}});
  // Read as little-endian numbers, the keys are 0x01FFFFFFFFFF and 0x020000000000, so they are
  // already in order. A comparison starting at byte 0 would exchange them.
  cases.push_back({"MostSignificantByteIsByteFive",
                   {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0, 0}},
                   2,
                   {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0, 0}}});
  // The key is signed: an entry with byte 7 set (never made by the collector)
  // sorts before every non-negative key.
  cases.push_back({"SignedKey",
                   {{1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0x80}},
                   2,
                   {{0, 0, 0, 0, 0, 0, 0, 0x80}, {1, 0, 0, 0, 0, 0, 0, 0}}});
  {
    // A reversed full table needs every one of the 32 passes.
    SortCase c{"ReversedFullTable", {}, 32, {}};
    // Each of the 32 * 31 / 2 = 496 pairs starts in the wrong order, which is as far from sorted
    // as the table can be.
    for (int i = 32; i >= 1; --i) c.before.push_back({0, 0, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 0});
    for (int i = 1; i <= 32; ++i) c.after.push_back({0, 0, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 0});
    cases.push_back(c);
  }
  {
    // A count above 32 is held to the table.
    SortCase c{"CountAboveTableSize", {}, 1000, {}};
    // Taken literally, 1000 slots of 8 bytes would reach 8000 bytes from the start of a table that
    // has 256, and the sort would move other fields of the record. The expected result is
    // therefore the same as for a count of 32.
    for (int i = 32; i >= 1; --i) c.before.push_back({0, 0, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 0});
    for (int i = 1; i <= 32; ++i) c.after.push_back({0, 0, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 0});
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterSort, ::testing::ValuesIn(SortCases()),
                         [](const ::testing::TestParamInfo<SortCase>& info) { return info.param.name; });

}  // namespace
}  // namespace machprint
