/*
 * Runs ComputeHardwareId over fake platforms made from plain facts and compares its outputs with a
 * record and a tag computed separately from the same facts. The parameterized suites start from
 * TypicalMachine, let the row's lambda edit that copy, and only then build the platform, since the
 * platform takes its facts at construction. A failed call must give false, a zero id and the pair
 * (1, indicator) in the clear; a successful one gives the tag as id and the pair masked with it.
 * The remaining tests cover repeated and concurrent calls, null buffers, the number of CPUID reads
 * and a throwing observer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/call_support.h"
#include "core/status_mask.h"
#include "digest/aes_context.h"
#include "machprint/machprint.h"
#include "testlib/capturing_observer.h"
#include "testlib/record_finder.h"
#include "testlib/tracking_allocator.h"

namespace machprint::testing_export {
namespace {

constexpr Id kZeroId{};

// The digest's context buffer: a plain array, whose loss throws
// std::bad_alloc out of OcbSetup.
std::size_t ContextBytes() {
  // Should the query leave this at 0, kNoContext would refuse nothing, the call would succeed and
  // the rows using it would fail on EXPECT_FALSE, so a bad size cannot pass unnoticed.
  std::int32_t size = 0;
  static_cast<void>(AesContextSize(&size));
  return static_cast<std::size_t>(size);
}

// An allocation of the call that the tracking allocator refuses: the
// digest's context (throwing) or its state (nothrow). A size of 0 refuses
// nothing.
struct Refusal {
  tracking::AllocKind kind = tracking::AllocKind::Scalar;
  std::size_t size = 0;
};
const Refusal kNoRefusal{};
const Refusal kNoContext{tracking::AllocKind::Array, ContextBytes()};
// A refused nothrow allocation yields a null pointer instead of an exception, so this covers a
// different failure path from kNoContext.
const Refusal kNoState{tracking::AllocKind::NothrowScalar, sizeof(OcbState)};

struct FailureRow {
  const char* name;
  std::uint8_t indicator;
  // Applied after the indicator and cpuidThrows are set from the row, so it could override either
  // of them.
  std::function<void(FakeFacts&)> facts;
  Refusal refuse;
  bool probeThrows = false;
};

class FailureRows : public ::testing::TestWithParam<FailureRow> {};

TEST_P(FailureRows, GiveFalseZeroIdAndTheUnmaskedPair) {
  const FailureRow& row = GetParam();
  FakeFacts facts = TypicalMachine();
  facts.indicator = row.indicator;
  facts.cpuidThrows = row.probeThrows;
  row.facts(facts);
  FactsPlatform platform(facts);

  // Armed only once the facts and the platform exist, so that their own allocations cannot be the
  // ones refused.
  const tracking::ScopedAllocationFailure refuse(row.refuse.kind, row.refuse.size);
  const CallResult result = Call(platform);
  // An exact count ties the failure to the intended allocation: 0 would mean the call failed for
  // some other reason, and 2 that it asked again after the refusal.
  EXPECT_EQ(refuse.refused(), row.refuse.size != 0 ? 1 : 0);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.id, kZeroId);
  // A probe that throws never delivered an indicator: the pair is (1, 0).
  EXPECT_EQ(result.status, (Pair{1, row.probeThrows ? std::uint8_t{0} : row.indicator}));
}

// For rows whose failure comes from a refused allocation or a throwing probe, with the machine
// itself left typical.
const auto kNoChange = [](FakeFacts&) {};

// MachineOf folds the locator and connect results into one connected flag, so the particular error
// code in a row does not reach the platform. ValueNotConvertible leaves a single firmware object
// whose first value fails, and no disks. Rows with a nonzero indicator show that the probe's
// answer outlives a later failure: LocatorFailsOnVm must report (1, 6).
INSTANTIATE_TEST_SUITE_P(
    Call, FailureRows,
    ::testing::Values(FailureRow{"LocatorFails", 0, [](FakeFacts& f) { f.locatorResult = kEFail; }, kNoRefusal},
                      FailureRow{"LocatorFailsOnVm", 6,
                                 [](FakeFacts& f) { f.locatorResult = static_cast<HResult>(0x800401F0U); }, kNoRefusal},
                      FailureRow{"ConnectFails", 0, [](FakeFacts& f) { f.connectResult = kEFail; }, kNoRefusal},
                      FailureRow{"ConnectFailsOnVm", 2, [](FakeFacts& f) { f.connectResult = kEOutOfMemory; },
                                 kNoRefusal},
                      FailureRow{"NoMemoryForTheDigestContext", 0, kNoChange, kNoContext},
                      FailureRow{"NoMemoryForTheDigestContextOnVm", 3, kNoChange, kNoContext},
                      FailureRow{"NoMemoryForTheDigestState", 0, kNoChange, kNoState},
                      FailureRow{"NoMemoryForTheDigestStateOnVm", 4, kNoChange, kNoState},
                      FailureRow{"ValueNotConvertible", 5, [](FakeFacts& f) { f.conversionThrows = true; }, kNoRefusal},
                      FailureRow{"ProbeThrows", 0, kNoChange, kNoRefusal, true}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

TEST(Call, SuccessMasksThePairAndTheServerUnmasksIt) {
  for (std::uint8_t indicator : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{0x0A}}) {
    SCOPED_TRACE(static_cast<int>(indicator));
    FakeFacts facts = TypicalMachine();
    facts.indicator = indicator;
    const CallResult result = Call(facts);
    ASSERT_TRUE(result.ok);
    EXPECT_NE(result.id, kZeroId);

    // Both bytes masked exactly as the formula says.
    Pair expected{1, indicator};
    // Masks in place, starting from the clear pair and using the id the call returned, so the id
    // has to be final before the pair can be masked.
    MaskStatusPair(expected.data(), result.id.data());
    EXPECT_EQ(result.status, expected);

    // 0xEE is none of the indicators tried, so an output that was never written cannot match.
    unsigned char unmasked = 0xEE;
    EXPECT_EQ(machprint_unmask_status(result.id.data(), result.status.data(), &unmasked), 1);
    EXPECT_EQ(unmasked, indicator);
  }
}

// Each call gets a platform of its own, so anything that varies from run to run, such as an
// address or leftover memory in the record, would show up as a differing id.
TEST(Call, IdenticalFactsGiveIdenticalResults) {
  const CallResult first = Call(TypicalMachine());
  const CallResult second = Call(TypicalMachine());
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(first.status, second.status);
}

// The identifier is nothing but the OCB tag, under the built-in key and the
// zero nonce, of the record laid out from the facts.
struct TagRow {
  const char* name;
  std::function<void(FakeFacts&)> facts;
  // A literal length guards against ExpectedRecord and the code under test sharing the same
  // mistake about where the text ends.
  std::size_t digestedLength;  // 0: not checked
};

class IdentifierIsTheTag : public ::testing::TestWithParam<TagRow> {};

TEST_P(IdentifierIsTheTag, OfTheRecordBuiltByHand) {
  FakeFacts facts = TypicalMachine();
  GetParam().facts(facts);
  FactsPlatform platform(facts);
  testing::CapturingObserver observer;

  const CallResult result = Call(platform, &observer);
  ASSERT_TRUE(result.ok);

  std::vector<std::uint8_t> record;
  // Resizes the vector to the full kRecordSize and zero-fills it, while the returned length covers
  // only the digested part. Comparing all the bytes below therefore also requires zeros behind the
  // text, which the tag alone would not reveal.
  const std::size_t length = ExpectedRecord(facts, record);
  if (GetParam().digestedLength != 0) {
    EXPECT_EQ(length, GetParam().digestedLength);
  }
  EXPECT_EQ(observer.length, length);
  EXPECT_EQ(observer.bytes, record);
  EXPECT_EQ(result.id, testing::OcbTag(record.data(), length));
}

INSTANTIATE_TEST_SUITE_P(Call, IdentifierIsTheTag,
                         ::testing::Values(TagRow{"TypicalMachine", [](FakeFacts&) {}, 0},
                                           TagRow{"VirtualMachine", [](FakeFacts& f) { f.indicator = 3; }, 0},
                                           TagRow{"FirmwareOnlyNoAdaptersNoSid",
                                                  [](FakeFacts& f) {
                                                    // Each removal leaves zeros or shortens the text: no
                                                    // "@DIS" sections, empty adapter slots from offset
                                                    // 48, a zero SID field at 320 and zero memory at
                                                    // offset 4.
                                                    f.disks.clear();
                                                    f.adapters.clear();
                                                    f.sidText.clear();
                                                    f.memoryKnown = false;
                                                  },
                                                  0},
                                           TagRow{"NoObjects",
                                                  [](FakeFacts& f) {
                                                    // With no objects the text is just "@BIO", four
                                                    // bytes behind the 384-byte fixed part, so 388 bytes
                                                    // are digested.
                                                    f.firmware.clear();
                                                    f.disks.clear();
                                                  },
                                                  384 + 4},
                                           TagRow{
                                               "TextCutAtTheField",
                                               [](FakeFacts& f) {
                                                 // One value of 10000 characters overruns the text
                                                 // field. What does not fit is dropped, and the
                                                 // digest then covers the entire record.
                                                 f.firmware[0].push_back({u"BuildNumber", std::u16string(10000, u'x')});
                                               },
                                               kRecordSize},
                                           TagRow{"ManyAdaptersUnsorted",
                                                  [](FakeFacts& f) {
                                                    f.adapters.clear();
                                                    for (int i = 0; i < 12; ++i) {
                                                      // 7 * i % 12 visits 0, 7, 2, 9, 4, 11 and so on,
                                                      // each value once, while the last byte falls from
                                                      // 0xF0 to 0xE5. Read as a little-endian number the
                                                      // last address byte weighs most, so the sorted order
                                                      // is the list reversed, starting with i = 11. A
                                                      // bytewise comparison from the front would instead
                                                      // put i = 0 first, so the row tells the two orders
                                                      // apart.
                                                      f.adapters.push_back(Ethernet(
                                                          0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(7 * i % 12),
                                                          static_cast<std::uint8_t>(0xF0 - i)));
                                                    }
                                                  },
                                                  0}),
                         [](const ::testing::TestParamInfo<TagRow>& info) { return std::string(info.param.name); });

// With a virtual machine indicated, the machine-specific numbers are left out
// of the record, and only they.
struct VmRow {
  const char* name;
  std::function<void(FakeFacts&)> change;
  // False for facts that enter the record only when the indicator is 0.
  bool idChanges;
};

class VirtualMachineIdentifier : public ::testing::TestWithParam<VmRow> {};

TEST_P(VirtualMachineIdentifier, DependsOnlyOnTheKeptFacts) {
  FakeFacts base = TypicalMachine();
  base.indicator = 4;
  FakeFacts changed = base;
  GetParam().change(changed);

  const CallResult before = Call(base);
  const CallResult after = Call(changed);
  ASSERT_TRUE(before.ok);
  ASSERT_TRUE(after.ok);
  if (GetParam().idChanges) {
    EXPECT_NE(before.id, after.id);
  } else {
    EXPECT_EQ(before.id, after.id);
  }
  // Equal ids alone would also come from a call that ignored its facts, so the result is checked
  // against the independent computation too.
  EXPECT_EQ(after.id, ExpectedId(changed));
}

// Rows expecting no change touch the numbers and adapters that ExpectedRecord fills in only for
// indicator 0, or the "@SI" line that ExpectedText drops otherwise. The edits go by position:
// disks[0][2] is Size and firmware[0][3] is Version, so reordering the properties in
// TypicalMachine changes what these rows test.
INSTANTIATE_TEST_SUITE_P(
    Call, VirtualMachineIdentifier,
    ::testing::Values(
        VmRow{"Memory", [](FakeFacts& f) { f.memoryBytes = 4ULL << 30; }, false},
        VmRow{"MemoryUnknown", [](FakeFacts& f) { f.memoryKnown = false; }, false},
        VmRow{"Processors", [](FakeFacts& f) { f.processors = 2; }, false},
        VmRow{"CpuidLeaf0",
              [](FakeFacts& f) {
                f.cpuid[0] = {0x0D, 0x68747541, 0x444D4163, 0x69746E65};
              },
              false},
        VmRow{"CpuidLeaf1", [](FakeFacts& f) { f.cpuid[1].eax = 0x00A20F12; }, false},
        VmRow{"Adapters", [](FakeFacts& f) { f.adapters = {Ethernet(0x02, 0x42, 0xAC, 0x11, 0x00, 0x02)}; }, false},
        VmRow{"NoAdapters", [](FakeFacts& f) { f.adapters.clear(); }, false},
        VmRow{"DiskSize", [](FakeFacts& f) { f.disks[0][2].second = u"256060514304"; }, false},
        VmRow{"ComputerName", [](FakeFacts& f) { f.computerName = "BUILD-HOST-08"; }, true},
        VmRow{"MachineSid", [](FakeFacts& f) { f.sidText = "S-1-5-21-1-2-3"; }, true},
        VmRow{"FirmwareDescription", [](FakeFacts& f) { f.firmware[0][3].second = u"EXMPL - 1072010"; }, true},
        VmRow{"DiskModel", [](FakeFacts& f) { f.disks[0][0].second = u"Example SSD 2TB"; }, true},
        VmRow{"DiskSerial", [](FakeFacts& f) { f.disks[0][1].second = u"DSK-7782"; }, true},
        VmRow{"Indicator", [](FakeFacts& f) { f.indicator = 5; }, true}),
    [](const ::testing::TestParamInfo<VmRow>& info) { return std::string(info.param.name); });

TEST(Call, IndicatorEntersTheIdentifierOnBareMetalToo) {
  FakeFacts metal = TypicalMachine();
  FakeFacts vm = TypicalMachine();
  vm.indicator = 1;
  const CallResult a = Call(metal);
  const CallResult b = Call(vm);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.id, b.id);
  // On bare metal the machine numbers count.
  FakeFacts moreMemory = metal;
  // The record holds memory in whole MiB, so this is the smallest step sure to show: 16384 becomes
  // 16385.
  moreMemory.memoryBytes += 1ULL << 20;
  EXPECT_NE(Call(moreMemory).id, a.id);
}

// Calls on several threads at once share nothing: each gets the identifier
// of its own platform.
TEST(Call, ConcurrentCallsOnSeveralThreadsAreIndependent) {
  constexpr int kThreads = 4;
  std::vector<FakeFacts> facts(kThreads, TypicalMachine());
  // Names end in 07A to 07D, giving each thread a different expected id, so a result leaking from
  // one call into another is visible. At 14 characters they still fit the 16 bytes before the SID
  // field.
  for (int i = 0; i < kThreads; ++i) facts[i].computerName += static_cast<char>('A' + i);
  std::vector<CallResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Threads only read the
    // facts and write just their own element of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const CallResult result = Call(facts[i]);
        if (round == 0 || result.id != results[i].id) results[i] = result;
      }
    });
  }
  // The results may be read only after every writer has finished.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i].ok);
    EXPECT_EQ(results[i].id, ExpectedId(facts[i])) << i;
  }
}

// Null buffers: false, no crash, and the other buffer gets its failure value.
TEST(Call, NullBuffersGiveFalseAndTheOtherBufferItsFailureValue) {
  FakeFacts facts = TypicalMachine();
  // Nonzero, so that a delivered indicator differs from the 0 left when no probe answers.
  facts.indicator = 9;
  {
    FactsPlatform platform(facts);
    Id id;
    id.fill(0xCC);
    testing::RecordFinder finder;
    EXPECT_FALSE(ComputeHardwareId(platform, nullptr, id.data(), &finder));
    EXPECT_EQ(id, kZeroId);
    EXPECT_EQ(finder.address, 0U) << "nothing is collected without a status buffer";
  }
  {
    FactsPlatform platform(facts);
    Pair status{0xCC, 0xCC};
    testing::RecordFinder finder;
    EXPECT_FALSE(ComputeHardwareId(platform, status.data(), nullptr, &finder));
    // A missing id buffer does not stop the probe: the caller still learns the indicator, 9,
    // though no record is made.
    EXPECT_EQ(status, (Pair{1, 9}));
    EXPECT_EQ(finder.address, 0U) << "nothing is collected without an id buffer";
  }
  {
    FactsPlatform platform(facts);
    EXPECT_FALSE(ComputeHardwareId(platform, nullptr, nullptr));
    EXPECT_EQ(platform.CpuidReads(), 0) << "no probe without a status buffer";
  }
}

// The probe and the host facts share one reading of each CPUID leaf: under a
// hypervisor every read traps.
TEST(Call, ReadsEachCpuidLeafOncePerCall) {
  for (std::uint8_t indicator : {std::uint8_t{0}, std::uint8_t{4}}) {
    SCOPED_TRACE(static_cast<int>(indicator));
    FakeFacts facts = TypicalMachine();
    facts.indicator = indicator;
    FactsPlatform platform(facts);
    ASSERT_TRUE(Call(platform).ok);
    for (std::uint32_t leaf : {0x00000000U, 0x00000001U, 0x40000000U}) {
      // On bare metal leaves 0 and 1 are read once and 0x40000000 not at all; with indicator 4 all
      // three are read once.
      EXPECT_EQ(platform.CpuidReads(leaf), indicator == 0 && leaf == 0x40000000U ? 0 : 1) << leaf;
    }
    // A fresh platform is used here, so this call does not disturb the counts above; it confirms
    // that the shared readings still produce the right record.
    EXPECT_EQ(ExpectedId(facts), Call(facts).id);
  }
}

// An observer that throws ends the call as a failure like any other error.
TEST(Call, ObserverThatThrowsMakesTheCallFail) {
  class Throwing final : public RecordObserver {
   public:
    // By this point the probe has answered and the record is complete, so the failure keeps
    // indicator 2 but must discard the id.
    void OnRecord(const MachineRecord&, std::size_t) override { throw std::runtime_error("observer"); }
  } observer;
  FakeFacts facts = TypicalMachine();
  facts.indicator = 2;
  FactsPlatform platform(facts);
  const CallResult result = Call(platform, &observer);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.id, kZeroId);
  EXPECT_EQ(result.status, (Pair{1, 2}));
}

}  // namespace
}  // namespace machprint::testing_export
