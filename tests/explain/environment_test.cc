/*
 * Checks the verdict on where a process runs, the components that tell instances apart, and the
 * warnings about an identifier that rests on little. Verdicts come from a table of facts given to
 * ReportEnvironment. For whole machines, Explain runs ComputeHardwareId on a fake platform, a
 * Capture keeps the record and composition, and ExplainRecord turns them into components, to which
 * the instance components are added. IdentifierRestsOn and RestsOnWarnings then work from that
 * list. The identifier has to be computed first, since the capture is filled during that call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collectors/vm_probe.h"
#include "core/hardware_id.h"
#include "explain/environment.h"
#include "explain/warnings.h"
#include "testlib/fake_cpu.h"
#include "testlib/fake_platform.h"

namespace machprint {
namespace {

using Names = std::vector<std::string>;

// One row of the verdict table. Items that support the verdict are expected in evidence, and items
// that were seen without deciding it in alsoSeen; both lists are compared in order.
struct VerdictCase {
  const char* what;
  void (*set)(EnvironmentFacts&);  // on facts with a machine-id value
  bool vmIndicated;
  const char* verdict;
  Names evidence;
  Names alsoSeen;
};

// Lets GoogleTest print a case by its label instead of its raw bytes. It stands in the same
// namespace as the type so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const VerdictCase& c) { return out << c.what; }

// The markers and the state of machine-id never decide; the container items
// (a container ID found among them) decide over the virtual-machine items,
// which decide over nothing.
const VerdictCase kVerdictCases[] = {
    {"nothing", [](EnvironmentFacts&) {}, false, "host", {}, {}},
    {"dockerenv alone", [](EnvironmentFacts& f) { f.dockerEnvFile = true; }, false, "host", {}, {"dockerenv file"}},
    {"containerenv alone",
     [](EnvironmentFacts& f) { f.containerEnvFile = true; },
     false,
     "host",
     {},
     {"containerenv file"}},
    {"machine-id bind-mounted",
     [](EnvironmentFacts& f) {
       // Two separate remarks come from one file: how it is mounted and what state it is in.
       // Neither moves the verdict away from "host".
       f.machineId = MachineIdState::Uninitialized;
       f.machineIdBindMounted = true;
     },
     false,
     "host",
     {},
     {"machine-id bind-mounted", "machine-id uninitialized"}},
    {"machine-id missing",
     [](EnvironmentFacts& f) { f.machineId = MachineIdState::Missing; },
     false,
     "host",
     {},
     {"machine-id missing"}},
    {"machine-id empty",
     [](EnvironmentFacts& f) { f.machineId = MachineIdState::Empty; },
     false,
     "host",
     {},
     {"machine-id empty"}},
    {"cgroup of PID 1",
     [](EnvironmentFacts& f) { f.initCgroupNamesContainer = true; },
     false,
     "container",
     {"container cgroup of PID 1"},
     {}},
    {"cgroup of the process",
     [](EnvironmentFacts& f) { f.processCgroupNamesContainer = true; },
     false,
     "container",
     {"container cgroup of the process"},
     {}},
    {"pid namespace",
     [](EnvironmentFacts& f) { f.pidNamespaceNotInitial = true; },
     false,
     "container",
     {"pid namespace"},
     {}},
    {"overlay root",
     [](EnvironmentFacts& f) { f.unionRootType = "overlay"; },
     false,
     "container",
     {"overlay root"},
     {}},
    {"aufs root", [](EnvironmentFacts& f) { f.unionRootType = "aufs"; }, false, "container", {"aufs root"}, {}},
    {"container ID", [](EnvironmentFacts& f) { f.containerId = "web1"; }, false, "container", {"container ID"}, {}},
    // docker run --pid=host with a bound root, in a virtual machine: the ID
    // in the engine's mounts is the only container evidence, and decides.
    {"container ID in a virtual machine",
     [](EnvironmentFacts& f) {
       // The indicator alone would give "virtual machine". With a container ID present it drops to
       // alsoSeen, ahead of the marker file.
       f.dockerEnvFile = true;
       f.containerId = std::string(64, 'a');
     },
     true,
     "container",
     {"container ID"},
     {"virtual-machine indicator", "dockerenv file"}},
    {"indicator", [](EnvironmentFacts&) {}, true, "virtual machine", {"virtual-machine indicator"}, {}},
    {"generation device",
     [](EnvironmentFacts& f) { f.vmGenerationDevice = true; },
     false,
     "virtual machine",
     {"VM generation ID device"},
     {}},
    // A restored VM snapshot that carries a container image's marker.
    {"restored snapshot with dockerenv",
     [](EnvironmentFacts& f) {
       // Both virtual-machine items count as evidence, while the marker file is only mentioned:
       // without a container item the verdict stays "virtual machine".
       f.dockerEnvFile = true;
       f.vmGenerationDevice = true;
     },
     true,
     "virtual machine",
     {"virtual-machine indicator", "VM generation ID device"},
     {"dockerenv file"}},
    {"container in a virtual machine",
     [](EnvironmentFacts& f) {
       // Three container items decide together and are listed in a fixed order, not in the order
       // they are set here. What remains, the indicator included, moves to alsoSeen.
       f.dockerEnvFile = true;
       f.processCgroupNamesContainer = true;
       f.pidNamespaceNotInitial = true;
       f.unionRootType = "overlay";
       f.machineId = MachineIdState::Missing;
     },
     true,
     "container",
     {"container cgroup of the process", "pid namespace", "overlay root"},
     {"virtual-machine indicator", "dockerenv file", "machine-id missing"}},
};

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, EvidenceGivesTheVerdict) {
  const VerdictCase& c = GetParam();
  EnvironmentFacts facts;
  // Set before the case is applied, because some cases replace it. With a value in place the
  // "nothing" case expects an empty alsoSeen, so any machine-id remark in another row comes from
  // that row.
  facts.machineId = MachineIdState::Value;
  c.set(facts);
  const EnvironmentReport report = ReportEnvironment(facts, c.vmIndicated);
  EXPECT_EQ(report.verdict, c.verdict);
  EXPECT_EQ(report.evidence, c.evidence);
  EXPECT_EQ(report.alsoSeen, c.alsoSeen);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerdictTest, ::testing::ValuesIn(kVerdictCases));

// Facts with the given instance values.
EnvironmentFacts WithContainerId(std::string id) {
  EnvironmentFacts facts;
  facts.containerId = std::move(id);
  return facts;
}
// Sets the device flag as well as the value, so these facts describe a device that was found and
// whose ID was read.
EnvironmentFacts WithGenerationId(std::array<std::uint8_t, 16> id) {
  EnvironmentFacts facts;
  facts.vmGenerationDevice = true;
  facts.vmGenerationId = id;
  return facts;
}

// Each state has its own word in the report, even those that give no remark in the verdict table.
// The facts are otherwise left at their defaults.
TEST(EnvironmentReportTest, MachineIdStateIsNamed) {
  const std::pair<MachineIdState, const char*> cases[] = {{MachineIdState::NotRead, "not read"},
                                                          {MachineIdState::Missing, "missing"},
                                                          {MachineIdState::Empty, "empty"},
                                                          {MachineIdState::Uninitialized, "uninitialized"},
                                                          {MachineIdState::Value, "value"}};
  for (const auto& [state, name] : cases) {
    EnvironmentFacts facts;
    facts.machineId = state;
    EXPECT_EQ(ReportEnvironment(facts, false).machineId, name);
  }
}

// A platform whose environment the test sets; everything else is the cloud
// machine's.
testing::FakePlatform EnvironmentPlatform(testing::PlatformFacts machine, EnvironmentFacts facts) {
  // Replaces the environment as a whole, so anything the machine already held there is lost. Both
  // parameters are taken by value, and each platform owns its own copy.
  machine.environment = std::move(facts);
  return testing::FakePlatform(std::move(machine));
}

// A cloud virtual machine as the sources see it: no firmware or disk
// inventory, the hypervisor's CPUID, one adapter, a host name and an ID.
testing::PlatformFacts CloudVm(std::uint8_t indicator) {
  testing::PlatformFacts machine;
  // The inventory is marked as connected and queried but holds no objects, so no firmware or disk
  // component can support the identifier.
  machine.inventory.connected = true;
  machine.inventory.firmwareQueried = true;
  machine.inventory.disksQueried = true;
  machine.host.processorCount = 4;
  // 8 GiB, which is 8192 MiB.
  machine.host.physicalMemoryBytes = 8589934592ULL;
  machine.host.computerName = testing::ComputerNameField("WEB-7");
  machine.host.machineSid = "S-1-5-21-1-2-3";
  // The indicator reaches the record only through the CPUID leaves. Passing kVmNone therefore
  // gives a physical machine with the same other facts, which the tests below use for contrast.
  machine.cpuid = testing::LeavesIndicating(
      indicator, {{0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69}}, {1, {0x906EA, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF}}});
  machine.adapters.adapters.push_back(testing::Adapter({0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}));
  return machine;
}

// Copies what the computation reports, so that the record, its length and the composition can be
// explained after ComputeHardwareId has returned.
class Capture final : public RecordObserver {
 public:
  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override {
    record_ = record;
    length_ = digestedLength;
  }
  void OnInventoryComposition(const InventoryComposition& composition) override { composition_ = composition; }

  MachineRecord record_{};
  std::size_t length_ = 0;
  InventoryComposition composition_;
};

// One explain of the platform: the identifier, the components of the record
// and the instance components the platform lists.
struct Explained {
  std::array<std::uint8_t, 16> id{};
  bool vmIndicated = false;
  std::vector<Component> components;
};

// Runs the real computation and then explains exactly the record it used, so the identifier and
// the components describe the same input.
Explained Explain(Platform& platform, const std::vector<ComponentKind>& instanceKinds) {
  Explained out;
  std::uint8_t status[2];
  Capture capture;
  EXPECT_TRUE(ComputeHardwareId(platform, status, out.id.data(), &capture));
  // Any nonzero indicator byte counts as a virtual machine; which one it was is not kept.
  out.vmIndicated = capture.record_.bytes[kIndicatorCopyOffset] != 0;
  out.components = ExplainRecord(capture.record_, capture.length_, capture.composition_, kLinuxSourceTraits).components;
  // Instance components go after those of the record. They are not part of the record, so the list
  // now holds entries that the identifier does not cover.
  for (Component& component : InstanceComponents(platform.Environment(), instanceKinds)) {
    out.components.push_back(std::move(component));
  }
  return out;
}

// Returns the first component of the kind, as a reference into the list, which must stay alive as
// long as the reference is used.
const Component& Find(const std::vector<Component>& components, ComponentKind kind) {
  const auto it = std::find_if(components.begin(), components.end(),
                               [kind](const Component& component) { return component.kind == kind; });
  EXPECT_NE(it, components.end());
  return *it;
}

// Two VMs restored from one snapshot: the same identifier, told apart by the
// generation ID's digest alone.
TEST(InstanceComponentTest, GenerationIdsTellRestoredCopiesApart) {
  std::array<std::uint8_t, 16> first{}, second{};
  first.fill(0x11);
  second.fill(0x11);
  // The two IDs differ in their last byte only, 0x11 against 0x12, so the digest has to cover all
  // 16 bytes to tell them apart.
  second[15] = 0x12;
  testing::FakePlatform a = EnvironmentPlatform(CloudVm(kVmHyperV), WithGenerationId(first));
  testing::FakePlatform b = EnvironmentPlatform(CloudVm(kVmHyperV), WithGenerationId(second));
  testing::FakePlatform again = EnvironmentPlatform(CloudVm(kVmHyperV), WithGenerationId(first));
  const Explained one = Explain(a, {ComponentKind::VmGenerationId});
  const Explained two = Explain(b, {ComponentKind::VmGenerationId});
  // Equal identifiers with different generation IDs show that the ID stays out of the identifier.
  EXPECT_EQ(one.id, two.id);
  const Component& x = Find(one.components, ComponentKind::VmGenerationId);
  const Component& y = Find(two.components, ComponentKind::VmGenerationId);
  ASSERT_TRUE(x.present && y.present);
  EXPECT_EQ(x.index, 0u);
  EXPECT_FALSE(InIdentifier(x.kind));
  EXPECT_NE(x.digest, y.digest);
  // A third platform with the first ID gives the same digest again, so the difference above comes
  // from the ID and not from the run.
  EXPECT_EQ(Find(Explain(again, {ComponentKind::VmGenerationId}).components, ComponentKind::VmGenerationId).digest,
            x.digest);
}

// The list follows the kinds asked for, in their order: a kind without a value still gets an
// entry, marked absent, and a kind not asked for gets none.
TEST(InstanceComponentTest, ListedKindsArePresentOrAbsent) {
  const EnvironmentFacts none;
  const std::vector<Component> absent =
      InstanceComponents(none, {ComponentKind::ContainerId, ComponentKind::VmGenerationId});
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_EQ(absent[0].kind, ComponentKind::ContainerId);
  EXPECT_EQ(absent[1].kind, ComponentKind::VmGenerationId);
  EXPECT_FALSE(absent[0].present);
  EXPECT_FALSE(absent[1].present);
  EXPECT_TRUE(InstanceComponents(none, {}).empty());

  // Two containers of one image; a digest is keyed by its kind's nonce, so
  // the same bytes as another kind digest differently.
  const std::string id(64, 'a');
  // 63 equal characters and a different last one, so a digest of a shortened ID would fail the
  // comparison below.
  std::string other = id;
  other.back() = 'b';
  const std::vector<Component> one = InstanceComponents(WithContainerId(id), {ComponentKind::ContainerId});
  const std::vector<Component> two = InstanceComponents(WithContainerId(other), {ComponentKind::ContainerId});
  ASSERT_TRUE(one[0].present && two[0].present);
  EXPECT_NE(one[0].digest, two[0].digest);
  EXPECT_NE(one[0].digest,
            ComponentDigest(ComponentKind::ComputerName, reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
}

// On a virtual machine with no inventory, what is left is the host name and
// the machine-id: the identifier is thin, and explain says so.
TEST(IdentifierRestsOnTest, VirtualMachineRestsOnNameAndIdAlone) {
  // The facts hold memory, processors and an adapter, yet none of them may appear below, because
  // the machine is indicated as virtual. The container ID is asked for but has no value.
  testing::FakePlatform vm = EnvironmentPlatform(CloudVm(kVmKvm), {});
  const Explained explained = Explain(vm, {ComponentKind::ContainerId});
  ASSERT_TRUE(explained.vmIndicated);
  const Names restsOn = IdentifierRestsOn(explained.components);
  EXPECT_EQ(restsOn, (Names{"computer name", "machine SID"}));
  // Two names are few enough for the thin warning. The flag adds the warning about the host name
  // after it and does not replace it.
  EXPECT_EQ(RestsOnWarnings(restsOn, false, kLinuxSourceTraits), Names{kThinIdentifierWarning});
  EXPECT_EQ(RestsOnWarnings(restsOn, true, kLinuxSourceTraits),
            (Names{kThinIdentifierWarning, kHostNameLeftOutWarning}));
  // Each platform in its own words.
  EXPECT_EQ(RestsOnWarnings(restsOn, false, kWindowsSourceTraits), Names{kThinIdentifierWarningWindows});
  // Ties the wording to the list above, so that the Windows text keeps naming the two components
  // that are left.
  EXPECT_NE(std::string(kThinIdentifierWarningWindows).find("computer name and machine SID"), std::string::npos);
  // Less still: a host name left out.
  EXPECT_EQ(RestsOnWarnings({"machine SID"}, false, kLinuxSourceTraits), Names{kThinIdentifierWarning});
  // An empty list is no special case: it gets the same single warning as a list of one.
  EXPECT_EQ(RestsOnWarnings({}, false, kLinuxSourceTraits), Names{kThinIdentifierWarning});
}

// Uses the same machine with only the indicator changed. The hardware now counts, six components
// remain and the thin warning is gone.
TEST(IdentifierRestsOnTest, PhysicalMachineRestsOnItsHardware) {
  testing::FakePlatform host = EnvironmentPlatform(CloudVm(kVmNone), {});
  const Explained explained = Explain(host, {ComponentKind::ContainerId});
  ASSERT_FALSE(explained.vmIndicated);
  const Names restsOn = IdentifierRestsOn(explained.components);
  EXPECT_EQ(restsOn, (Names{"memory", "processor count", "processor identification", "adapter 1", "computer name",
                            "machine SID"}));
  EXPECT_TRUE(RestsOnWarnings(restsOn, false, kLinuxSourceTraits).empty());
  // The host name warning depends on the flag alone and appears even when the identifier is well
  // supported.
  EXPECT_EQ(RestsOnWarnings(restsOn, true, kLinuxSourceTraits), Names{kHostNameLeftOutWarning});
}

// All four components are present, but only firmware belongs to the identifier; the indicator, the
// endorsement key and the container ID must be skipped.
TEST(IdentifierRestsOnTest, ComponentsOutsideTheIdentifierDoNotCount) {
  std::vector<Component> components;
  for (ComponentKind kind : {ComponentKind::Firmware, ComponentKind::VmIndicator, ComponentKind::TpmEndorsementKey,
                             ComponentKind::ContainerId}) {
    // The reference is used only within this round, since the next emplace_back may move the
    // elements.
    Component& component = components.emplace_back();
    component.kind = kind;
    component.present = true;
  }
  EXPECT_EQ(IdentifierRestsOn(components), Names{"firmware"});
  // Belonging to the identifier is not enough: a component must also be present to be counted.
  components[0].present = false;
  EXPECT_TRUE(IdentifierRestsOn(components).empty());
}

}  // namespace
}  // namespace machprint
