#include "collectors/linux/linux_adapter_source.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/scoped_fd.h"
#include "collectors/linux/device_bus.h"
#include "collectors/linux/sysfs_parsing.h"

namespace machprint {
namespace {

constexpr std::uint32_t kAddressCapacity = sizeof(AdapterInfo::address);
// Far above any real machine; keeps the size arithmetic in 32 bits.
constexpr std::size_t kMaxAdapters = 4096;

bool AllZero(const std::uint8_t* bytes, std::uint32_t length) noexcept {
  return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::uint32_t EthtoolPermanentAddress::Read(const std::string& interface, std::uint8_t* out, std::uint32_t capacity) {
  if (interface.empty() || interface.size() >= IFNAMSIZ) return 0;
  // Settled as the file reads are: a card or driver without the request
  // (EOPNOTSUPP), a system without IPv4 sockets (EAFNOSUPPORT) have no
  // permanent address to give; no descriptors or buffers left fails the call.
  const std::string what = "sys/class/net/" + interface;
  const ScopedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    SettleErrno(SystemOperation::Ioctl, errno, what);
    return 0;
  }
  // struct ethtool_perm_addr is {u32 cmd; u32 size; u8 data[]}: laid out
  // here by hand with room for the largest hardware address the kernel
  // keeps (MAX_ADDR_LEN, 32 bytes).
  static_assert(offsetof(ethtool_perm_addr, data) == 8);
  std::uint32_t permanent[2 + 8] = {ETHTOOL_GPERMADDR, 32};
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, interface.c_str(), interface.size() + 1);
  request.ifr_data = reinterpret_cast<char*>(permanent);
  int result = -1;
  int error = EINTR;
  for (int attempt = 0; result != 0 && error == EINTR && attempt <= 8; ++attempt) {
    result = ::ioctl(fd.get(), SIOCETHTOOL, &request);
    error = result != 0 ? errno : 0;
  }
  if (result != 0) {
    SettleErrno(SystemOperation::Ioctl, error, what);
    return 0;
  }
  const std::uint32_t length = permanent[1];
  if (length == 0 || length > capacity || length > 32) return 0;
  std::memcpy(out, permanent + 2, length);
  return length;
}

std::uint32_t FilePermanentAddress::Read(const std::string& interface, std::uint8_t* out, std::uint32_t capacity) {
  const auto content = fs_.ReadFile("sys/class/net/" + interface + "/perm_addr");
  if (!content) return 0;
  return ParseHardwareAddress(*content, out, capacity).value_or(0);
}

std::vector<LinuxAdapter> ListPhysicalAdapters(const FileSystem& fs, PermanentAddressProvider& permanent) {
  std::vector<LinuxAdapter> adapters;
  std::size_t examined = 0;
  for (const std::string& name : fs.ListDir("sys/class/net")) {
    // Every entry counts, whatever becomes of it: the work stays bounded.
    if (examined++ == kMaxInterfaceEntries) break;
    const std::string base = "sys/class/net/" + name + "/";
    // Bridges, veth pairs, tunnels and the loopback have no device; USB
    // adapters (docks, dongles, tethered phones) come and go with the cable.
    if (!fs.Exists(base + "device") || SitsOnUsb(fs, base + "device")) continue;
    LinuxAdapter adapter;
    adapter.name = name;
    const auto index = fs.ReadFile(base + "ifindex");
    const auto parsedIndex = index ? ParseDecimal(*index) : std::nullopt;
    if (!parsedIndex || *parsedIndex > UINT32_MAX) continue;
    adapter.index = static_cast<std::uint32_t>(*parsedIndex);

    std::uint8_t address[kAddressCapacity] = {};
    std::uint32_t length = permanent.Read(name, address, kAddressCapacity);
    if (length == 0 || AllZero(address, length)) {
      // No permanent address (or an all-zero one, as many virtual NICs
      // report): the current address stands in.
      std::memset(address, 0, sizeof address);
      const auto current = fs.ReadFile(base + "address");
      length = current ? ParseHardwareAddress(*current, address, kAddressCapacity).value_or(0) : 0;
    }
    const auto declared = fs.ReadFile(base + "addr_len");
    const auto declaredLength = declared ? ParseDecimal(*declared) : std::nullopt;
    if (declaredLength && *declaredLength != length) {
      // addr_len is the kernel's own statement of the length; an address
      // longer than the list can hold, or a malformed one, keeps that length
      // and no address bytes.
      length = static_cast<std::uint32_t>(std::min<std::uint64_t>(*declaredLength, UINT32_MAX));
    }
    adapter.info.addressLength = length;
    std::memcpy(adapter.info.address, address, kAddressCapacity);

    const auto type = fs.ReadFile(base + "type");
    const std::uint64_t arphrd = type ? ParseDecimal(*type).value_or(UINT64_MAX) : UINT64_MAX;
    const bool wireless = fs.Exists(base + "wireless") || fs.Exists(base + "phy80211");
    adapter.info.type = arphrd <= UINT32_MAX ? InterfaceTypeFromArphrd(static_cast<std::uint32_t>(arphrd), wireless)
                                             : 1;  // unknown link type: "other"
    adapters.push_back(std::move(adapter));
    if (adapters.size() == kMaxAdapters) break;
  }
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const LinuxAdapter& a, const LinuxAdapter& b) { return a.index < b.index; });
  return adapters;
}

AdapterFacts AdapterFactsOf(const std::vector<LinuxAdapter>& adapters) {
  AdapterFacts facts;
  facts.adapters.reserve(adapters.size());
  for (const LinuxAdapter& adapter : adapters) facts.adapters.push_back(adapter.info);
  return facts;
}

}  // namespace machprint
