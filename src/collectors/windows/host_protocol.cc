// The host calls and how each failure maps to a fact.

#include "collectors/windows/host_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "record/machine_record.h"

namespace machprint {
namespace {

// The text form of the SID that the local account lookup gives for `name`.
// The two-step lookup is the size query followed by the real one.
std::optional<std::string> LookUpMachineSid(HostSource& source, const char* name) {
  std::uint32_t sidSize = 0;
  std::uint32_t domainSize = 0;
  if (source.LookupAccountName(name, nullptr, sidSize, nullptr, domainSize)) return std::nullopt;
  if (source.LastError() != kErrorInsufficientBuffer) return std::nullopt;
  if (sidSize == 0) return std::nullopt;
  if (domainSize == 0) return std::nullopt;

  // Exactly the reported sizes, zero-filled. Running out of memory here is a
  // failed lookup like any other: the SID is absent and collection goes on.
  // Declared domain first so the SID buffer is released first.
  std::unique_ptr<char[]> domain(new (std::nothrow) char[domainSize]());
  if (!domain) return std::nullopt;
  std::unique_ptr<std::uint8_t[]> sid(new (std::nothrow) std::uint8_t[sidSize]());
  if (!sid) return std::nullopt;

  if (!source.LookupAccountName(name, sid.get(), sidSize, domain.get(), domainSize)) return std::nullopt;

  char* text = nullptr;
  if (!source.ConvertSidToString(sid.get(), text)) return std::nullopt;
  if (text == nullptr) return std::nullopt;
  // Read no further than the record could hold.
  std::size_t length = 0;
  while (length < kMachineSidSize && text[length] != '\0') ++length;
  std::optional<std::string> result;
  if (length < kMachineSidSize) {
    // A copy that cannot be made is a failed step too.
    try {
      result.emplace(text, length);
    } catch (const std::bad_alloc&) {
      result.reset();
    }
  }
  source.FreeSidText(text);
  return result;
}

}  // namespace

HostFacts ReadHostFacts(HostSource& source) {
  HostFacts facts;
  facts.processorCount = source.NumberOfProcessors();
  std::uint64_t bytes = 0;
  if (source.TotalPhysicalMemory(bytes)) facts.physicalMemoryBytes = bytes;

  // The name is written straight into the zero-filled field, then read back
  // as the account name.
  source.ComputerName(facts.computerName.data());
  char name[kComputerNameSize];
  std::memcpy(name, facts.computerName.data(), kComputerNameSize);
  name[kComputerNameSize - 1] = '\0';

  facts.machineSid = LookUpMachineSid(source, name);
  return facts;
}

}  // namespace machprint
