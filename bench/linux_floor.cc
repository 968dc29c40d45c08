#include "linux_floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/processor_id.h"

namespace machprint::bench {
namespace {

// A path built in a fixed buffer, without allocation.
class Path {
 public:
  Path(const char* a, const char* b = "", const char* c = "", const char* d = "") {
    std::size_t n = 0;
    for (const char* part : {a, b, c, d}) {
      const std::size_t len = std::strlen(part);
      if (n + len >= sizeof text_) break;
      std::memcpy(text_ + n, part, len);
      n += len;
    }
    text_[n] = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  char text_[PATH_MAX];
};

// The whole file into `buffer` (at most `capacity` bytes kept; the rest is
// read and dropped). Returns the bytes read, 0 when it cannot be opened.
std::size_t ReadInto(const Path& path, char* buffer, std::size_t capacity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  char spill[4096];
  for (;;) {
    char* into = total < capacity ? buffer + total : spill;
    const std::size_t room = total < capacity ? capacity - total : sizeof spill;
    const ssize_t got = ::read(fd, into, room);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return total;
}

std::size_t Read(const Path& path) {
  char buffer[4096];
  return ReadInto(path, buffer, sizeof buffer);
}

bool Exists(const Path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool IsDirectory(const Path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool HasPrefix(const char* name, const char* prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

// Firmware (the two DMI attributes every user can read) and the fixed disks.
std::size_t Inventory() {
  std::size_t bytes = 0;
  if (!IsDirectory(Path("/sys/class"))) return bytes;
  if (IsDirectory(Path("/sys/class/dmi/id"))) {
    for (const char* name : {"bios_version", "bios_vendor"}) {
      bytes += Read(Path("/sys/class/dmi/id/", name));
    }
  }
  DIR* dir = ::opendir("/sys/block");
  if (dir == nullptr) return bytes;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    bool skipped = false;
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr"}) {
      skipped = skipped || HasPrefix(name, prefix);
    }
    if (skipped || !Exists(Path("/sys/block/", name, "/device"))) continue;
    bytes += Read(Path("/sys/block/", name, "/removable"));
    char resolved[PATH_MAX];
    if (::realpath(Path("/sys/block/", name, "/device").c_str(), resolved) != nullptr) {
      bytes += std::strlen(resolved);
    }
    // major:minor names the udev record.
    char dev[64] = {};
    const std::size_t devBytes = ReadInto(Path("/sys/block/", name, "/dev"), dev, sizeof dev - 1);
    if (devBytes > 0 && dev[devBytes - 1] == '\n') dev[devBytes - 1] = '\0';
    bytes += devBytes + Read(Path("/run/udev/data/b", dev));
    bytes += Read(Path("/sys/block/", name, "/device/model"));
    // The unit serial page only for a disk without a serial file.
    const std::size_t serial = Read(Path("/sys/block/", name, "/device/serial"));
    bytes += serial != 0 ? serial : Read(Path("/sys/block/", name, "/device/vpd_pg80"));
    bytes += Read(Path("/sys/block/", name, "/size"));
  }
  ::closedir(dir);
  return bytes;
}

// Processor count, memory, host name and machine identifier.
std::size_t Host() {
  std::size_t bytes = 0;
  for (const char* path :
       {"/sys/devices/system/cpu/present", "/proc/meminfo", "/proc/sys/kernel/hostname", "/etc/machine-id"}) {
    bytes += Read(Path(path));
  }
  return bytes;
}

// The permanent address by ETHTOOL_GPERMADDR, as the adapter source asks
// for it: a fresh datagram socket per interface.
std::size_t PermanentAddress(const char* interface) {
  if (std::strlen(interface) >= IFNAMSIZ) return 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::uint32_t permanent[2 + 8] = {ETHTOOL_GPERMADDR, 32};
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strcpy(request.ifr_name, interface);
  request.ifr_data = reinterpret_cast<char*>(permanent);
  const int result = ::ioctl(fd, SIOCETHTOOL, &request);
  ::close(fd);
  if (result != 0 || permanent[1] == 0 || permanent[1] > 32) return 0;
  const auto* address = reinterpret_cast<const std::uint8_t*>(permanent + 2);
  bool zero = true;
  for (std::uint32_t i = 0; i < permanent[1]; ++i) zero = zero && address[i] == 0;
  return zero ? 0 : permanent[1];
}

// The interfaces with a device: its resolved path, index, addresses, length,
// type, wireless.
std::size_t Adapters() {
  std::size_t bytes = 0;
  DIR* dir = ::opendir("/sys/class/net");
  if (dir == nullptr) return bytes;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    if (!Exists(Path("/sys/class/net/", name, "/device"))) continue;
    // The device's resolved path tells whether it sits on USB.
    char resolved[PATH_MAX];
    if (::realpath(Path("/sys/class/net/", name, "/device").c_str(), resolved) != nullptr) {
      bytes += std::strlen(resolved);
    }
    bytes += Read(Path("/sys/class/net/", name, "/ifindex"));
    const std::size_t permanent = PermanentAddress(name);
    bytes += permanent != 0 ? permanent : Read(Path("/sys/class/net/", name, "/address"));
    bytes += Read(Path("/sys/class/net/", name, "/addr_len"));
    bytes += Read(Path("/sys/class/net/", name, "/type"));
    bytes += Exists(Path("/sys/class/net/", name, "/wireless")) || Exists(Path("/sys/class/net/", name, "/phy80211"));
  }
  ::closedir(dir);
  return bytes;
}

}  // namespace

std::size_t LinuxBareReads() { return Inventory() + Host() + Adapters(); }

std::uint32_t CpuidLeaves() {
  std::uint32_t folded = 0;
  for (std::uint32_t leaf : {0u, 1u, 0x40000000u}) {
    const CpuidRegisters r = Cpuid(leaf);
    folded ^= r.eax ^ r.ebx ^ r.ecx ^ r.edx;
  }
  return folded;
}

}  // namespace machprint::bench
