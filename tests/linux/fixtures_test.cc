// Whole machines: each fixture tree under tests/fixtures goes through the
// real collectors, and the text and header fields they produce are pinned
// byte for byte. A final test runs the platform on this machine itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/processor_id.h"
#include "collectors/collectors.h"
#include "collectors/linux/file_system.h"
#include "collectors/linux/linux_adapter_source.h"
#include "collectors/linux/linux_host_source.h"
#include "collectors/linux/linux_inventory_source.h"
#include "collectors/source_failure.h"
#include "record/machine_record.h"
#include "testlib/fault_markers.h"

#ifdef MACHPRINT_HAVE_CORE
#include "collectors/linux/linux_platform.h"
#include "core/hardware_id.h"
#endif

namespace machprint {
namespace {

std::string FixtureRoot(const char* machine) { return std::string(MACHPRINT_FIXTURES_DIR) + "/" + machine; }

// The three sources over one fixture tree, as LinuxPlatform assembles them
// for a root other than "/", read through the tree's fault markers.
struct FixtureMachine {
  explicit FixtureMachine(const char* machine) : fs(FixtureRoot(machine)), permanent(fs) {}
  InventoryFacts Inventory() const { return ReadSysfsInventory(fs); }
  AdapterFacts Adapters() { return AdapterFactsOf(ListPhysicalAdapters(fs, permanent)); }
  HostFacts Host() { return ReadLinuxHostFacts(fs); }
  testing::FaultMarkedFileSystem fs;
  FilePermanentAddress permanent;
};

struct MachineCase {
  const char* machine;
  bool connects;
  std::string text;  // inventory text with a zero indicator
  std::uint32_t memoryMib;
  std::uint32_t processors;
  std::string computerName;
  std::string machineSid;
  std::vector<std::vector<std::uint8_t>> adapters;  // used slots, in table order
};

std::ostream& operator<<(std::ostream& out, const MachineCase& c) { return out << c.machine; }

class FixtureMachines : public ::testing::TestWithParam<MachineCase> {};

TEST_P(FixtureMachines, InventoryText) {
  const MachineCase& c = GetParam();
  FixtureMachine machine(c.machine);
  std::string text;
  EXPECT_EQ(CollectInventoryText(machine.Inventory(), 0, text), c.connects);
  EXPECT_EQ(text, c.text);
}

TEST_P(FixtureMachines, InventoryTextOnAVirtualMachineHasNoSizes) {
  const MachineCase& c = GetParam();
  FixtureMachine machine(c.machine);
  std::string text;
  CollectInventoryText(machine.Inventory(), 2, text);
  std::string expected;
  for (std::size_t pos = 0; pos < c.text.size();) {
    const std::size_t end = c.text.find('\n', pos) + 1;
    const std::string line = c.text.substr(pos, end - pos);
    if (line.rfind(kSizeTag, 0) != 0) expected += line;
    pos = end;
  }
  EXPECT_EQ(text, expected);
}

TEST_P(FixtureMachines, HostFacts) {
  const MachineCase& c = GetParam();
  FixtureMachine machine(c.machine);
  MachineRecord record;
  ZeroFillRecord(record);
  CollectHostFacts(machine.Host(), ProcessorCpuid(), record);

  EXPECT_EQ(LoadLe32(record.at(kMemoryMibOffset)), c.memoryMib);
  EXPECT_EQ(LoadLe32(record.at(kProcessorCountOffset)), c.processors);
  std::string name = c.computerName;
  name.resize(kComputerNameSize, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.at(kComputerNameOffset)), kComputerNameSize), name);
  std::string sid = c.machineSid;
  sid.resize(kMachineSidSize, '\0');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.at(kMachineSidOffset)), kMachineSidSize), sid);

  const CpuidRegisters leaf0 = Cpuid(0);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset)), leaf0.eax);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset + 4)), leaf0.ebx);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset + 8)), leaf0.ecx);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf0Offset + 12)), leaf0.edx);
  EXPECT_EQ(LoadLe32(record.at(kCpuidLeaf1Offset)), Cpuid(1).eax);
}

TEST_P(FixtureMachines, AdapterTable) {
  const MachineCase& c = GetParam();
  FixtureMachine machine(c.machine);
  MachineRecord record;
  ZeroFillRecord(record);
  CollectAdapterTable(machine.Adapters(), record);
  std::vector<std::uint8_t> expected(kAdapterSlotCount * kAdapterEntrySize, 0);
  for (std::size_t slot = 0; slot < c.adapters.size(); ++slot) {
    std::memcpy(expected.data() + slot * kAdapterEntrySize, c.adapters[slot].data(), 6);
  }
  EXPECT_EQ(std::vector<std::uint8_t>(record.at(kAdapterTableOffset), record.at(kAdapterTableOffset) + expected.size()),
            expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, FixtureMachines,
    ::testing::Values(
        // Firmware: BIOS version and vendor only (no "@SN", no "@VE": the
        // serial and the ACPI tables are root-only and not read). Disks in
        // order of content, not of name: SATA model padding and serial page
        // kept as they are, then the two NVMe drives; the USB stick, the USB
        // SSD, loop0 and dm-0 left out. Of the adapters only wired Ethernet
        // passes the filters, with its permanent address, not the one set by
        // the user; the dock's adapter sits on USB and is left out.
        MachineCase{"laptop",
                    true,
                    "@BIO@NAN2HET73W (1.56 )\n@MALENOVO\n"
                    "@DIS\n@MOCT500MX500SSD1  \n@DSN        2235E6A1B2C3\n@SI500107862016\n"
                    "@DIS\n@MOSamsung SSD 980 PRO 1TB\n@DSNS5GXNF0R123456K\n@SI1000204886016\n"
                    "@DIS\n@MOWD_BLACK SN770 1TB\n@DSN22517D800123\n@SI1000204886016\n",
                    31799,
                    12,
                    "laptop-01",
                    "4f1c2e0a9b8d4c3e8f7a6b5c4d3e2f10",
                    {{0x8c, 0x16, 0x45, 0xaa, 0xbb, 0xcc}}},
        // The product serial is left out even where it can be read. A
        // virtio disk has no model file and its serial only in the udev
        // database (ID_SERIAL, no ID_SERIAL_SHORT); the 16-character short
        // host name leaves the name field zero; CPUs counted from cpuN
        // directories.
        MachineCase{"cloud-vm",
                    true,
                    "@BIO@NA1.0\n@MAAmazon EC2\n"
                    "@DIS\n@DSNvol0abc123def4567\n@SI8589934592\n",
                    7740,
                    2,
                    "",
                    "ec2b9f7e61d84a0c9d3e5f7a1b2c4d6e",
                    {{0x06, 0x5a, 0x7b, 0x8c, 0x9d, 0xae}}},
        // No DMI: the firmware query fails and the text starts at the disk.
        // No machine-id: the SID field stays zero. Only the loopback: no
        // adapters at all.
        MachineCase{
            "no-dmi", true, "@DIS\n@MOQEMU HARDDISK   \n@DSNQM00001 \n@SI107374182400\n", 1967, 1, "nodmi", "", {}},
        // No /sys/class: the inventory connection fails.
        MachineCase{"no-sysclass", false, "", 1024, 0, "container", "0123456789abcdef0123456789abcdef", {}}));

TEST(FixtureTrees, LaptopListsOnlyItsFixedDisksInNaturalOrder) {
  RootedFileSystem fs(FixtureRoot("laptop"));
  EXPECT_EQ(ListFixedDisks(fs), (std::vector<std::string>{"nvme0n1", "nvme1n1", "sda"}));
}

TEST(FixtureTrees, AccessMarkersApplyThroughTheTestDecoratorOnly) {
  testing::FaultMarkedFileSystem fs(FixtureRoot("laptop"));
  EXPECT_EQ(fs.ReadFile("sys/class/dmi/id/product_serial"), std::nullopt);
  EXPECT_EQ(fs.Refused(), (std::vector<std::string>{"sys/class/dmi/id/product_serial"}));
  EXPECT_EQ(fs.ReadFile("sys/class/dmi/id/bios_vendor"), "LENOVO\n");
  // The product's file system reads the serial and the marker beside it as
  // the files they are.
  const RootedFileSystem plain(FixtureRoot("laptop"));
  EXPECT_EQ(plain.ReadFile("sys/class/dmi/id/product_serial"), "PF3ABCDE\n");
  EXPECT_EQ(plain.ReadFile("sys/class/dmi/id/product_serial.eacces"), "");
  EXPECT_EQ(plain.Refused(), std::vector<std::string>());
  EXPECT_EQ(fs.RealPath("sys/block/sdb/device"),
            "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/host6/target6:0:0/6:0:0:0");
  EXPECT_EQ(fs.RealPath("../.."), std::nullopt);      // outside the root
  EXPECT_EQ(fs.ReadFile("sys/block"), std::nullopt);  // a directory is not a file
}

TEST(RootedFileSystem, ReadsRegularFilesOnlyAndNeverBlocks) {
  char pattern[] = "/tmp/machprint-root-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  ASSERT_EQ(::mkdir((root + "/proc").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((root + "/proc/meminfo").c_str(), 0644), 0);  // would block a plain open
  RootedFileSystem fs(root + "///");
  EXPECT_EQ(fs.ReadFile("proc/meminfo"), std::nullopt);
  EXPECT_EQ(fs.ReadFile("proc"), std::nullopt);
  EXPECT_TRUE(fs.Exists("proc/meminfo"));
  EXPECT_EQ(fs.ListDir("/proc"), std::vector<std::string>{"meminfo"});
  EXPECT_EQ(fs.RealPath("proc/meminfo"), "/proc/meminfo");
  ::unlink((root + "/proc/meminfo").c_str());
  ::rmdir((root + "/proc").c_str());
  ::rmdir(root.c_str());
}

// A scratch directory with a tree to use as root ("root/") and, beside it,
// files no path below that root may reach ("outside/").
class ScratchTree {
 public:
  ScratchTree() {
    char pattern[] = "/tmp/machprint-bound-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) base_ = pattern;
    std::filesystem::create_directories(base_ / "root");
    File("outside/secret", "secret\n");
  }
  ~ScratchTree() { std::filesystem::remove_all(base_); }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  std::string Base() const { return base_.string(); }
  std::string Root() const { return (base_ / "root").string(); }
  // Paths are relative to the scratch directory.
  void File(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories((base_ / path).parent_path());
    std::ofstream(base_ / path, std::ios::binary) << content;
  }
  void Link(const std::string& path, const std::string& target) const {
    std::filesystem::create_directories((base_ / path).parent_path());
    std::filesystem::create_symlink(target, base_ / path);
  }

 private:
  std::filesystem::path base_;
};

// --root is a boundary: links are resolved as if the tree were mounted at
// "/", and whatever climbs above it names nothing.
TEST(RootedFileSystem, LinksAndPathsNeverLeaveTheRoot) {
  ScratchTree tree;
  tree.File("root/etc/hostname", "inside\n");
  const std::string id = "root/sys/class/dmi/id/";
  tree.Link(id + "bios_version", "../../../../../outside/secret");  // climbs above the root
  tree.Link(id + "bios_vendor", tree.Base() + "/outside/secret");   // absolute: taken from the root
  tree.Link(id + "product_name", "/etc/hostname");
  tree.Link(id + "sys_vendor", "../../../../etc/hostname");  // up to the root, not beyond
  tree.Link("root/sys/escape", "../../outside");
  tree.Link("root/sys/devices", "/sys/../../outside");
  tree.Link("root/loop1", "loop2");
  tree.Link("root/loop2", "loop1");

  RootedFileSystem fs(tree.Root());
  EXPECT_FALSE(fs.IsLiveSystem());
  for (const char* path : {"sys/class/dmi/id/bios_version", "sys/class/dmi/id/bios_vendor", "sys/escape/secret",
                           "sys/devices/secret", "../outside/secret", "sys/../../outside/secret", "loop1"}) {
    EXPECT_EQ(fs.ReadFile(path), std::nullopt) << path;
    EXPECT_EQ(fs.RealPath(path), std::nullopt) << path;
  }
  EXPECT_EQ(fs.ReadFile("sys/class/dmi/id/product_name"), "inside\n");
  EXPECT_EQ(fs.ReadFile("sys/class/dmi/id/sys_vendor"), "inside\n");
  EXPECT_EQ(fs.RealPath("sys/class/dmi/id/product_name"), "/etc/hostname");
  EXPECT_EQ(fs.RealPath("sys/class/dmi/id/../id/./sys_vendor"), "/etc/hostname");
  EXPECT_EQ(fs.RealPath("sys/.."), "/");
  EXPECT_TRUE(fs.Exists("sys/escape"));  // the link is there; where it leads is not
  EXPECT_FALSE(fs.Exists("sys/escape/secret"));
  EXPECT_FALSE(fs.IsDirectory("sys/escape"));
  EXPECT_TRUE(fs.ListDir("sys/escape").empty());
  EXPECT_TRUE(fs.ListDir("..").empty());
  EXPECT_EQ(fs.ListDir("sys/class/dmi/id/.."), std::vector<std::string>{"id"});
}

// One path's resolution follows at most kMaxLinks links and walks at most
// kMaxWalkedComponents components, those of link targets included; beyond
// either it names nothing, so a tree of long chains costs bounded work.
// All resolutions of one file system share a budget of steps: a tree whose
// paths are each within the caps but too many for bounded work fails the
// call instead of giving the identifier of part of the tree.
TEST(RootedFileSystem, TreeStepsAreBudgeted) {
  ScratchTree tree;
  tree.File("root/a/b/c/file", "x\n");
  RootedFileSystem fs(tree.Root(), /*maxTreeSteps=*/8);
  EXPECT_EQ(fs.ReadFile("a/b/c/file"), "x\n");  // 4 steps
  EXPECT_EQ(fs.ReadFile("a/b/c/file"), "x\n");  // 8 steps
  EXPECT_THROW(fs.ReadFile("a/b/c/file"), SourceFailure);
  EXPECT_THROW(fs.ListDir("a"), SourceFailure);

  RootedFileSystem live("/", /*maxTreeSteps=*/0);  // the live system walks nothing itself
  EXPECT_TRUE(live.Exists("proc/self"));
  static_assert(kMaxTreeSteps >= 100000);
}

TEST(RootedFileSystem, ResolutionStopsAtItsCaps) {
  ScratchTree tree;
  tree.File("root/end/file", "x\n");
  tree.File("root/d/.keep", "");
  // l0 -> l1 -> ... -> l44 -> end: from l(45 - n), n links lead to "end".
  auto link = [](int i) {
    std::string name = "l";
    name += std::to_string(i);
    return name;
  };
  for (int i = 0; i <= 44; ++i) tree.Link("root/" + link(i), i == 44 ? std::string("end") : link(i + 1));
  auto pairs = [](int n) {
    std::string path;
    for (int i = 0; i < n; ++i) path += "d/../";
    return path;
  };
  // The shape: one link holding 800 "d/../" pairs.
  tree.Link("root/long", pairs(800) + "end");
  tree.Link("root/short", pairs(100) + "end");

  RootedFileSystem fs(tree.Root());
  static_assert(kMaxLinks == 40 && kMaxWalkedComponents == 256);
  EXPECT_EQ(fs.ReadFile("l5/file"), "x\n");  // 40 links
  EXPECT_EQ(fs.ReadFile("l4/file"), std::nullopt);
  EXPECT_EQ(fs.RealPath("l4"), std::nullopt);
  EXPECT_FALSE(fs.IsDirectory("l4"));
  EXPECT_TRUE(fs.Exists("l4"));                            // the link itself is there
  EXPECT_EQ(fs.ReadFile(pairs(127) + "end/file"), "x\n");  // 256 components
  EXPECT_EQ(fs.ReadFile(pairs(128) + "end/file"), std::nullopt);
  EXPECT_EQ(fs.RealPath("short/file"), "/end/file");  // 1 + 201 + 1 components
  EXPECT_EQ(fs.RealPath("long/file"), std::nullopt);
  EXPECT_TRUE(fs.ListDir("long").empty());
}

// A disk whose device cannot be resolved inside the tree is not a fixed
// disk: where it is cannot be told, so neither can whether it is on USB.
TEST(RootedFileSystem, DiskWhoseDeviceLeavesTheRootIsNotFixed) {
  ScratchTree tree;
  tree.File("outside/devices/0:0:0:0/model", "outside\n");
  tree.File("root/sys/devices/pci0000:00/ata1/0:0:0:0/model", "inside\n");
  tree.Link("root/sys/block/sda/device", "../../../../outside/devices/0:0:0:0");
  tree.Link("root/sys/block/sdb/device", "../../devices/pci0000:00/ata1/0:0:0:0");
  tree.Link("root/sys/block/sdc/device", "/sys/devices/pci0000:00/ata1/0:0:0:0");
  RootedFileSystem fs(tree.Root());
  EXPECT_EQ(ListFixedDisks(fs), (std::vector<std::string>{"sdb", "sdc"}));
}

TEST(RootedFileSystem, EverySpellingOfSlashIsTheLiveSystem) {
  ScratchTree tree;
  tree.Link("slash", "/");
  for (const std::string& root : {std::string("/"), std::string("/."), std::string("//"), std::string("/var/.."),
                                  std::string("/./"), std::string(""), tree.Base() + "/slash"}) {
    RootedFileSystem fs(root);
    EXPECT_TRUE(fs.IsLiveSystem()) << root;
    EXPECT_EQ(fs.root(), "/") << root;
  }
  EXPECT_FALSE(RootedFileSystem(tree.Root()).IsLiveSystem());
  EXPECT_FALSE(RootedFileSystem("/tmp/..//tmp").IsLiveSystem());
}

// Bytes this process has read so far (rchar of /proc/self/io); nothing
// where the kernel keeps no such count.
std::optional<std::uint64_t> BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar: ", 0) == 0) return std::stoull(line.substr(7));
  }
  return std::nullopt;
}

// A file that says it is larger than the 1 MiB limit is refused at once,
// before a byte of it is read: thousands of huge sparse attributes in a tree
// cost no time.
TEST(RootedFileSystem, RefusesAFileByItsSizeBeforeReadingIt) {
  ScratchTree tree;
  tree.File("root/big", "");
  std::filesystem::resize_file(tree.Root() + "/big", 64u << 20);  // sparse: no disk space
  tree.File("root/limit", std::string(1u << 20, 'x'));
  RootedFileSystem fs(tree.Root());
  const auto before = BytesReadSoFar();
  EXPECT_EQ(fs.ReadFile("big"), std::nullopt);
  const auto after = BytesReadSoFar();
  if (before && after) {
    EXPECT_LT(*after - *before, 64u << 10) << "the oversized file was read";
  }
  EXPECT_EQ(fs.ReadFile("limit").value_or("").size(), 1u << 20);
}

// Counts what the sources ask of a file system, per question and path.
class CountingFileSystem final : public FileSystem {
 public:
  explicit CountingFileSystem(const FileSystem& inner) : inner_(inner) {}

  std::optional<std::string> ReadFile(const std::string& path) const override {
    Count("read", path);
    return inner_.ReadFile(path);
  }
  std::vector<std::string> ListDir(const std::string& path) const override {
    Count("list", path);
    return inner_.ListDir(path);
  }
  bool IsDirectory(const std::string& path) const override {
    Count("is-directory", path);
    return inner_.IsDirectory(path);
  }
  bool Exists(const std::string& path) const override {
    Count("exists", path);
    return inner_.Exists(path);
  }
  std::optional<std::string> RealPath(const std::string& path) const override {
    Count("resolve", path);
    return inner_.RealPath(path);
  }
  std::optional<std::string> ReadLink(const std::string& path) const override {
    Count("read-link", path);
    return inner_.ReadLink(path);
  }

  const std::map<std::string, int>& counts() const { return counts_; }

 private:
  void Count(const char* question, const std::string& path) const { ++counts_[std::string(question) + " " + path]; }

  const FileSystem& inner_;
  mutable std::map<std::string, int> counts_;
};

// One collection asks each question of each path once: the adapter list,
// the machine id and a disk's udev record are not fetched a second time for
// a second use.
TEST(FixtureTrees, OneCollectionAsksForEachPathOnce) {
  for (const char* machine : {"laptop", "cloud-vm"}) {
    SCOPED_TRACE(machine);
    RootedFileSystem tree(FixtureRoot(machine));
    CountingFileSystem fs(tree);
    FilePermanentAddress permanent(fs);

    std::string text;
    ASSERT_TRUE(CollectInventoryText(ReadSysfsInventory(fs), 0, text));
    MachineRecord record = {};
    CollectHostFacts(ReadLinuxHostFacts(fs), ProcessorCpuid(), record);
    CollectAdapterTable(AdapterFactsOf(ListPhysicalAdapters(fs, permanent)), record);

    for (const char* asked : {"list sys/block", "list sys/class/net", "read etc/machine-id"}) {
      EXPECT_EQ(fs.counts().count(asked), 1u) << asked;
    }
    for (const auto& [asked, times] : fs.counts()) EXPECT_EQ(times, 1) << asked;
  }
}

TEST(FixtureTrees, LaptopAdapterListBeforeTheFilters) {
  RootedFileSystem fs(FixtureRoot("laptop"));
  FilePermanentAddress permanent(fs);
  const auto adapters = ListPhysicalAdapters(fs, permanent);
  // docker0, the veth end and lo have no device; the dock's adapter is on USB.
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].name, "enp0s31f6");
  EXPECT_EQ(adapters[0].info.type, 6u);
  EXPECT_EQ(adapters[1].name, "wlp0s20f3");
  EXPECT_EQ(adapters[1].info.type, 71u);
  EXPECT_EQ(adapters[1].info.address[0], 0xa4);  // permanent, not the randomised one
}

#ifdef MACHPRINT_HAVE_CORE
TEST(FixtureTrees, PlatformOnAFixtureRootGivesAnIdentifierAndFailsWithoutSysfs) {
  std::uint8_t status[2] = {}, id[16] = {}, again[16] = {};
  LinuxPlatform laptop(FixtureRoot("laptop"));
  ASSERT_TRUE(ComputeHardwareId(laptop, status, id));
  LinuxPlatform laptopAgain(FixtureRoot("laptop"));
  ASSERT_TRUE(ComputeHardwareId(laptopAgain, status, again));
  EXPECT_EQ(std::memcmp(id, again, 16), 0);

  LinuxPlatform cloud(FixtureRoot("cloud-vm"));
  ASSERT_TRUE(ComputeHardwareId(cloud, status, again));
  EXPECT_NE(std::memcmp(id, again, 16), 0);

  LinuxPlatform bare(FixtureRoot("no-sysclass"));
  EXPECT_FALSE(ComputeHardwareId(bare, status, id));
  EXPECT_EQ(std::vector<std::uint8_t>(id, id + 16), std::vector<std::uint8_t>(16, 0));
}

TEST(LiveSystem, TwoRunsGiveTheSameIdentifier) {
  RootedFileSystem live("/");
  if (!live.IsDirectory("sys/class")) GTEST_SKIP() << "no sysfs here: the connection fails by design";
  std::uint8_t status[2] = {}, first[16] = {}, second[16] = {};
  {
    LinuxPlatform platform("/");
    ASSERT_TRUE(ComputeHardwareId(platform, status, first));
  }
  {
    LinuxPlatform platform("/");
    ASSERT_TRUE(ComputeHardwareId(platform, status, second));
  }
  EXPECT_EQ(std::memcmp(first, second, 16), 0);
  EXPECT_NE(std::vector<std::uint8_t>(first, first + 16), std::vector<std::uint8_t>(16, 0));
}
#endif

}  // namespace
}  // namespace machprint
