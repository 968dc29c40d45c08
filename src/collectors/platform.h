#ifndef MACHPRINT_COLLECTORS_PLATFORM_H_
#define MACHPRINT_COLLECTORS_PLATFORM_H_

#include "base/processor_id.h"
#include "collectors/adapter_facts.h"
#include "collectors/environment_facts.h"
#include "collectors/host_fact_values.h"
#include "collectors/inventory_facts.h"

namespace machprint {

// What one GetHwid call needs from the system it runs on: the processor's
// CPUID, which the virtual-machine probe and the host facts read, and the
// facts of the inventory, the host and the adapters. The Windows and Linux builds each supply one; tests
// supply fakes. A platform object belongs to one call.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual const CpuidReader& Cpu() = 0;
  // The inventory facts of the moment. Without `withDiskSize` (on a virtual
  // machine) a platform need not read the disk size, which the text leaves
  // out there; Windows does not, so that a failure there changes nothing.
  // Throws SourceFailure when the system cannot be read for the moment, and
  // std::bad_alloc or InventoryError when the step fails as a whole.
  virtual InventoryFacts Inventory(bool withDiskSize) = 0;
  // The host facts of the moment. Throws SourceFailure when the system
  // cannot be read for the moment; a fact the system does not have is absent.
  virtual HostFacts Host() = 0;
  // The adapter list of the moment. Throws SourceFailure when the system
  // cannot be read for the moment; a list the system does not have is empty.
  virtual AdapterFacts Adapters() = 0;
  // The environment's evidence and instance facts, for explain; GetHwid
  // never asks. A platform that reads none reports none.
  virtual EnvironmentFacts Environment() { return {}; }
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_PLATFORM_H_
