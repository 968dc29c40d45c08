// What moves a Linux identifier and what does not, one event per case, as
// the stability table of docs/linux-sources.md lists them. Each case copies
// the laptop tree, changes the copy as the event would change the machine,
// and compares the identifier with that of the tree itself. The platform
// reports a physical machine whatever runs the test, so that the adapter
// table and the disk sizes take part.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "collectors/linux/file_system.h"
#include "core/hardware_id.h"
#include "linux/tree_platform.h"

namespace machprint {
namespace {

namespace fs = std::filesystem;

fs::path LaptopTree() { return fs::path(MACHPRINT_FIXTURES_DIR) / "laptop"; }

// A copy of the laptop tree in a directory of its own, removed at the end.
class TreeCopy {
 public:
  TreeCopy() {
    std::string pattern = (fs::temp_directory_path() / "machprint-stability-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::copy(LaptopTree(), root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~TreeCopy() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  TreeCopy(const TreeCopy&) = delete;
  TreeCopy& operator=(const TreeCopy&) = delete;

  fs::path root() const { return dir_ / "root"; }

  // A file as sysfs shows it: the text and one newline.
  void Put(const std::string& path, const std::string& text) const {
    fs::create_directories((root() / path).parent_path());
    std::ofstream(root() / path, std::ios::binary | std::ios::trunc) << text << '\n';
  }
  void Remove(const std::string& path) const { fs::remove_all(root() / path); }
  void Swap(const std::string& a, const std::string& b) const {
    fs::rename(root() / a, root() / "swapping");
    fs::rename(root() / b, root() / a);
    fs::rename(root() / "swapping", root() / b);
  }
  // sys/class/net/<name>, with a device under sys/devices when `device` is
  // not empty.
  void AddInterface(const std::string& name, int index, const std::string& address, const std::string& device) const {
    const std::string base = "sys/class/net/" + name + "/";
    Put(base + "ifindex", std::to_string(index));
    Put(base + "type", "1");
    Put(base + "addr_len", "6");
    Put(base + "address", address);
    if (device.empty()) return;
    Put(base + "perm_addr", address);
    Put(device + "/uevent", "");
    fs::create_directory_symlink("../../../../" + device, root() / (base + "device"));
  }
  // A SCSI disk on USB that does not call itself removable (a USB SSD).
  void AddUsbDisk(const std::string& name, const std::string& device) const {
    Put(device + "/model", "Extreme 55AE     ");
    Put("sys/block/" + name + "/dev", "8:48");
    Put("sys/block/" + name + "/size", "1953458176");
    Put("sys/block/" + name + "/removable", "0");
    fs::create_directory_symlink("../../../" + device, root() / ("sys/block/" + name + "/device"));
  }

 private:
  fs::path dir_;
};

std::array<std::uint8_t, 16> IdentifierOf(const fs::path& root) {
  testing::TreePlatform platform(root.string(), 0);
  std::uint8_t status[2] = {};
  std::array<std::uint8_t, 16> id{};
  EXPECT_TRUE(ComputeHardwareId(platform, status, id.data()));
  return id;
}

constexpr char kUsbPort[] = "sys/devices/pci0000:00/0000:00:14.0/usb3/3-2";

struct Event {
  const char* name;
  bool changesIdentifier;
  void (*apply)(const TreeCopy&);
};

std::ostream& operator<<(std::ostream& out, const Event& e) { return out << e.name; }

const Event kEvents[] = {
    // --- The identifier stays. ---
    // Asynchronous probing hands the kernel names out in another order.
    {"DisksSwapNames", false, [](const TreeCopy& t) { t.Swap("sys/block/nvme0n1", "sys/block/nvme1n1"); }},
    // Root reads what the fixture keeps from other users: the system serials
    // and the ACPI tables. None of them is a fact.
    {"ReadByRoot", false,
     [](const TreeCopy& t) {
       std::vector<fs::path> markers;
       for (const auto& entry : fs::recursive_directory_iterator(t.root())) {
         if (entry.path().extension() == testing::kAccessDeniedMarker) markers.push_back(entry.path());
       }
       for (const fs::path& marker : markers) fs::remove(marker);
     }},
    {"UsbDiskPluggedIn", false,
     [](const TreeCopy& t) { t.AddUsbDisk("sdd", std::string(kUsbPort) + "/3-2:1.0/host8/target8:0:0/8:0:0:0"); }},
    // A phone sharing its connection, and a USB Ethernet adapter.
    {"UsbNicPluggedIn", false,
     [](const TreeCopy& t) {
       t.AddInterface("usb0", 7, "7a:3e:12:9c:40:11", std::string(kUsbPort) + "/3-2:1.0");
       t.AddInterface("enx000ec6a1b2c3", 8, "00:0e:c6:a1:b2:c3",
                      "sys/devices/pci0000:00/0000:00:14.0/usb3/3-3/3-3:1.0");
     }},
    {"UsbDevicesUnplugged", false,
     [](const TreeCopy& t) {
       for (const char* path : {"sys/block/sdb", "sys/block/sdc", "sys/class/net/enx00e04c680a1b"}) t.Remove(path);
     }},
    // Containers and virtual machines start: bridges and veth ends.
    {"VirtualInterfacesAppear", false,
     [](const TreeCopy& t) {
       t.AddInterface("br-4f2a9c1d7e60", 9, "02:42:5c:11:8e:02", "");
       t.AddInterface("veth91c2e4f", 10, "be:6e:2f:01:aa:17", "");
       t.AddInterface("virbr0", 11, "52:54:00:6b:3c:58", "");
     }},
    {"WifiAddressRandomised", false,
     [](const TreeCopy& t) { t.Put("sys/class/net/wlp0s20f3/address", "3a:91:c4:07:5e:d2"); }},
    {"CurrentMacChanged", false,
     [](const TreeCopy& t) { t.Put("sys/class/net/enp0s31f6/address", "02:00:5e:10:00:99"); }},
    // --- The identifier changes. ---
    {"DiskReplaced", true,
     [](const TreeCopy& t) {
       t.Put("sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/serial", "S5GXNF0R654321W");
     }},
    {"PciNicReplaced", true,
     [](const TreeCopy& t) { t.Put("sys/class/net/enp0s31f6/perm_addr", "8c:16:45:dd:ee:ff"); }},
    {"PciNicAdded", true,
     [](const TreeCopy& t) {
       t.AddInterface("enp5s0", 12, "00:1b:21:3a:4f:5c", "sys/devices/pci0000:00/0000:00:1c.5/0000:05:00.0");
     }},
    {"HostNameChanged", true, [](const TreeCopy& t) { t.Put("proc/sys/kernel/hostname", "laptop-02.example.org"); }},
    {"OsReinstalled", true, [](const TreeCopy& t) { t.Put("etc/machine-id", "9a0e7c3b5d2f4e18a6c1b7d9e3f50284"); }},
    // The BIOS version is the firmware's name, as on Windows.
    {"FirmwareUpdated", true, [](const TreeCopy& t) { t.Put("sys/class/dmi/id/bios_version", "N2HET78W (1.61 )"); }},
};

class IdentifierAfter : public ::testing::TestWithParam<Event> {};

TEST_P(IdentifierAfter, Event) {
  const Event& event = GetParam();
  TreeCopy after;
  event.apply(after);
  const auto id = IdentifierOf(LaptopTree());
  EXPECT_NE(id, (std::array<std::uint8_t, 16>{}));
  if (event.changesIdentifier) {
    EXPECT_NE(IdentifierOf(after.root()), id) << event.name << " must change the identifier";
  } else {
    EXPECT_EQ(IdentifierOf(after.root()), id) << event.name << " must not change the identifier";
  }
}

INSTANTIATE_TEST_SUITE_P(LinuxStability, IdentifierAfter, ::testing::ValuesIn(kEvents),
                         [](const ::testing::TestParamInfo<Event>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace machprint
