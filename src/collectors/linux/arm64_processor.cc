/*
 * Answers CPUID-style queries on ARM64 from identification registers and virtual-machine evidence.
 * The Arm64ProcessorFacts constructor does all the file reading, and Read then only maps the
 * stored results onto leaves. Processor values come from sysfs, then from the register values
 * passed in, then from cpuinfo, each source being tried only while no MIDR has been found.
 * Arm64ReadMidr and Arm64ReadRevidr obtain such register values from the running processor.
 */
#include "collectors/linux/arm64_processor.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/little_endian.h"
#include "collectors/vm_probe.h"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
// Left undefined on other targets, where #if takes it as 0 and both register readers return
// nothing.
#define MACHPRINT_HAVE_ARM64_MRS 1
#endif

namespace machprint {
namespace {

constexpr std::size_t kMidrWords = 4;  // the 16 bytes of the leaf-0 field

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// "0x00000000410fd083" (sysfs) or "0x41" / "3" (cpuinfo): hexadecimal with
// 0x, decimal without; nothing when malformed or wider than 64 bits.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  text = Trim(text);
  int base = 10;
  // A bare "0x" is too short for this branch, stays decimal and is refused at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In decimal,
    // 1844674407370955161 may still take a 5, which gives UINT64_MAX, but not a 6.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// cpuN directories of sys/devices/system/cpu in the order of N.
std::vector<std::string> CpuDirectories(const FileSystem& files) {
  std::vector<std::pair<std::uint64_t, std::string>> cpus;
  for (const std::string& name : files.ListDir("sys/devices/system/cpu")) {
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0) continue;
    // Keeps out neighbours such as "cpufreq" and "cpuidle".
    if (!std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Leaves at most nine digits, so stoull below cannot overflow and throw.
    if (name.size() > 12) continue;
    cpus.emplace_back(std::stoull(name.substr(3)), name);
  }
  // Sorting by number puts cpu2 before cpu10, which sorting by name would not. The constructor
  // relies on this order to take REVIDR from the lowest-numbered CPU that has one.
  std::sort(cpus.begin(), cpus.end());
  std::vector<std::string> names;
  for (auto& cpu : cpus) names.push_back("sys/devices/system/cpu/" + cpu.second);
  return names;
}

std::optional<std::uint32_t> ReadRegister(const FileSystem& files, const std::string& path) {
  const std::optional<std::string> text = files.ReadFile(path);
  if (!text) return std::nullopt;
  const std::optional<std::uint64_t> value = ParseNumber(*text);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);  // bits 63:32 of both registers are RES0
}

// std::unique drops only adjacent duplicates, so the sort has to come first.
void SortDistinct(std::vector<std::uint32_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// An unreadable file and a blank one both give the empty string, which Arm64VmCode takes as no
// evidence.
std::string ReadTrimmed(const FileSystem& files, const std::string& path) {
  const std::optional<std::string> text = files.ReadFile(path);
  if (!text) return {};
  return std::string(Trim(*text));
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  // The size test keeps the subtraction from wrapping when the text is shorter than the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// DMI system vendors of virtual machines on ARM64 servers, and their codes.
struct DmiVendor {
  const char* vendor;
  std::uint8_t code;
};
// Arm64VmCode compares the whole trimmed vendor string, so case and punctuation must match
// exactly.
constexpr DmiVendor kDmiVendors[] = {
    {"QEMU", kVmUnknownHypervisor},  // KVM and TCG look the same from inside
    {"Google", kVmKvm},              // Compute Engine
    {"Microsoft Corporation", kVmHyperV},
    {"VMware, Inc.", kVmVmware},
    {"Xen", kVmXen},
    {"innotek GmbH", kVmVirtualBox},
    {"Parallels Software International Inc.", kVmParallels},
    {"Parallels International GmbH.", kVmParallels},
};

}  // namespace

// Collects four fields per processor block and packs them when the next block starts. Implementer
// 0x41, variant 0x0, part 0xd08 and revision 3 give 0x410fd083.
std::vector<std::uint32_t> MidrsFromCpuinfo(const std::string& cpuinfo) {
  std::vector<std::uint32_t> midrs;
  std::optional<std::uint64_t> implementer, variant, part, revision;
  auto finish = [&] {
    // A block with a missing, malformed or oversized field adds nothing; a field too wide would
    // spill into its neighbour's bits.
    if (implementer && variant && part && revision && *implementer <= 0xFF && *variant <= 0xF && *part <= 0xFFF &&
        *revision <= 0xF) {
      midrs.push_back(
          static_cast<std::uint32_t>(*implementer << 24 | *variant << 20 | 0xFU << 16 | *part << 4 | *revision));
    }
    // Without this reset, a block lacking a line would inherit the previous processor's value.
    implementer = variant = part = revision = std::nullopt;
  };
  std::size_t start = 0;
  while (start <= cpuinfo.size()) {
    std::size_t end = cpuinfo.find('\n', start);
    if (end == std::string::npos) end = cpuinfo.size();
    const std::string_view line(cpuinfo.data() + start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view key = Trim(line.substr(0, colon));
      const std::string_view value = line.substr(colon + 1);
      if (key == "processor") finish();
      if (key == "CPU implementer") implementer = ParseNumber(value);
      if (key == "CPU variant") variant = ParseNumber(value);
      if (key == "CPU part") part = ParseNumber(value);
      if (key == "CPU revision") revision = ParseNumber(value);
    }
    start = end + 1;
  }
  // No further "processor" line follows the last block, so it is finished here.
  finish();
  SortDistinct(midrs);
  return midrs;
}

// The first evidence found decides: the hypervisor type, then the device-tree node, then the DMI
// strings.
std::uint8_t Arm64VmCode(const FileSystem& files) {
  const std::string hypervisor = ReadTrimmed(files, "sys/hypervisor/type");
  if (hypervisor == "xen") return kVmXen;
  if (!hypervisor.empty()) return kVmUnknownHypervisor;

  if (files.Exists("proc/device-tree/hypervisor")) {
    const std::optional<std::string> compatible = files.ReadFile("proc/device-tree/hypervisor/compatible");
    if (compatible && compatible->compare(0, 3, "xen") == 0) return kVmXen;
    return kVmUnknownHypervisor;
  }

  const std::string vendor = ReadTrimmed(files, "sys/class/dmi/id/sys_vendor");
  const std::string product = ReadTrimmed(files, "sys/class/dmi/id/product_name");
  if (vendor == "Amazon EC2") {
    // Bare-metal instances are named "<family>.metal" ("c6g.metal"); every
    // other instance runs under the Nitro hypervisor, which is KVM-based.
    return EndsWith(product, ".metal") ? kVmNone : kVmKvm;
  }
  // Microsoft also sells physical machines under this vendor name, so the product name has to tell
  // them from guests before the table is searched.
  if (vendor == "Microsoft Corporation" && product != "Virtual Machine") return kVmNone;
  for (const DmiVendor& known : kDmiVendors) {
    if (vendor == known.vendor) return known.code;
  }
  return kVmNone;
}

Arm64ProcessorFacts::Arm64ProcessorFacts(const FileSystem& files, std::optional<std::uint64_t> processorMidr,
                                         std::optional<std::uint64_t> processorRevidr) {
  bool haveRevidr = false;
  for (const std::string& cpu : CpuDirectories(files)) {
    const std::string registers = cpu + "/regs/identification/";
    if (const std::optional<std::uint32_t> midr = ReadRegister(files, registers + "midr_el1")) midrs_.push_back(*midr);
    if (!haveRevidr) {
      if (const std::optional<std::uint32_t> revidr = ReadRegister(files, registers + "revidr_el1")) {
        revidr_ = *revidr;
        haveRevidr = true;
      }
    }
  }
  // CPUs with identical cores collapse into one value: eight CPUs of two core types leave two
  // words.
  SortDistinct(midrs_);
  // The passed-in REVIDR is used only together with the passed-in MIDR, and does not replace one
  // already read from sysfs.
  if (midrs_.empty() && processorMidr) {
    midrs_.push_back(static_cast<std::uint32_t>(*processorMidr));
    if (!haveRevidr && processorRevidr) revidr_ = static_cast<std::uint32_t>(*processorRevidr);
  }
  if (midrs_.empty()) {
    if (const std::optional<std::string> cpuinfo = files.ReadFile("proc/cpuinfo")) midrs_ = MidrsFromCpuinfo(*cpuinfo);
  }
  // The list is sorted by now, so cutting it keeps the smallest values.
  if (midrs_.size() > kMidrWords) midrs_.resize(kMidrWords);
  vmCode_ = Arm64VmCode(files);
}

CpuidRegisters Arm64ProcessorFacts::Read(std::uint32_t leaf) const {
  CpuidRegisters registers;
  // Positions past the last value read as zero.
  auto midr = [this](std::size_t i) { return i < midrs_.size() ? midrs_[i] : 0U; };
  if (leaf == kCpuidBasicLeaf) {
    registers.eax = midr(0);
    registers.ebx = midr(1);
    registers.ecx = midr(2);
    registers.edx = midr(3);
  } else if (leaf == kCpuidFeatureLeaf) {
    registers.eax = revidr_;
    if (vmCode_ != kVmNone) registers.ecx = kHypervisorPresentBit;
  } else if (leaf == kCpuidHypervisorLeaf && vmCode_ != kVmNone) {
    registers.eax = kCpuidHypervisorLeaf;
    for (const VmVendor& known : kVmVendors) {
      // If no table entry has this code, the three signature registers stay zero.
      if (known.code != vmCode_) continue;
      std::uint8_t signature[12];
      std::memcpy(signature, known.signature, sizeof signature);
      // The twelve signature bytes go to EBX, ECX and EDX in that order, unlike the EBX, EDX, ECX
      // order of an x86 leaf 0 vendor string. Little-endian loading puts the first character in
      // the lowest byte.
      registers.ebx = LoadLe32(signature);
      registers.ecx = LoadLe32(signature + 4);
      registers.edx = LoadLe32(signature + 8);
      break;
    }
  }
  return registers;
}

std::optional<std::uint64_t> Arm64ReadMidr() noexcept {
#if MACHPRINT_HAVE_ARM64_MRS
  // User code may not read this register directly; the kernel traps the instruction and supplies
  // the value where it advertises HWCAP_CPUID. Without that flag the instruction would end the
  // process with SIGILL.
  if ((getauxval(AT_HWCAP) & HWCAP_CPUID) != 0) {
    std::uint64_t value = 0;
    asm volatile("mrs %0, MIDR_EL1" : "=r"(value));
    return value;
  }
#endif
  return std::nullopt;
}

std::optional<std::uint64_t> Arm64ReadRevidr() noexcept {
#if MACHPRINT_HAVE_ARM64_MRS
  // The same flag must be tested before this read, for the same reason.
  if ((getauxval(AT_HWCAP) & HWCAP_CPUID) != 0) {
    std::uint64_t value = 0;
    asm volatile("mrs %0, REVIDR_EL1" : "=r"(value));
    return value;
  }
#endif
  return std::nullopt;
}

}  // namespace machprint
