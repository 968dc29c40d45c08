#ifndef MACHPRINT_COLLECTORS_LINUX_LINUX_ADAPTER_SOURCE_H_
#define MACHPRINT_COLLECTORS_LINUX_LINUX_ADAPTER_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collectors/adapter_facts.h"
#include "collectors/linux/file_system.h"

namespace machprint {

// Where the factory-assigned address of an interface comes from. The
// address in sysfs is the current one, which users and network managers
// change (MAC randomisation); the permanent one is what identifies the card.
class PermanentAddressProvider {
 public:
  virtual ~PermanentAddressProvider() = default;
  // Writes at most `capacity` bytes and returns their number; 0 when the
  // interface has no permanent address to give.
  virtual std::uint32_t Read(const std::string& interface, std::uint8_t* out, std::uint32_t capacity) = 0;
};

// The live system: the ETHTOOL_GPERMADDR request on a datagram socket.
class EthtoolPermanentAddress final : public PermanentAddressProvider {
 public:
  std::uint32_t Read(const std::string& interface, std::uint8_t* out, std::uint32_t capacity) override;
};

// Fixture trees: sys/class/net/<interface>/perm_addr when the tree has one
// (the kernel has no such file; fixtures carry it to stand for the request).
class FilePermanentAddress final : public PermanentAddressProvider {
 public:
  explicit FilePermanentAddress(const FileSystem& fs) : fs_(fs) {}
  std::uint32_t Read(const std::string& interface, std::uint8_t* out, std::uint32_t capacity) override;

 private:
  const FileSystem& fs_;
};

// One physical interface as the adapter list carries it.
struct LinuxAdapter {
  std::string name;
  std::uint32_t index = 0;
  AdapterInfo info;
};

// Entries of sys/class/net looked at, whether or not they turn out to be
// adapters: far above any real machine, it bounds the work on any tree.
inline constexpr std::size_t kMaxInterfaceEntries = 16384;

// The interfaces under sys/class/net that have a device behind them that
// does not sit on USB, in interface-index order; among the first
// kMaxInterfaceEntries entries.
std::vector<LinuxAdapter> ListPhysicalAdapters(const FileSystem& fs, PermanentAddressProvider& permanent);

// The adapter facts of the listed interfaces, in the same order.
AdapterFacts AdapterFactsOf(const std::vector<LinuxAdapter>& adapters);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_LINUX_ADAPTER_SOURCE_H_
