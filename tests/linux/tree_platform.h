#ifndef MACHPRINT_TESTS_LINUX_TREE_PLATFORM_H_
#define MACHPRINT_TESTS_LINUX_TREE_PLATFORM_H_

#include <cstdint>
#include <string>
#include <utility>

#include "collectors/linux/file_system.h"
#include "collectors/linux/linux_adapter_source.h"
#include "collectors/linux/linux_host_source.h"
#include "collectors/linux/linux_inventory_source.h"
#include "collectors/platform.h"
#include "testlib/fake_cpu.h"
#include "testlib/fault_markers.h"

namespace machprint::testing {

// The Linux sources over a directory tree, assembled as LinuxPlatform does
// for a root other than "/" (read through the tree's fault markers), with the virtual-machine indicator given rather
// than probed: the processor running the tests may be a virtual one, while
// the tree describes a physical machine (indicator 0), whose adapters and
// disk sizes take part in the identifier. CPUID leaves 0 and 1 are this
// processor's by default, as on LinuxPlatform, with the hypervisor leaves
// made to give the indicator.
class TreePlatform : public Platform {
 public:
  TreePlatform(const std::string& root, std::uint8_t indicator,
               CpuidLeaves leaves = {{0, machprint::Cpuid(0)}, {1, machprint::Cpuid(1)}})
      : cpu_(LeavesIndicating(indicator, std::move(leaves))), fs_(root), permanent_(fs_) {}
  TreePlatform(const TreePlatform&) = delete;
  TreePlatform& operator=(const TreePlatform&) = delete;

  const CpuidReader& Cpu() override { return cpu_; }
  InventoryFacts Inventory(bool /*withDiskSize*/) override { return ReadSysfsInventory(fs_); }
  HostFacts Host() override { return ReadLinuxHostFacts(fs_); }
  AdapterFacts Adapters() override { return AdapterFactsOf(ListPhysicalAdapters(fs_, permanent_)); }

  const FileSystem& Files() const noexcept { return fs_; }

 private:
  RecordedCpuid cpu_;
  FaultMarkedFileSystem fs_;
  FilePermanentAddress permanent_;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_LINUX_TREE_PLATFORM_H_
