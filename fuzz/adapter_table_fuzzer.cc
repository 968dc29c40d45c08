// The adapter table from any list: any address lengths, types and bytes, any
// number of elements, and size and list queries that answer anything. On a
// list delivered as asked the table must be exactly the first 32 accepted
// addresses in ascending order; on any answer at all: used slots first and
// ascending, bytes 6 and 7 of every slot zero, at most 32 used, every stored
// address one that passes the filters, nothing outside the table touched.
// The sort on its own is checked on any table content and count.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/little_endian.h"
#include "collectors/collectors.h"
#include "fuzz_input.h"
#include "testlib/fake_adapters.h"

namespace machprint::fuzz {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "adapter_table_fuzzer: %s\n", what);
  std::abort();
}

std::int64_t Key(const std::uint8_t* entry) { return static_cast<std::int64_t>(LoadLe64(entry)); }

// The filters, written out from their description.
bool Passes(const AdapterInfo& a) {
  if (a.addressLength != 6) return false;
  const std::uint8_t* b = a.address;
  if (b[0] == 0 && b[1] == 0xFF) return false;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0) return false;
  if (b[0] == 0 && b[1] == 0x55 && b[2] == 0x56) return false;
  return a.type == 6 || a.type == 9 || a.type == 15;
}

AdapterInfo ReadAdapter(FuzzInput& in) {
  AdapterInfo a;
  const std::uint8_t shape = in.Byte();
  // Mostly the lengths and types that matter, now and then anything.
  a.addressLength = (shape & 0xC0) == 0xC0 ? in.U32() : (shape & 0x80) != 0 ? shape % 9 : 6;
  static constexpr std::uint32_t kTypes[] = {6, 9, 15, 23, 24, 71, 0, 0xFFFFFFFF};
  a.type = (shape & 0x30) == 0x30 ? in.U32() : kTypes[shape % 8];
  for (std::uint8_t& byte : a.address) byte = in.Byte();
  switch ((shape >> 3) & 3) {  // the prefixes the filters look at
    case 1:
      a.address[0] = 0;
      a.address[1] = 0xFF;
      break;
    case 2:
      a.address[0] = 0;
      a.address[1] = 0x55;
      a.address[2] = 0x56;
      break;
    default: break;
  }
  return a;
}

void CheckTable(const MachineRecord& record, const MachineRecord& before, const std::vector<AdapterInfo>& list) {
  const std::uint8_t* table = record.at(kAdapterTableOffset);
  if (std::memcmp(record.bytes, before.bytes, kAdapterTableOffset) != 0 ||
      std::memcmp(record.at(kComputerNameOffset), before.at(kComputerNameOffset), kRecordSize - kComputerNameOffset) !=
          0) {
    Fail("bytes outside the adapter table changed");
  }
  std::size_t used = 0;
  while (used < kAdapterSlotCount && Key(table + used * kAdapterEntrySize) != 0) ++used;
  for (std::size_t i = used; i < kAdapterSlotCount; ++i) {
    for (std::size_t j = 0; j < kAdapterEntrySize; ++j) {
      if (table[i * kAdapterEntrySize + j] != 0) Fail("a used slot after an empty one");
    }
  }
  for (std::size_t i = 0; i < used; ++i) {
    const std::uint8_t* entry = table + i * kAdapterEntrySize;
    if (entry[6] != 0 || entry[7] != 0) Fail("bytes 6 and 7 of an entry are not zero");
    if (i > 0 && Key(entry - kAdapterEntrySize) > Key(entry)) Fail("the table is not ascending");
    const bool fromList = std::any_of(list.begin(), list.end(), [&](const AdapterInfo& a) {
      return Passes(a) && std::memcmp(a.address, entry, 6) == 0;
    });
    if (!fromList) Fail("a stored address that no accepted adapter has");
  }
}

void CheckSort(FuzzInput& in) {
  MachineRecord record;
  for (std::uint8_t& b : record.bytes) b = 0;
  for (std::size_t i = 0; i < kAdapterSlotCount * kAdapterEntrySize; ++i) {
    record.bytes[kAdapterTableOffset + i] = in.Byte();
  }
  const std::size_t count = in.Byte() % 40;
  MachineRecord before = record;
  SortAdapterTable(record, count);
  // Neighbour exchanges that never swap equal keys: a stable sort of the
  // first min(count, 32) entries; the rest stay.
  const std::size_t n = std::min<std::size_t>(count, kAdapterSlotCount);
  std::vector<std::vector<std::uint8_t>> entries;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = before.at(kAdapterTableOffset + i * kAdapterEntrySize);
    entries.emplace_back(e, e + kAdapterEntrySize);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return Key(a.data()) < Key(b.data()); });
  for (std::size_t i = 0; i < n; ++i) {
    if (std::memcmp(record.at(kAdapterTableOffset + i * kAdapterEntrySize), entries[i].data(), kAdapterEntrySize) !=
        0) {
      Fail("the sort differs from a stable ascending sort");
    }
  }
  const std::size_t sortedBytes = kAdapterTableOffset + n * kAdapterEntrySize;
  if (std::memcmp(record.bytes + sortedBytes, before.bytes + sortedBytes, kRecordSize - sortedBytes) != 0) {
    Fail("the sort touched bytes past its count");
  }
}

}  // namespace
}  // namespace machprint::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace machprint;
  using namespace machprint::fuzz;
  FuzzInput in(data, size);
  const std::uint8_t mode = in.Byte();
  if ((mode & 0x80) != 0) {
    CheckSort(in);
    return 0;
  }

  testing::FakeAdapterData spec;
  const bool overrides = (mode & 1) != 0;
  if (overrides) {
    static constexpr std::uint32_t kAnswers[] = {kErrorSuccess, kErrorBufferOverflow, kErrorNoData, 87};
    if (in.Bool()) spec.sizeQueryResult = kAnswers[in.Byte() % 4];
    if (in.Bool()) spec.sizeQuerySize = in.Bool() ? in.U16() : in.U32() % 4096;
    if (in.Bool()) spec.listQueryResult = kAnswers[in.Byte() % 4];
    if (in.Bool()) spec.listQuerySize = in.U32();
  }
  std::size_t count = in.Byte();
  if ((mode & 2) != 0) count = count * 16 + in.Byte();  // up to a few thousand
  while (spec.adapters.size() < count && !in.empty()) spec.adapters.push_back(ReadAdapter(in));
  const std::vector<AdapterInfo> list = spec.adapters;

  MachineRecord record;
  for (std::size_t i = 0; i < kRecordSize; ++i) record.bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  std::memset(record.at(kAdapterTableOffset), 0, kAdapterSlotCount * kAdapterEntrySize);
  const MachineRecord before = record;

  testing::FakeAdapterSource source(spec);
  CollectAdapterTable(ReadAdapterFacts(source), record);
  CheckTable(record, before, list);

  if (!overrides) {
    // Delivered as asked: exactly the first 32 accepted, ascending.
    std::vector<std::int64_t> expected;
    for (const AdapterInfo& a : list) {
      if (expected.size() == kAdapterSlotCount) break;
      if (!Passes(a)) continue;
      std::uint8_t entry[8] = {};
      std::memcpy(entry, a.address, 6);
      expected.push_back(Key(entry));
    }
    std::stable_sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < kAdapterSlotCount; ++i) {
      const std::int64_t have = Key(record.at(kAdapterTableOffset + i * kAdapterEntrySize));
      if (have != (i < expected.size() ? expected[i] : 0)) Fail("not the first 32 accepted addresses in order");
    }
    for (const AdapterInfo& a : list) {
      if (AcceptAdapter(a) != Passes(a)) Fail("the filters disagree with their description");
    }
  }
  return 0;
}
