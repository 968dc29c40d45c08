#include "collectors/linux/linux_host_source.h"

#include <cstdlib>
#include <cstring>

#include "collectors/linux/sysfs_parsing.h"

namespace machprint {
namespace {

// The lookup blob: "MID", the text length (1 to 255), the text, a zero byte.
constexpr std::uint8_t kBlobMagic[3] = {'M', 'I', 'D'};
constexpr std::size_t kBlobHeader = 4;
constexpr std::size_t kMaxIdText = 255;
// NetBIOS names, and so the buffer the name is asked for, stop at 15.
constexpr std::size_t kMaxComputerName = 15;

}  // namespace

std::optional<std::string> ReadMachineIdText(const FileSystem& fs) {
  const auto content = fs.ReadFile("etc/machine-id");
  if (!content) return std::nullopt;
  const std::string_view text = StripOneNewline(*content);
  if (text.empty() || text.size() > kMaxIdText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> ReadShortHostName(const FileSystem& fs) {
  const auto content = fs.ReadFile("proc/sys/kernel/hostname");
  if (!content) return std::nullopt;
  std::string_view name = StripOneNewline(*content);
  name = name.substr(0, name.find('.'));
  name = name.substr(0, name.find('\0'));
  return std::string(name);
}

bool FitsComputerName(std::string_view name) noexcept { return name.size() <= kMaxComputerName; }

std::uint32_t LinuxHostSource::NumberOfProcessors() {
  if (const auto present = fs_.ReadFile("sys/devices/system/cpu/present")) {
    if (const auto count = CountCpuList(*present)) return *count;
  }
  // Older or trimmed-down kernels: count the cpuN directories.
  std::uint32_t count = 0;
  for (const std::string& name : fs_.ListDir("sys/devices/system/cpu")) {
    if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
      ++count;
    }
  }
  return count;
}

bool LinuxHostSource::TotalPhysicalMemory(std::uint64_t& bytes) {
  const auto meminfo = fs_.ReadFile("proc/meminfo");
  if (!meminfo) return false;
  const auto total = ParseMemTotal(*meminfo);
  if (!total) return false;
  bytes = *total;
  return true;
}

void LinuxHostSource::ComputerName(char* field) {
  const auto name = ReadShortHostName(fs_);
  // A name that does not fit the 16-byte buffer is not written at all, as
  // the system call fails with a too-small buffer.
  if (!name || name->empty() || !FitsComputerName(*name)) return;
  std::memcpy(field, name->data(), name->size());
  field[name->size()] = '\0';
}

bool LinuxHostSource::LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize,
                                        char* domain, std::uint32_t& domainSize) {
  if (accountName == nullptr) {
    lastError_ = kErrorInvalidParameter;
    return false;
  }
  // A kept text serves the one lookup after it, unless that is a size query
  // again; only a fresh one is kept.
  const bool fresh = sid == nullptr || domain == nullptr || !keptIdText_;
  std::optional<std::string> text = fresh ? ReadMachineIdText(fs_) : std::move(keptIdText_);
  keptIdText_.reset();
  if (!text) {
    lastError_ = kErrorNoneMapped;
    return false;
  }
  // The machine account is found under any name given; its domain is the
  // name it was asked for, as for the local machine account.
  const std::size_t nameLength = std::strlen(accountName);
  const auto neededSid = static_cast<std::uint32_t>(kBlobHeader + text->size() + 1);
  const auto neededDomain = static_cast<std::uint32_t>(nameLength + 1);
  if (sid == nullptr || domain == nullptr || sidSize < neededSid || domainSize < neededDomain) {
    sidSize = neededSid;
    domainSize = neededDomain;
    lastError_ = kErrorInsufficientBuffer;
    if (fresh) keptIdText_ = std::move(text);
    return false;
  }
  std::memcpy(sid, kBlobMagic, sizeof kBlobMagic);
  sid[3] = static_cast<std::uint8_t>(text->size());
  std::memcpy(sid + kBlobHeader, text->data(), text->size());
  sid[kBlobHeader + text->size()] = 0;
  std::memcpy(domain, accountName, nameLength + 1);
  sidSize = neededSid;
  domainSize = static_cast<std::uint32_t>(nameLength);  // without the terminator on success
  lastError_ = 0;
  return true;
}

bool LinuxHostSource::ConvertSidToString(const std::uint8_t* sid, char*& text) {
  if (sid == nullptr || std::memcmp(sid, kBlobMagic, sizeof kBlobMagic) != 0 || sid[3] == 0) {
    lastError_ = kErrorInvalidSid;
    return false;
  }
  const std::size_t length = sid[3];
  if (sid[kBlobHeader + length] != 0 || std::memchr(sid + kBlobHeader, 0, length) != nullptr) {
    lastError_ = kErrorInvalidSid;
    return false;
  }
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    lastError_ = kErrorNotEnoughMemory;
    return false;
  }
  std::memcpy(copy, sid + kBlobHeader, length + 1);
  text = copy;
  return true;
}

void LinuxHostSource::FreeSidText(char* text) noexcept { std::free(text); }

}  // namespace machprint
