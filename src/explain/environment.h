#ifndef MACHPRINT_EXPLAIN_ENVIRONMENT_H_
#define MACHPRINT_EXPLAIN_ENVIRONMENT_H_

// What explain says of the environment a machine runs in: a host, a virtual
// machine or a container, with the evidence that says so; the instance
// components that tell running copies of one image apart; and which of the
// record's components the identifier rests on. Only names of evidence items,
// kinds and keyed digests leave here, never a fact itself.

#include <string>
#include <vector>

#include "collectors/environment_facts.h"
#include "explain/components.h"

namespace machprint {

struct EnvironmentReport {
  std::string verdict;                // "host", "virtual machine" or "container"
  std::vector<std::string> evidence;  // the items that gave the verdict
  std::vector<std::string> alsoSeen;  // items present that did not decide it
  std::string machineId;              // "missing", "empty", "uninitialized", "value" or "not read"
};

// The verdict: "container" when a cgroup path names a container, the pid
// namespace is not the initial one, the root is a union file system or a
// container ID was found;
// otherwise "virtual machine" when the record's virtual-machine indicator
// (`vmIndicated`) or a VM generation ID device says so; otherwise "host".
// The marker files (/.dockerenv, /run/.containerenv) and the state of
// machine-id never decide it alone: a restored VM snapshot can carry them.
EnvironmentReport ReportEnvironment(const EnvironmentFacts& facts, bool vmIndicated);

// "missing", "empty", "uninitialized", "value", "not read".
const char* MachineIdStateName(MachineIdState state) noexcept;

// One component of each instance kind in `listed` (the kinds the platform
// can read), index 0, present with its keyed digest when the facts hold it.
std::vector<Component> InstanceComponents(const EnvironmentFacts& facts, const std::vector<ComponentKind>& listed);

// The names of the components the identifier rests on: in the identifier
// and present; the virtual-machine indicator itself is not counted. What a
// virtual machine's record clears is absent in the split already.
std::vector<std::string> IdentifierRestsOn(const std::vector<Component>& components);

}  // namespace machprint

#endif  // MACHPRINT_EXPLAIN_ENVIRONMENT_H_
