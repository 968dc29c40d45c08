// A small in-memory Platform for the GetHwid core: the facts are plain data,
// the sources hand them out through the narrow interfaces the collectors use.
#ifndef MACHPRINT_TESTS_EXPORT_FAKE_PLATFORM_H_
#define MACHPRINT_TESTS_EXPORT_FAKE_PLATFORM_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collectors/adapter_source.h"
#include "collectors/host_source.h"
#include "collectors/inventory_source.h"
#include "record/machine_record.h"
#include "collectors/platform.h"
#include "fakes/fake_cpu.h"

namespace machprint::testing_export {

// One inventory object: property name -> string value. A property that is
// not in the map is reported as missing.
using FakeObject = std::vector<std::pair<std::u16string, std::u16string>>;

// A test fills in one of these, and both the fake sources and the expectation helpers in
// call_support.h read it. A field changed here therefore moves the computed result and the
// expected one together.
struct FakeFacts {
  // Any nonzero value makes ExpectedRecord leave the memory, processor, CPUID and adapter fields
  // zero, and makes ExpectedText drop the disk Size entry.
  std::uint8_t indicator = 0;

  // Inventory.
  HResult locatorResult = kSOk;
  // This matters only when locatorResult succeeds, because CreateLocator fails first and there is
  // then no locator to connect with.
  HResult connectResult = kSOk;
  std::vector<FakeObject> firmware;
  // ExpectedText starts each disk with its own "@DIS" line, so a disk with no properties still
  // changes the text.
  std::vector<FakeObject> disks;
  bool conversionThrows = false;  // ToWideText raises InventoryError

  // Host.
  std::uint32_t processors = 8;
  bool memoryKnown = true;
  // The expected record holds whole mebibytes: 16 << 30 bytes shifted right by 20 is 16384.
  std::uint64_t memoryBytes = 16ULL << 30;
  // The expected record puts the name at offset 304 and the SID text at 320, so a name has 16
  // bytes at most. This one uses 13.
  std::string computerName = "BUILD-HOST-07";
  std::string sidText = "S-1-5-21-3623811015-3361044348-30300820";  // empty: lookup fails
  // The register order is EAX, EBX, ECX, EDX, while the vendor text reads EBX, EDX, ECX; that is
  // why "ntel" stands before "ineI" here.
  std::map<std::uint32_t, CpuidRegisters> cpuid = {
      {0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69}},  // "GenuineIntel"
      {1, {0x000906EA, 0x11, 0x22, 0x33}},
  };

  // Adapters, in list order.
  std::vector<AdapterInfo> adapters;
};

inline AdapterInfo Ethernet(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                            std::uint8_t b4, std::uint8_t b5, std::uint32_t type = 6) {
  AdapterInfo info;
  info.addressLength = 6;
  const std::uint8_t bytes[6] = {b0, b1, b2, b3, b4, b5};
  std::memcpy(info.address, bytes, 6);
  info.type = type;
  return info;
}

// A machine with one firmware object, one disk and two adapters.
inline FakeFacts TypicalMachine() {
  FakeFacts facts;
  // BuildNumber is left out on purpose of the data: Get reports it as missing, and the expected
  // text has no "@BN" line.
  facts.firmware = {{{u"Name", u"Default System BIOS"},
                     {u"Manufacturer", u"Example Firmware Inc."},
                     {u"SerialNumber", u"SN-0042"},
                     {u"Version", u"EXMPL - 1072009"}}};
  facts.disks = {{{u"Model", u"Example SSD 1TB"}, {u"SerialNumber", u"DSK-7781"}, {u"Size", u"1000202273280"}}};
  // List order differs from slot order. Read as little-endian numbers the addresses are
  // 0x5E4D3C2B1A00 and 0x010000000010, so the second adapter is expected in the first slot.
  facts.adapters = {Ethernet(0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E), Ethernet(0x10, 0x00, 0x00, 0x00, 0x00, 0x01)};
  return facts;
}

// Holds one property at a time: Set fills it from FakeInventoryObject::Get, and Clear returns it
// to Empty for the next use.
class FakeValue final : public PropertyValue {
 public:
  explicit FakeValue(const FakeFacts& facts) : facts_(facts) {}
  void Clear() noexcept override {
    kind_ = ValueKind::Empty;
    text_.clear();
  }
  ValueKind Kind() const noexcept override { return kind_; }
  std::u16string ToWideText() const override {
    // The throw comes from the conversion and not from Get, so the property has already been
    // reported as found when the failure appears.
    if (facts_.conversionThrows) throw InventoryError(kEFail);
    return text_;
  }
  void Set(const std::u16string& text) {
    kind_ = ValueKind::String;
    text_ = text;
  }

 private:
  const FakeFacts& facts_;
  ValueKind kind_ = ValueKind::Empty;
  std::u16string text_;
};

class FakeInventoryObject final : public InventoryObject {
 public:
  explicit FakeInventoryObject(const FakeObject& object) : object_(object) {}
  // Returns the first entry with this name. On a miss the holder keeps whatever it had, so a
  // caller has to go by the result and not by the value.
  HResult Get(const char16_t* name, PropertyValue& value) override {
    for (const auto& [property, text] : object_) {
      if (property == name) {
        // The downcast relies on the holder coming from FakeInventory::MakeValueHolder, which
        // creates nothing but FakeValue.
        static_cast<FakeValue&>(value).Set(text);
        return kSOk;
      }
    }
    return static_cast<HResult>(0x80041002U);  // not found
  }

 private:
  // Refers into the platform's facts, as do the enumerator and connection, so none of these
  // objects may outlive the FakePlatform.
  const FakeObject& object_;
};

class FakeEnumerator final : public InventoryEnumerator {
 public:
  explicit FakeEnumerator(const std::vector<FakeObject>& objects) : objects_(objects) {}
  HResult Next(std::unique_ptr<InventoryObject>& object, std::uint32_t& returned) override {
    // This is a success code, not a failure, and object and returned stay untouched. A loop that
    // tests only for failure would not see the end.
    if (next_ >= objects_.size()) return 1;  // S_FALSE: no more objects
    object = std::make_unique<FakeInventoryObject>(objects_[next_++]);
    returned = 1;
    return kSOk;
  }

 private:
  const std::vector<FakeObject>& objects_;
  std::size_t next_ = 0;
};

class FakeConnection final : public InventoryConnection {
 public:
  explicit FakeConnection(const FakeFacts& facts) : facts_(facts) {}
  HResult ExecQuery(const char16_t*, const char16_t* query,
                    std::unique_ptr<InventoryEnumerator>& enumerator) override {
    // Only the class name in the query text is looked at. Any query that does not mention
    // Win32_BIOS gets the disks.
    const bool firmware = std::u16string_view(query).find(u"Win32_BIOS") != std::u16string_view::npos;
    enumerator = std::make_unique<FakeEnumerator>(firmware ? facts_.firmware : facts_.disks);
    return kSOk;
  }

 private:
  const FakeFacts& facts_;
};

class FakeLocator final : public InventoryLocator {
 public:
  explicit FakeLocator(const FakeFacts& facts) : facts_(facts) {}
  HResult ConnectServer(const char16_t*, std::unique_ptr<InventoryConnection>& connection) override {
    // On failure the connection pointer is left as the caller passed it.
    if (Failed(facts_.connectResult)) return facts_.connectResult;
    connection = std::make_unique<FakeConnection>(facts_);
    return kSOk;
  }

 private:
  const FakeFacts& facts_;
};

class FakeInventory final : public InventorySource {
 public:
  explicit FakeInventory(const FakeFacts& facts) : facts_(facts) {}
  HResult CreateLocator(std::unique_ptr<InventoryLocator>& locator) override {
    if (Failed(facts_.locatorResult)) return facts_.locatorResult;
    locator = std::make_unique<FakeLocator>(facts_);
    return kSOk;
  }
  std::unique_ptr<PropertyValue> MakeValueHolder() override { return std::make_unique<FakeValue>(facts_); }
  // The test texts are ASCII.
  std::string WideToNarrow(std::u16string_view text) override {
    std::string narrow;
    narrow.reserve(text.size());
    for (char16_t c : text) narrow.push_back(static_cast<char>(c));
    return narrow;
  }

 private:
  const FakeFacts& facts_;
};

// Host facts. Called from a collector that must not throw, so nothing here
// allocates with a throwing allocator.
class FakeHost final : public HostSource {
 public:
  explicit FakeHost(const FakeFacts& facts) : facts_(facts) {}

  std::uint32_t NumberOfProcessors() override { return facts_.processors; }
  bool TotalPhysicalMemory(std::uint64_t& bytes) override {
    // The amount is written even when the call reports failure, so a caller that ignores the
    // result picks up a plausible number.
    bytes = facts_.memoryBytes;
    return facts_.memoryKnown;
  }
  void ComputerName(char* field) override {
    // The field is the record's own: remember where the record is.
    recordAddress = reinterpret_cast<std::uintptr_t>(field) - kComputerNameOffset;
    // No terminator is copied; the bytes after the name keep what the record held before.
    std::memcpy(field, facts_.computerName.data(), facts_.computerName.size());
  }
  // Follows the two-call pattern: a call with null or short buffers gets the sizes 24 and 8 and an
  // insufficient-buffer error, and a second call with buffers that large succeeds. The account
  // name is ignored.
  bool LookupAccountName(const char*, std::uint8_t* sid, std::uint32_t& sidSize, char* domain,
                         std::uint32_t& domainSize) override {
    // Checked before the sizes, so an empty SID text fails at the first call with an error other
    // than insufficient buffer.
    if (facts_.sidText.empty()) {
      lastError_ = 1332;  // none mapped
      return false;
    }
    if (sid == nullptr || domain == nullptr || sidSize < kSidSize || domainSize < kDomainSize) {
      sidSize = kSidSize;
      domainSize = kDomainSize;
      lastError_ = kErrorInsufficientBuffer;
      return false;
    }
    std::memset(sid, 0x5A, kSidSize);
    // Seven characters and the terminator fill kDomainSize exactly.
    std::memcpy(domain, "BUILD-H", kDomainSize);
    return true;
  }
  std::uint32_t LastError() override { return lastError_; }
  // The binary SID is not read; the text comes straight from the facts. The caller owns the block
  // and hands it back through FreeSidText.
  bool ConvertSidToString(const std::uint8_t*, char*& text) override {
    text = new (std::nothrow) char[facts_.sidText.size() + 1];
    if (text == nullptr) return false;
    std::memcpy(text, facts_.sidText.c_str(), facts_.sidText.size() + 1);
    return true;
  }
  void FreeSidText(char* text) noexcept override { delete[] text; }

  // Stays zero until ComputerName runs, which lets a test tell whether the host collector got that
  // far.
  std::uintptr_t recordAddress = 0;

 private:
  static constexpr std::uint32_t kSidSize = 24;
  static constexpr std::uint32_t kDomainSize = 8;
  const FakeFacts& facts_;
  std::uint32_t lastError_ = 0;
};

// The adapter list is handed out as an array of AdapterInfo.
class FakeAdapters final : public AdapterSource {
 public:
  explicit FakeAdapters(const FakeFacts& facts) : facts_(facts) {}
  // A null or short buffer gets the required size and an overflow error, so the caller allocates
  // and calls again. With no adapters the call fails at once and size is unchanged.
  std::uint32_t GetAdaptersInfo(void* buffer, std::uint32_t& size) override {
    if (facts_.adapters.empty()) return 232;  // no data
    const auto needed = static_cast<std::uint32_t>(facts_.adapters.size() * sizeof(AdapterInfo));
    if (buffer == nullptr || size < needed) {
      size = needed;
      return kErrorBufferOverflow;
    }
    std::memcpy(buffer, facts_.adapters.data(), needed);
    return kErrorSuccess;
  }
  void WalkAdapters(const void* buffer, std::uint32_t size, AdapterVisitor& visitor) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t offset = 0; offset + sizeof(AdapterInfo) <= size; offset += sizeof(AdapterInfo)) {
      AdapterInfo info;
      // Copying each entry out means the buffer needs no particular alignment. A partial entry at
      // the end is never visited, because the loop condition requires a whole one.
      std::memcpy(&info, bytes + offset, sizeof info);
      // The visitor ends the walk early by returning false.
      if (!visitor.Visit(info)) return;
    }
  }

 private:
  const FakeFacts& facts_;
};

class FakePlatform final : public Platform {
 public:
  // Takes the facts by value, so later changes to the caller's copy have no effect on this
  // platform.
  explicit FakePlatform(FakeFacts facts)
      : facts_(std::move(facts)),
        cpu_(testing::LeavesIndicating(facts_.indicator, facts_.cpuid)),
        inventory_(facts_),
        host_(facts_),
        adapters_(facts_) {}

  const CpuidReader& Cpu() override { return cpu_; }
  InventorySource& Inventory() override { return inventory_; }
  HostSource& Host() override { return host_; }
  AdapterSource& Adapters() override { return adapters_; }

  const FakeFacts& facts() const { return facts_; }
  std::uintptr_t recordAddress() const { return host_.recordAddress; }
  testing::RecordedCpuid& cpu() { return cpu_; }

 private:
  // Must stay the first member: members are initialized in declaration order, and cpu_ is built
  // from these facts while the three sources keep references to them.
  FakeFacts facts_;
  testing::RecordedCpuid cpu_;
  FakeInventory inventory_;
  FakeHost host_;
  FakeAdapters adapters_;
};

}  // namespace machprint::testing_export

#endif  // MACHPRINT_TESTS_EXPORT_FAKE_PLATFORM_H_
