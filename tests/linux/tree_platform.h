#ifndef MACHPRINT_TESTS_LINUX_TREE_PLATFORM_H_
#define MACHPRINT_TESTS_LINUX_TREE_PLATFORM_H_

#include <cstdint>
#include <string>

#include "collectors/linux/file_system.h"
#include "collectors/linux/linux_adapter_source.h"
#include "collectors/linux/linux_host_source.h"
#include "collectors/linux/linux_inventory_source.h"
#include "collectors/platform.h"

namespace machprint::testing {

// The Linux sources over a directory tree, assembled as LinuxPlatform does
// for a root other than "/", with the virtual-machine indicator given rather
// than probed: the processor running the tests may be a virtual one, while
// the tree describes a physical machine (indicator 0), whose adapters and
// disk sizes take part in the identifier.
class TreePlatform : public Platform {
 public:
  TreePlatform(const std::string& root, std::uint8_t indicator)
      : fs_(root), permanent_(fs_), inventory_(fs_), host_(fs_), adapters_(fs_, permanent_), indicator_(indicator) {}
  TreePlatform(const TreePlatform&) = delete;
  TreePlatform& operator=(const TreePlatform&) = delete;

  std::uint8_t VmProbe() override { return indicator_; }
  InventorySource& Inventory() override { return inventory_; }
  HostSource& Host() override { return host_; }
  AdapterSource& Adapters() override { return adapters_; }

 private:
  RootedFileSystem fs_;
  FilePermanentAddress permanent_;
  LinuxInventorySource inventory_;
  LinuxHostSource host_;
  LinuxAdapterSource adapters_;
  std::uint8_t indicator_;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_LINUX_TREE_PLATFORM_H_
