#ifndef MACHPRINT_COLLECTORS_ENVIRONMENT_FACTS_H_
#define MACHPRINT_COLLECTORS_ENVIRONMENT_FACTS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace machprint {

// What /etc/machine-id holds, as a kind: a container image or a template
// often carries it missing, empty or "uninitialized" until first boot.
enum class MachineIdState : std::uint8_t {
  NotRead = 0,  // the system has no such file (Windows)
  Missing,
  Empty,
  Uninitialized,
  Value,
};

// The evidence of the environment the machine runs in: a host, a virtual
// machine or a container, and what tells one running instance of a cloned
// image from another. Explain reads these; they are never part of the
// record, so no identifier depends on them. Each evidence item stands on its
// own: one alone can mislead (a restored VM snapshot may carry /.dockerenv).
struct EnvironmentFacts {
  bool dockerEnvFile = false;                // /.dockerenv exists
  bool containerEnvFile = false;             // /run/.containerenv exists
  bool initCgroupNamesContainer = false;     // the cgroup path of PID 1 names a container
  bool processCgroupNamesContainer = false;  // the cgroup path of this process does
  bool pidNamespaceNotInitial = false;       // this process's PID namespace is not the initial one
  std::string unionRootType;                 // "overlay", "aufs", ...: the root is a union file system
  bool vmGenerationDevice = false;           // a VM generation ID device is present
  MachineIdState machineId = MachineIdState::NotRead;
  bool machineIdBindMounted = false;  // /etc/machine-id is a mount of its own (from the host)
  bool hostNameTooLong = false;       // the host name did not fit the computer name field

  // Instance facts: they tell clones apart. Read by the library, shown only
  // as keyed digests.
  std::string containerId;                                     // from the cgroup path or mountinfo; empty: none
  std::optional<std::array<std::uint8_t, 16>> vmGenerationId;  // the VM generation counter's value
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_ENVIRONMENT_FACTS_H_
