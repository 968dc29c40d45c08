// The inventory text composed over a source whose every answer comes from
// the input: locator and connection results, query results, enumerators
// handed back on failure, end-of-enumeration answers, property kinds, values
// with zero characters, newlines, "@" and unpaired surrogates, values up to
// 100 KB, thousands of objects, and conversions that fail.
//
// Checked on every input: no crash and no leak (the sanitizers), false
// exactly when the locator or the connection cannot be had, a thrown error
// only where a value could not be converted, no zero byte in the text, and
// every COM-like object released exactly once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "collectors/collectors.h"
#include "fuzz_input.h"
#include "testlib/fake_inventory.h"

namespace machprint::fuzz {
namespace {

using testing::FakeInventoryData;
using testing::FakeObject;
using testing::FakeProperty;
using testing::FakeQuery;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "inventory_text_fuzzer: %s\n", what);
  std::abort();
}

constexpr HResult kResults[] = {kSOk,
                                kWbemSFalse,
                                kEFail,
                                testing::kCoNotInitialized,
                                kWbemEInvalidQuery,
                                0x7FFFFFFF,
                                static_cast<HResult>(0x80000000U)};
HResult PickResult(FuzzInput& in) {
  // Mostly success, so that the interesting paths are reached.
  const std::uint8_t b = in.Byte();
  if (b < 160) return kSOk;
  return kResults[b % (sizeof kResults / sizeof kResults[0])];
}

constexpr const char16_t* kProperties[] = {u"Name",    u"Manufacturer", u"BuildNumber", u"SerialNumber",
                                           u"Version", u"Model",        u"Size",        u"Caption"};

struct Tracker {
  bool conversionCanFail = false;
  std::size_t budget = 16u << 20;  // UTF-16 units of all values together
};

std::u16string Value(FuzzInput& in, Tracker& tracker) {
  const std::string_view raw = in.Bytes(64);
  std::u16string piece;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    piece.push_back(
        static_cast<char16_t>(static_cast<std::uint8_t>(raw[i]) | static_cast<std::uint8_t>(raw[i + 1]) << 8));
  }
  if (raw.size() % 2 == 1) piece.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(raw.back())));
  std::u16string value = piece;
  if (!piece.empty() && (in.Byte() & 0x1F) == 0) {  // now and then a large value, up to 100 KB
    const std::size_t target = std::min<std::size_t>(in.U16() * 2u, 50 * 1024);
    while (value.size() < target) value += piece;
  }
  if (value.size() > tracker.budget) value.resize(tracker.budget);
  tracker.budget -= value.size();
  for (char16_t c : value) {
    if (c >= 0xD800 && c <= 0xDFFF) tracker.conversionCanFail = true;  // may be unpaired
  }
  return value;
}

FakeObject Object(FuzzInput& in, Tracker& tracker) {
  FakeObject object;
  for (const char16_t* name : kProperties) {
    const std::uint8_t choice = in.Byte() % 8;
    FakeProperty property;
    switch (choice) {
      case 0: continue;  // missing: Get fails with "not found"
      case 1: property = testing::Null(); break;
      case 2: property = testing::EmptyValue(); break;
      case 3: property = testing::GetFails(PickResult(in) | static_cast<HResult>(0x80000000U)); break;
      case 4:
        property = testing::Unconvertible();
        tracker.conversionCanFail = true;
        break;
      case 5: property = testing::NonString(Value(in, tracker)); break;
      default: property = testing::Text(Value(in, tracker)); break;
    }
    object.properties[name] = std::move(property);
  }
  return object;
}

FakeQuery Query(FuzzInput& in, Tracker& tracker, const char* label) {
  FakeQuery query;
  query.label = label;
  query.result = PickResult(in);
  const std::uint8_t flags = in.Byte();
  query.deliversEnumerator = (flags & 1) == 0;
  query.enumeratorOnFailure = (flags & 2) != 0;
  query.throwsOutOfMemory = (flags & 0xFC) == 0xFC;
  if (query.throwsOutOfMemory) tracker.conversionCanFail = true;
  query.endResult = (flags & 4) != 0 ? PickResult(in) : kWbemSFalse;
  query.endReturned = (flags & 8) != 0 ? in.Byte() % 3 : 0;
  query.endHandsBackObject = (flags & 16) != 0;
  // A success with a count of 1 and an object is a delivery, not an end: as
  // the fake repeats its end answer, that would be an enumeration that never
  // ends, which no enumerator is (the call would wait on it forever). Every
  // other odd end answer stays.
  if (!Failed(query.endResult) && query.endReturned == 1 && query.endHandsBackObject) query.endReturned = 0;
  // A few distinct objects, repeated up to thousands of times.
  const std::size_t distinct = 1 + in.Byte() % 4;
  std::vector<FakeObject> templates;
  for (std::size_t i = 0; i < distinct; ++i) templates.push_back(Object(in, tracker));
  std::size_t count = in.Byte() % 8;
  if ((flags & 32) != 0) count = in.U16() % 4000;
  // Thousands of objects, or values of 100 KB, but not both at once: the
  // text of one run stays within a megabyte or so.
  std::size_t largest = 1;
  for (const FakeObject& object : templates) {
    std::size_t units = 0;
    for (const auto& [name, property] : object.properties) units += property.text.size();
    largest = std::max(largest, units);
  }
  count = std::min(count, std::max<std::size_t>(1, (256u << 10) / largest));
  for (std::size_t i = 0; i < count; ++i) query.objects.push_back(templates[i % distinct]);
  return query;
}

}  // namespace
}  // namespace machprint::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace machprint;
  using namespace machprint::fuzz;
  FuzzInput in(data, size);
  Tracker tracker;

  FakeInventoryData spec;
  spec.createLocator = PickResult(in);
  spec.locatorOnFailure = in.Bool();
  spec.connect = PickResult(in);
  spec.connectionOnFailure = in.Bool();
  const std::uint8_t indicator = in.Byte() & 3;
  const std::uint8_t queries = in.Byte();
  if ((queries & 1) == 0) spec.queries[kFirmwareQuery] = Query(in, tracker, "bios");
  if ((queries & 2) == 0) spec.queries[kDiskQuery] = Query(in, tracker, "disk");
  if ((queries & 4) != 0) {
    spec.narrowFailsOn = Value(in, tracker);
    tracker.conversionCanFail = true;
  }
  const bool firmwareAnswers = spec.queries.count(kFirmwareQuery) != 0 && !Failed(spec.queries[kFirmwareQuery].result);
  const bool reachable = !Failed(spec.createLocator) && !Failed(spec.connect);

  testing::FakeInventorySource source(spec);
  std::string text;
  bool result = false;
  bool threw = false;
  try {
    result = testing::CollectOverProtocol(source, indicator, text);
  } catch (const InventoryError&) {
    threw = true;
    if (!tracker.conversionCanFail) Fail("an InventoryError with no unconvertible value");
  } catch (const std::bad_alloc&) {
    threw = true;  // only when memory really runs out
  }

  if (!source.log().NotReleasedExactlyOnce().empty()) {
    std::fprintf(stderr, "%s", source.log().Dump().c_str());
    Fail("an object was not released exactly once");
  }
  if (source.getsIntoUnclearedHolder() != 0) Fail("a property was read into a holder still holding a value");
  if (source.badNextArguments() != 0) Fail("Next was called with a non-empty object slot or count");
  if (threw) return 0;
  if (result != reachable) Fail("false must mean exactly: no locator or no connection");
  if (!result && !text.empty()) Fail("a failed step leaves text behind");
  if (text.find('\0') != std::string::npos) Fail("the text holds a zero byte");
  if (result && (text.compare(0, 4, "@BIO") == 0) != firmwareAnswers) {
    Fail("the firmware marker must stand first exactly when the firmware query succeeded");
  }
  return 0;
}
