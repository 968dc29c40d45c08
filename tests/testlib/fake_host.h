#ifndef MACHPRINT_TESTS_TESTLIB_FAKE_HOST_H_
#define MACHPRINT_TESTS_TESTLIB_FAKE_HOST_H_

// A recording HostSource described as data. It behaves like the platform
// calls it stands for: the computer name is written as GetComputerNameA
// writes it (nothing when it does not fit), a lookup with buffers smaller
// than the SID or domain name fails with 122, and converted SID texts are
// heap blocks that must come back through FreeSidText exactly once. Any one
// call that can fail on the system can be made to fail (failCall); the
// fake's own allocations (the texts included, the system's) are exempt from
// the tracking allocator's numbering.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/processor_id.h"
#include "collectors/windows/host_protocol.h"
#include "testlib/event_log.h"
#include "testlib/tracking_allocator.h"

namespace machprint::testing {

// What one LookupAccountName call answers. On failure the two sizes are
// written back as the platform writes the sizes it needs; on success of a
// call with buffers, `sid` and the domain are written into them.
struct FakeLookup {
  bool succeeds = false;
  std::uint32_t lastError = kErrorInsufficientBuffer;
  std::uint32_t sidSize = 0;
  std::uint32_t domainSize = 0;
};

// What the fake saw of one LookupAccountName call.
struct LookupCall {
  std::string accountName;
  bool sidBuffer = false;
  std::uint32_t sidSize = 0;
  bool domainBuffer = false;
  std::uint32_t domainSize = 0;
  bool buffersZeroFilled = false;  // every byte of both buffers was zero on entry
};

struct FakeHostData {
  std::uint32_t processors = 4;
  bool memorySucceeds = true;
  std::uint64_t memoryBytes = 8589934592ULL;  // 8 GiB
  std::string computerName = "WORKSTATION";
  // S-1-5-21-1-2-3 in binary form, and the domain written by a second lookup.
  std::vector<std::uint8_t> sid = {1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  std::string domain = "WORKSTATION";
  FakeLookup firstLookup{false, kErrorInsufficientBuffer, 24, 12};
  FakeLookup secondLookup{true, 0, 24, 11};
  bool conversionSucceeds = true;
  std::string sidText = "S-1-5-21-1-2-3";
  std::map<std::uint32_t, CpuidRegisters> cpuid;  // leaves not listed read as zero
  bool cpuidThrows = false;                       // every CPUID read throws
  // The call numbered so fails (CallFaults; 0: none): the memory status, the
  // name (nothing written), a lookup (error 1332) or the SID's conversion.
  long failCall = 0;

  // The account lookup as the system makes it when the account maps to a SID
  // whose text is `text`: sizes first, then the SID and the domain.
  void AccountMapsTo(std::string text) {
    sidText = std::move(text);
    const auto sidSize = static_cast<std::uint32_t>(sid.size());
    const auto domainSize = static_cast<std::uint32_t>(domain.size());
    firstLookup = {false, kErrorInsufficientBuffer, sidSize, domainSize + 1};
    secondLookup = {true, 0, sidSize, domainSize};
  }
  // The system cannot map the account: the first lookup fails.
  void NoAccount() { firstLookup = {false, kErrorNoneMapped, 0, 0}; }
};

class FakeHostSource final : public HostSource {
 public:
  explicit FakeHostSource(FakeHostData data) : data_(std::move(data)), faults_(data_.failCall) {}
  ~FakeHostSource() override {
    for (char* text : outstanding_) delete[] text;
  }
  FakeHostSource(const FakeHostSource&) = delete;
  FakeHostSource& operator=(const FakeHostSource&) = delete;

  std::uint32_t NumberOfProcessors() override {
    tracking::ExemptScope exempt;
    log_.Add("NumberOfProcessors");
    return data_.processors;
  }
  bool TotalPhysicalMemory(std::uint64_t& bytes) override {
    tracking::ExemptScope exempt;
    log_.Add("TotalPhysicalMemory");
    if (faults_.Fails("TotalPhysicalMemory")) return false;
    if (data_.memorySucceeds) bytes = data_.memoryBytes;
    return data_.memorySucceeds;
  }
  void ComputerName(char* field) override {
    tracking::ExemptScope exempt;
    log_.Add("ComputerName");
    fieldWasZero_ = std::all_of(field, field + 16, [](char c) { return c == 0; });
    if (faults_.Fails("ComputerName")) return;
    if (data_.computerName.size() < 16) {
      std::memcpy(field, data_.computerName.c_str(), data_.computerName.size() + 1);
    }
  }
  bool LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize, char* domain,
                         std::uint32_t& domainSize) override {
    tracking::ExemptScope exempt;
    LookupCall call;
    call.accountName = accountName;
    call.sidBuffer = sid != nullptr;
    call.sidSize = sidSize;
    call.domainBuffer = domain != nullptr;
    call.domainSize = domainSize;
    // Reading the whole of both buffers also lets the address sanitizer catch
    // a buffer smaller than the size that comes with it.
    call.buffersZeroFilled =
        (sid == nullptr || std::all_of(sid, sid + sidSize, [](auto b) { return b == 0; })) &&
        (domain == nullptr || std::all_of(domain, domain + domainSize, [](char c) { return c == 0; }));
    lookups_.push_back(call);
    log_.Add("LookupAccountName " + call.accountName);
    if (faults_.Fails(sid == nullptr ? "LookupAccountName size" : "LookupAccountName")) {
      lastError_ = kErrorNoneMapped;
      return false;
    }

    const FakeLookup& answer = lookups_.size() == 1 ? data_.firstLookup : data_.secondLookup;
    if (lookups_.size() > 2 || !answer.succeeds) {
      lastError_ = lookups_.size() > 2 ? kErrorNoneMapped : answer.lastError;
      if (lastError_ == kErrorInsufficientBuffer) {
        sidSize = answer.sidSize;
        domainSize = answer.domainSize;
      }
      return false;
    }
    if (sid != nullptr && domain != nullptr) {
      if (sidSize < data_.sid.size() || domainSize < data_.domain.size() + 1) {
        lastError_ = kErrorInsufficientBuffer;
        sidSize = static_cast<std::uint32_t>(data_.sid.size());
        domainSize = static_cast<std::uint32_t>(data_.domain.size() + 1);
        return false;
      }
      std::memcpy(sid, data_.sid.data(), data_.sid.size());
      std::memcpy(domain, data_.domain.c_str(), data_.domain.size() + 1);
    }
    sidSize = answer.sidSize;
    domainSize = answer.domainSize;
    lastError_ = 0;
    return true;
  }
  std::uint32_t LastError() override {
    tracking::ExemptScope exempt;
    log_.Add("LastError");
    return lastError_;
  }
  bool ConvertSidToString(const std::uint8_t* sid, char*& text) override {
    tracking::ExemptScope exempt;
    log_.Add("ConvertSidToString");
    convertedSid_.assign(sid, sid + data_.sid.size());
    if (faults_.Fails("ConvertSidToString")) return false;
    if (!data_.conversionSucceeds) return false;
    text = new char[data_.sidText.size() + 1];
    std::memcpy(text, data_.sidText.c_str(), data_.sidText.size() + 1);
    outstanding_.insert(text);
    ++textsMade_;
    return true;
  }
  void FreeSidText(char* text) noexcept override {
    tracking::ExemptScope exempt;
    log_.Add("FreeSidText");
    if (outstanding_.erase(text) == 1) {
      delete[] text;
      ++textsFreed_;
    } else {
      ++badFrees_;
    }
  }
  // The machine's CPUID (data.cpuid), read through the platform's seam and
  // logged with the host calls as "Cpuid <leaf>".
  const CpuidReader& cpu() const { return cpu_; }

  const EventLog& log() const { return log_; }
  // The calls that can fail, in the order made (CallFaults).
  const std::vector<std::string>& calls() const { return faults_.calls(); }
  const std::vector<LookupCall>& lookups() const { return lookups_; }
  // The SID bytes that reached the conversion (as many as the fake's SID has).
  const std::vector<std::uint8_t>& convertedSid() const { return convertedSid_; }
  bool nameFieldWasZero() const { return fieldWasZero_; }
  int textsMade() const { return textsMade_; }
  int textsFreed() const { return textsFreed_; }
  // Texts made and not freed (yet).
  int textLeaks() const { return static_cast<int>(outstanding_.size()); }
  // FreeSidText calls with a pointer that was not an outstanding text.
  int badFrees() const { return badFrees_; }

 private:
  class Cpu final : public CpuidReader {
   public:
    explicit Cpu(const FakeHostSource& host) : host_(host) {}
    CpuidRegisters Read(std::uint32_t leaf) const override {
      tracking::ExemptScope exempt;
      host_.log_.Add("Cpuid " + std::to_string(leaf));
      if (host_.data_.cpuidThrows) throw std::runtime_error("CPUID read failed");
      const auto it = host_.data_.cpuid.find(leaf);
      return it == host_.data_.cpuid.end() ? CpuidRegisters{} : it->second;
    }

   private:
    const FakeHostSource& host_;
  };

  FakeHostData data_;
  CallFaults faults_;
  mutable EventLog log_;  // CPUID reads are const and logged too
  Cpu cpu_{*this};
  std::vector<LookupCall> lookups_;
  std::vector<std::uint8_t> convertedSid_;
  std::set<char*> outstanding_;
  std::uint32_t lastError_ = 0;
  bool fieldWasZero_ = false;
  int textsMade_ = 0;
  int textsFreed_ = 0;
  int badFrees_ = 0;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FAKE_HOST_H_
