#ifndef MACHPRINT_COLLECTORS_LINUX_LINUX_PLATFORM_H_
#define MACHPRINT_COLLECTORS_LINUX_LINUX_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collectors/linux/arm64_processor.h"
#include "collectors/linux/file_system.h"
#include "collectors/linux/linux_adapter_source.h"
#include "collectors/linux/linux_host_source.h"
#include "collectors/linux/linux_inventory_source.h"
#include "collectors/platform.h"

namespace machprint {

// The facts of a Linux system whose files live under `root`: "/" for the
// machine this runs on, a fixture tree in tests and for the tool's --root.
// On the live root the permanent adapter addresses come from the ethtool
// request; elsewhere from perm_addr files of the tree, if any. On x86 CPUID
// is the processor's, whatever the root; on ARM64 the processor facts and the
// virtual-machine evidence come from the tree (Arm64ProcessorFacts), read at
// the first Cpu() so that a failure of the moment fails the call.
// Holds everything for one call; not copyable, not movable (the sources
// refer to the file system member).
//
// `decorate`, when given, wraps the file system under the root, and the
// sources read through what it returns: the seam where a test build puts
// its decorator (the fault markers of fixture trees). The library and the
// shipped tool give none.
class LinuxPlatform final : public Platform {
 public:
  using FileSystemDecorator = std::function<std::unique_ptr<FileSystem>(const RootedFileSystem&)>;

  explicit LinuxPlatform(std::string root = "/", const FileSystemDecorator& decorate = {});
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  const CpuidReader& Cpu() override;
  // The disk size is always read: it orders the disks, and a size that
  // cannot be read is only null.
  InventoryFacts Inventory(bool /*withDiskSize*/) override { return ReadSysfsInventory(files_); }
  HostFacts Host() override { return ReadLinuxHostFacts(files_); }
  AdapterFacts Adapters() override;
  // The container markers, the pid namespace, mountinfo, the VM generation
  // ID devices and /etc/machine-id below the root (ReadEnvironmentFacts).
  EnvironmentFacts Environment() override;

  // What the sources read through (Refused() for explain's warning).
  const FileSystem& Files() const noexcept { return files_; }

 private:
  RootedFileSystem fs_;
  std::unique_ptr<FileSystem> decorated_;
  const FileSystem& files_;  // decorated_, or fs_ itself
#if defined(__aarch64__)
  std::optional<Arm64ProcessorFacts> cpu_;
#else
  ProcessorCpuid cpu_;
#endif
  std::unique_ptr<PermanentAddressProvider> permanent_;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_LINUX_PLATFORM_H_
