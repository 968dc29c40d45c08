// The Windows call protocols under failure, over the recording fakes: each
// call that can fail on the system failing in turn, and each allocation of a
// protocol failing in turn. Every run must end in the documented fact or
// failure, with every COM-like object released exactly once, every SID text
// given back exactly once, and no block left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collectors.h"
#include "collectors/inventory_format.h"
#include "collectors/windows/adapter_protocol.h"
#include "collectors/windows/host_protocol.h"
#include "collectors/windows/inventory_protocol.h"
#include "testlib/fake_adapters.h"
#include "testlib/fake_host.h"
#include "testlib/fake_inventory.h"
#include "testlib/tracking_allocator.h"

namespace machprint {
namespace {

using testing::FakeAdapterData;
using testing::FakeAdapterSource;
using testing::FakeHostData;
using testing::FakeHostSource;
using testing::FakeInventoryData;
using testing::FakeInventorySource;
using testing::FakeObject;
using tracking::IsNothrow;
using tracking::LiveBlocks;
using tracking::WindowReport;

bool Contains(const std::vector<std::string>& calls, std::string_view call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// True when every line of `text` is a line of `full`, in the same order:
// `text` is `full` with some lines left out.
bool IsLineSubsequence(std::string_view text, std::string_view full) {
  // Lines are cut after each newline; the firmware marker has none and is
  // taken as a line of its own.
  const auto lines = [](std::string_view s) {
    std::vector<std::string_view> out;
    if (s.substr(0, kFirmwareMarker.size()) == kFirmwareMarker) {
      out.push_back(s.substr(0, kFirmwareMarker.size()));
      s.remove_prefix(kFirmwareMarker.size());
    }
    while (!s.empty()) {
      std::size_t end = s.find('\n');
      end = end == std::string_view::npos ? s.size() : end + 1;
      out.push_back(s.substr(0, end));
      s.remove_prefix(end);
    }
    return out;
  };
  const std::vector<std::string_view> have = lines(text);
  const std::vector<std::string_view> all = lines(full);
  std::size_t j = 0;
  for (std::string_view line : have) {
    while (j < all.size() && all[j] != line) ++j;
    if (j == all.size()) return false;
    ++j;
  }
  return true;
}

bool operator==(const InventoryValue& a, const InventoryValue& b) {
  return a.kind == b.kind && a.text == b.text && a.error == b.error;
}
bool operator==(const HostFacts& a, const HostFacts& b) {
  return a.processorCount == b.processorCount && a.physicalMemoryBytes == b.physicalMemoryBytes &&
         a.computerName == b.computerName && a.machineSid == b.machineSid;
}
bool SameAdapters(const AdapterFacts& a, const AdapterFacts& b) {
  return std::equal(a.adapters.begin(), a.adapters.end(), b.adapters.begin(), b.adapters.end(),
                    [](const AdapterInfo& x, const AdapterInfo& y) {
                      return x.type == y.type && x.addressLength == y.addressLength &&
                             std::equal(std::begin(x.address), std::end(x.address), std::begin(y.address));
                    });
}

// --- The inventory ---------------------------------------------------------

// A firmware object with a null value, two disks with sizes of another type,
// a text with non-ASCII characters: every call of the protocol is made.
FakeInventoryData Inventory(long failCall) {
  using testing::NonString;
  using testing::Null;
  using testing::Text;
  FakeObject bios{{{u"Name", Text(u"Default System BIOS")},
                   {u"Manufacturer", Text(u"Fabricant \u00e9l\u00e9gant")},
                   {u"BuildNumber", Null()},
                   {u"SerialNumber", Text(u"SN-0042")},
                   {u"Version", Text(u"EXMPL - 1072009")}}};
  FakeObject disk0{{{u"Model", Text(u"Example SSD 1TB")},
                    {u"SerialNumber", Text(u"DSK-7781")},
                    {u"Size", NonString(u"1000202273280")}}};
  FakeObject disk1{
      {{u"Model", Text(u"Spare HDD")}, {u"SerialNumber", Text(u"")}, {u"Size", NonString(u"500107862016")}}};
  FakeInventoryData data = FakeInventoryData::Of({bios}, {disk0, disk1});
  data.failCall = failCall;
  return data;
}

// One reading of the inventory under an allocation failure, as plain data:
// the facts are dropped before the blocks are counted.
struct InventoryRun {
  bool threwOutOfMemory = false;
  std::size_t notReleasedOnce = 0;
  int getsIntoUnclearedHolder = 0;
  WindowReport window;
  long leakedBlocks = 0;
};

void ReadInventory(bool withDiskSize, long failAllocation, InventoryRun& run) {
  const long liveBefore = LiveBlocks();
  {
    FakeInventorySource source(Inventory(0));
    tracking::BeginWindow(failAllocation);
    try {
      static_cast<void>(ReadInventoryFacts(source, withDiskSize));
    } catch (const std::bad_alloc&) {
      run.threwOutOfMemory = true;
    }
    run.window = tracking::EndWindow();
    run.notReleasedOnce = source.log().NotReleasedExactlyOnce().size();
    run.getsIntoUnclearedHolder = source.getsIntoUnclearedHolder();
  }
  run.leakedBlocks = LiveBlocks() - liveBefore;
}

// The composed text of a reading, false when the composer fails (no
// connection, or the InventoryError of an unconvertible value).
bool Compose(const InventoryFacts& facts, bool withDiskSize, std::string& text) {
  try {
    return CollectInventoryText(facts, withDiskSize ? 0 : 1, text);
  } catch (const InventoryError&) {
    return false;
  }
}

// The value the reading stopped at, if any.
const InventoryValue* Unconvertible(const InventoryFacts& facts) {
  for (const FirmwareObject& object : facts.firmware) {
    for (const InventoryValue* value :
         {&object.name, &object.manufacturer, &object.buildNumber, &object.serialNumber, &object.version}) {
      if (value->kind == InventoryValue::Kind::Unconvertible) return value;
    }
  }
  for (const DiskObject& object : facts.disks) {
    for (const InventoryValue* value : {&object.model, &object.serialNumber, &object.size}) {
      if (value->kind == InventoryValue::Kind::Unconvertible) return value;
    }
  }
  return nullptr;
}

// What the reading gives when `call` failed.
void ExpectInventoryCallFailure(const std::string& call, const InventoryFacts& facts,
                                const InventoryFacts& baselineFacts, const std::string& baselineText,
                                bool withDiskSize) {
  std::string text;
  const bool composed = Compose(facts, withDiskSize, text);
  if (call == "CreateLocator" || call == "ConnectServer") {
    // No service: the step, and with it the call, fails.
    EXPECT_FALSE(facts.connected);
    EXPECT_FALSE(facts.firmwareQueried || facts.disksQueried);
    EXPECT_FALSE(composed);
    return;
  }
  EXPECT_TRUE(facts.connected);
  if (call == "ToWideText" || call == "WideToNarrow") {
    // A value that cannot be converted is the last one read, and the
    // composer fails when it gets there.
    const InventoryValue* stop = Unconvertible(facts);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->error, call == "ToWideText" ? testing::kDispTypeMismatch : testing::kNoUnicodeTranslation);
    EXPECT_FALSE(composed);
    return;
  }
  // Any other failure is a fact the step goes on without: a failed query,
  // enumeration step or property read only leaves lines out.
  ASSERT_TRUE(composed);
  EXPECT_EQ(Unconvertible(facts), nullptr);
  EXPECT_TRUE(IsLineSubsequence(text, baselineText)) << text;
  if (call == "ExecQuery bios") {
    EXPECT_FALSE(facts.firmwareQueried);
    EXPECT_EQ(text.find(kFirmwareMarker), std::string::npos);
  }
  if (call == "ExecQuery disk") {
    EXPECT_FALSE(facts.disksQueried);
    EXPECT_EQ(text.find(kDiskMarker), std::string::npos);
  }
  if (call == "Get bios#0.Manufacturer") {
    ASSERT_EQ(facts.firmware.size(), 1U);
    EXPECT_EQ(facts.firmware[0].manufacturer.kind, InventoryValue::Kind::Absent);
    EXPECT_TRUE(facts.firmware[0].version == baselineFacts.firmware[0].version);
  }
}

class InventoryProtocolFaults : public ::testing::TestWithParam<bool> {};

TEST_P(InventoryProtocolFaults, EachCallFailingInTurn) {
  const bool withDiskSize = GetParam();
  InventoryFacts baselineFacts;
  std::vector<std::string> calls;
  {
    FakeInventorySource source(Inventory(0));
    baselineFacts = ReadInventoryFacts(source, withDiskSize);
    calls = source.calls();
  }
  std::string baselineText;
  ASSERT_TRUE(Compose(baselineFacts, withDiskSize, baselineText));
  ASSERT_NE(baselineText.find("@MAFabricant \xC3\xA9l\xC3\xA9gant\n"), std::string::npos) << baselineText;
  // The reading makes every kind of call.
  for (const char* kind : {"CreateLocator", "ConnectServer", "ExecQuery bios", "ExecQuery disk", "Next bios",
                           "Next disk", "Get bios#0.Name", "Get disk#1.SerialNumber", "ToWideText", "WideToNarrow"}) {
    EXPECT_TRUE(Contains(calls, kind)) << kind;
  }
  // Disk sizes are not even read on a virtual machine.
  EXPECT_EQ(Contains(calls, "Get disk#0.Size"), withDiskSize);

  for (std::size_t n = 1; n <= calls.size(); ++n) {
    const std::string& call = calls[n - 1];
    SCOPED_TRACE("call " + std::to_string(n) + " fails: " + call);
    const long liveBefore = LiveBlocks();
    {
      FakeInventorySource source(Inventory(static_cast<long>(n)));
      const InventoryFacts facts = ReadInventoryFacts(source, withDiskSize);
      EXPECT_EQ(source.log().NotReleasedExactlyOnce().size(), 0U) << "an object was not released exactly once";
      EXPECT_EQ(source.getsIntoUnclearedHolder(), 0);
      ExpectInventoryCallFailure(call, facts, baselineFacts, baselineText, withDiskSize);
      if (call == "CreateLocator" || call == "ConnectServer" || call == "ToWideText" || call == "WideToNarrow") {
        EXPECT_EQ(source.calls().size(), n) << "the reading ends there";
      }
    }
    EXPECT_EQ(LiveBlocks(), liveBefore) << "blocks left allocated";
  }
}

TEST_P(InventoryProtocolFaults, EachAllocationFailingInTurn) {
  const bool withDiskSize = GetParam();
  InventoryRun baseline;
  ReadInventory(withDiskSize, 0, baseline);
  ASSERT_FALSE(baseline.threwOutOfMemory);
  ASSERT_GT(baseline.window.allocations, 2);

  int refusedRuns = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    InventoryRun run;
    ReadInventory(withDiskSize, n, run);
    EXPECT_EQ(run.leakedBlocks, 0) << "blocks left allocated";
    EXPECT_EQ(run.notReleasedOnce, 0U) << "an object was not released exactly once";
    EXPECT_EQ(run.getsIntoUnclearedHolder, 0);
    if (!run.window.failed) {
      EXPECT_FALSE(run.threwOutOfMemory);
      break;
    }
    ++refusedRuns;
    // The protocol makes no nothrow allocation of its own: every shortage
    // leaves it as std::bad_alloc, past every release.
    EXPECT_FALSE(IsNothrow(run.window.failedKind));
    EXPECT_TRUE(run.threwOutOfMemory);
    ASSERT_LT(n, 100000) << "the reading never stops allocating";
  }
  EXPECT_EQ(refusedRuns, baseline.window.allocations);
}

INSTANTIATE_TEST_SUITE_P(DiskSize, InventoryProtocolFaults, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("PhysicalMachine") : std::string("VirtualMachine");
                         });

// --- The host calls --------------------------------------------------------

FakeHostData Host(long failCall) {
  FakeHostData data;
  data.computerName = "BUILD-HOST-07";
  data.domain = "BUILD-HOST-07";
  data.firstLookup = {false, kErrorInsufficientBuffer, 24, 14};
  data.secondLookup = {true, 0, 24, 13};
  data.failCall = failCall;
  return data;
}

struct HostRun {
  bool threwOutOfMemory = false;
  HostFacts facts;
  int textLeaks = 0;
  int badFrees = 0;
  WindowReport window;
  long leakedBlocks = 0;
};

void ReadHost(long failCall, long failAllocation, HostRun& run) {
  const long liveBefore = LiveBlocks();
  {
    FakeHostSource source(Host(failCall));
    tracking::BeginWindow(failAllocation);
    try {
      run.facts = ReadHostFacts(source);
    } catch (const std::bad_alloc&) {
      run.threwOutOfMemory = true;
    }
    run.window = tracking::EndWindow();
    run.textLeaks = source.textLeaks();
    run.badFrees = source.badFrees();
  }
  run.facts.machineSid.reset();
  run.leakedBlocks = LiveBlocks() - liveBefore;
}

// Each host call failing in turn: the fact it gives is absent (the name
// field zero), and every other fact is the same; the SID is looked up by
// the name, so a failed name may change it too.
TEST(HostProtocolFaults, EachCallFailingInTurn) {
  HostFacts baseline;
  std::vector<std::string> calls;
  {
    FakeHostSource source(Host(0));
    baseline = ReadHostFacts(source);
    calls = source.calls();
  }
  ASSERT_TRUE(baseline.physicalMemoryBytes.has_value());
  ASSERT_TRUE(baseline.machineSid.has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"TotalPhysicalMemory", "ComputerName", "LookupAccountName size",
                                             "LookupAccountName", "ConvertSidToString"}));

  for (std::size_t n = 1; n <= calls.size(); ++n) {
    const std::string& call = calls[n - 1];
    SCOPED_TRACE("call " + std::to_string(n) + " fails: " + call);
    const long liveBefore = LiveBlocks();
    {
      FakeHostSource source(Host(static_cast<long>(n)));
      const HostFacts facts = ReadHostFacts(source);
      EXPECT_EQ(source.textLeaks(), 0) << "a SID text was not given back";
      EXPECT_EQ(source.badFrees(), 0) << "a SID text was given back twice, or one never made";
      EXPECT_EQ(source.textsFreed(), source.textsMade());

      HostFacts expected = baseline;
      if (call == "TotalPhysicalMemory") expected.physicalMemoryBytes.reset();
      if (call == "ComputerName") {
        expected.computerName = {};
        expected.machineSid = facts.machineSid;
      }
      if (call.substr(0, 17) == "LookupAccountName" || call == "ConvertSidToString") expected.machineSid.reset();
      EXPECT_TRUE(facts == expected);
    }
    EXPECT_EQ(LiveBlocks(), liveBefore) << "blocks left allocated";
  }
}

// Each allocation failing in turn: a lookup buffer that cannot be had is a
// failed lookup (no SID), any other shortage leaves as std::bad_alloc; the
// SID text goes back to the system exactly once either way.
TEST(HostProtocolFaults, EachAllocationFailingInTurn) {
  HostRun baseline;
  ReadHost(0, 0, baseline);
  ASSERT_FALSE(baseline.threwOutOfMemory);
  ASSERT_GE(baseline.window.allocations, 2);

  int refusedRuns = 0;
  bool someNothrowFailed = false;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    HostRun run;
    ReadHost(0, n, run);
    EXPECT_EQ(run.leakedBlocks, 0) << "blocks left allocated";
    EXPECT_EQ(run.textLeaks, 0);
    EXPECT_EQ(run.badFrees, 0);
    if (!run.window.failed) {
      EXPECT_FALSE(run.threwOutOfMemory);
      break;
    }
    ++refusedRuns;
    if (IsNothrow(run.window.failedKind)) {
      someNothrowFailed = true;
      EXPECT_FALSE(run.threwOutOfMemory) << "a lookup buffer's loss is a failed lookup";
    } else {
      EXPECT_TRUE(run.threwOutOfMemory);
    }
    ASSERT_LT(n, 1000) << "the reading never stops allocating";
  }
  EXPECT_EQ(refusedRuns, baseline.window.allocations);
  EXPECT_TRUE(someNothrowFailed);
}

// --- The adapter list ------------------------------------------------------

FakeAdapterData Adapters(long failCall) {
  using testing::Adapter;
  FakeAdapterData data = FakeAdapterData::Of({Adapter({0x3C, 0x4D, 0x5E, 0x00, 0x1A, 0x2B}),
                                              Adapter({0x10, 0x00, 0x00, 0x00, 0x00, 0x01}, 71),
                                              Adapter({0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}, 15)});
  data.failCall = failCall;
  return data;
}

// Either query failing gives the empty list, never a part of it.
TEST(AdapterProtocolFaults, EachCallFailingInTurn) {
  AdapterFacts baseline;
  std::vector<std::string> calls;
  {
    FakeAdapterSource source(Adapters(0));
    baseline = ReadAdapterFacts(source);
    calls = source.calls();
  }
  ASSERT_EQ(baseline.adapters.size(), 3U);
  ASSERT_EQ(calls, (std::vector<std::string>{"GetAdaptersInfo size", "GetAdaptersInfo list"}));
  for (long n = 1; n <= 2; ++n) {
    SCOPED_TRACE(calls[static_cast<std::size_t>(n - 1)]);
    const long liveBefore = LiveBlocks();
    {
      FakeAdapterSource source(Adapters(n));
      EXPECT_TRUE(ReadAdapterFacts(source).adapters.empty());
      EXPECT_EQ(source.calls().size(), 2U) << "the list query is made in every case, and never retried";
    }
    EXPECT_EQ(LiveBlocks(), liveBefore);
  }
}

// Any allocation failing (the list buffer, the copy of the list) is the
// empty list, never a part of it, and the buffer is given up.
TEST(AdapterProtocolFaults, EachAllocationFailingInTurn) {
  AdapterFacts baseline;
  {
    FakeAdapterSource source(Adapters(0));
    baseline = ReadAdapterFacts(source);
  }
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    bool threw = false;
    AdapterFacts facts;
    WindowReport window;
    const long liveBefore = LiveBlocks();
    {
      FakeAdapterSource source(Adapters(0));
      tracking::BeginWindow(n);
      try {
        facts = ReadAdapterFacts(source);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      window = tracking::EndWindow();
    }
    const bool same = SameAdapters(facts, baseline);
    const bool empty = facts.adapters.empty();
    facts = AdapterFacts{};
    EXPECT_EQ(LiveBlocks(), liveBefore) << "blocks left allocated";
    if (!window.failed) {
      EXPECT_FALSE(threw);
      EXPECT_TRUE(same);
      break;
    }
    EXPECT_FALSE(threw);
    EXPECT_TRUE(empty);
    ASSERT_LT(n, 1000) << "the reading never stops allocating";
  }
}

}  // namespace
}  // namespace machprint
