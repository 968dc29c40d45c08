#ifndef MACHPRINT_COLLECTORS_LINUX_LINUX_ADAPTER_SOURCE_H_
#define MACHPRINT_COLLECTORS_LINUX_LINUX_ADAPTER_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collectors/adapter_source.h"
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

// Size of the list buffer for `count` adapters.
std::uint32_t AdapterListSize(std::size_t count) noexcept;

// The adapter list over sysfs. The buffer layout is this source's own and
// holds offsets, never pointers, so it stays valid wherever the caller put
// it: a header (magic "MPAL", element count), then 20-byte elements of
// next-element offset from the buffer start (0 after the last), address
// length, 8 address bytes and interface type, all little-endian.
//
// The listing that answers a size query is kept for the next query, which
// fills the buffer from it instead of listing the interfaces again, and then
// lets it go: the size query and the list query of one collection see one
// listing, as if nothing had changed in between. A query without a buffer,
// or one that finds no kept listing, lists afresh.
class LinuxAdapterSource final : public AdapterSource {
 public:
  LinuxAdapterSource(const FileSystem& fs, PermanentAddressProvider& permanent) : fs_(fs), permanent_(permanent) {}

  std::uint32_t GetAdaptersInfo(void* buffer, std::uint32_t& size) override;
  void WalkAdapters(const void* buffer, std::uint32_t size, AdapterVisitor& visitor) override;

 private:
  const FileSystem& fs_;
  PermanentAddressProvider& permanent_;
  std::optional<std::vector<LinuxAdapter>> kept_;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_LINUX_ADAPTER_SOURCE_H_
