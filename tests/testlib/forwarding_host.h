#ifndef MACHPRINT_TESTS_TESTLIB_FORWARDING_HOST_H_
#define MACHPRINT_TESTS_TESTLIB_FORWARDING_HOST_H_

#include <cstdint>

#include "collectors/windows/host_protocol.h"

namespace machprint::testing {

// A HostSource that passes every call on to another one; a test derives from
// it and overrides only the calls it changes.
class ForwardingHostSource : public HostSource {
 public:
  explicit ForwardingHostSource(HostSource& inner) : inner_(inner) {}

  std::uint32_t NumberOfProcessors() override { return inner_.NumberOfProcessors(); }
  bool TotalPhysicalMemory(std::uint64_t& bytes) override { return inner_.TotalPhysicalMemory(bytes); }
  void ComputerName(char* field) override { inner_.ComputerName(field); }
  bool LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize, char* domain,
                         std::uint32_t& domainSize) override {
    return inner_.LookupAccountName(accountName, sid, sidSize, domain, domainSize);
  }
  std::uint32_t LastError() override { return inner_.LastError(); }
  bool ConvertSidToString(const std::uint8_t* sid, char*& text) override {
    return inner_.ConvertSidToString(sid, text);
  }
  void FreeSidText(char* text) noexcept override { inner_.FreeSidText(text); }

 private:
  HostSource& inner_;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FORWARDING_HOST_H_
