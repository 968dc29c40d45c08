/*
 * Turns environment facts into a verdict with its evidence, digests the instance IDs and lists the
 * components an identifier rests on. ReportEnvironment sorts the facts into three groups of named
 * items, and the strongest group with an item that holds gives the verdict. InstanceComponents
 * passes an ID's bytes to ComponentDigest, so its result carries a digest and not the ID. The
 * functions share no state and need no order of calls.
 */
#include "explain/environment.h"

namespace machprint {
namespace {

struct Item {
  bool holds;
  std::string name;
};

}  // namespace

EnvironmentReport ReportEnvironment(const EnvironmentFacts& facts, bool vmIndicated) {
  // With an empty unionRootType the item's name would be just " root", but its condition is then
  // false, so that name is never reported.
  const std::vector<Item> container = {
      {facts.initCgroupNamesContainer, "container cgroup of PID 1"},
      {facts.processCgroupNamesContainer, "container cgroup of the process"},
      {facts.pidNamespaceNotInitial, "pid namespace"},
      {!facts.unionRootType.empty(), facts.unionRootType + " root"},
      // An ID is read only where a container engine puts it (a cgroup path
      // that names a container, the files an engine mounts into one), so
      // whoever shows one runs in a container, whatever else is shared with
      // the host (docker run --pid=host on a btrfs or zfs storage driver).
      {!facts.containerId.empty(), "container ID"},
  };
  const std::vector<Item> virtualMachine = {
      {vmIndicated, "virtual-machine indicator"},
      {facts.vmGenerationDevice, "VM generation ID device"},
  };
  // Reported under alsoSeen whatever the verdict is. At most one of the three machine-id items
  // holds, since they test a single state; NotRead and Value match none of them.
  const std::vector<Item> undeciding = {
      {facts.dockerEnvFile, "dockerenv file"},
      {facts.containerEnvFile, "containerenv file"},
      {facts.machineIdBindMounted, "machine-id bind-mounted"},
      {facts.machineId == MachineIdState::Missing, "machine-id missing"},
      {facts.machineId == MachineIdState::Empty, "machine-id empty"},
      {facts.machineId == MachineIdState::Uninitialized, "machine-id uninitialized"},
  };
  const auto any = [](const std::vector<Item>& items) {
    for (const Item& item : items) {
      if (item.holds) return true;
    }
    return false;
  };
  const auto add = [](const std::vector<Item>& items, std::vector<std::string>& to) {
    for (const Item& item : items) {
      if (item.holds) to.push_back(item.name);
    }
  };

  EnvironmentReport report;
  report.machineId = MachineIdStateName(facts.machineId);
  // Containers are tested first, so a container running inside a virtual machine is reported as a
  // container, and the virtual machine's items go to alsoSeen.
  if (any(container)) {
    report.verdict = "container";
    add(container, report.evidence);
    add(virtualMachine, report.alsoSeen);
  } else if (any(virtualMachine)) {
    report.verdict = "virtual machine";
    add(virtualMachine, report.evidence);
  } else {
    // Evidence stays empty here: "host" follows from no deciding item holding.
    report.verdict = "host";
  }
  add(undeciding, report.alsoSeen);
  return report;
}

const char* MachineIdStateName(MachineIdState state) noexcept {
  switch (state) {
    case MachineIdState::NotRead: return "not read";
    case MachineIdState::Missing: return "missing";
    case MachineIdState::Empty: return "empty";
    case MachineIdState::Uninitialized: return "uninitialized";
    case MachineIdState::Value: return "value";
  }
  return "not read";
}

std::vector<Component> InstanceComponents(const EnvironmentFacts& facts, const std::vector<ComponentKind>& listed) {
  std::vector<Component> components;
  for (ComponentKind kind : listed) {
    // The entry is added before any fact is checked, so the result has one entry per listed kind,
    // in the same order, and a kind without a fact stays in it with present false.
    Component& component = components.emplace_back();
    component.kind = kind;
    if (kind == ComponentKind::ContainerId && !facts.containerId.empty()) {
      component.present = true;
      component.digest = ComponentDigest(kind, reinterpret_cast<const std::uint8_t*>(facts.containerId.data()),
                                         facts.containerId.size());
    } else if (kind == ComponentKind::VmGenerationId && facts.vmGenerationId) {
      component.present = true;
      component.digest = ComponentDigest(kind, facts.vmGenerationId->data(), facts.vmGenerationId->size());
    }
  }
  return components;
}

std::vector<std::string> IdentifierRestsOn(const std::vector<Component>& components) {
  std::vector<std::string> names;
  for (const Component& component : components) {
    // InIdentifier accepts VmIndicator, so it has to be excluded by kind. Present firmware,
    // indicator and container ID components therefore yield only the firmware's name.
    if (!InIdentifier(component.kind) || !component.present || component.kind == ComponentKind::VmIndicator) continue;
    names.push_back(component.Name());
  }
  return names;
}

}  // namespace machprint
