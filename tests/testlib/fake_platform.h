// The one fake Platform: the recording fakes of a machine described as data
// (FakeMachine; CPUID comes from the host fake), behind decorators that can
// make any one platform operation fail. Every call of an operation that has
// a failure result on the platform is numbered, and the numbered operation
// `failOperation` (0: none) answers with that failure instead of asking the
// fake. Each operation fails the way the platform call it stands for fails:
// an HRESULT for the COM calls (and the InventoryError the conversions
// raise), false or nothing written for the host calls, an error code for the
// adapter queries.
//
// The fakes' own bookkeeping allocates; it runs under a
// tracking::ExemptScope so that the allocation-failure tests fail only the
// library's allocations (the scope is header-only: executables without the
// tracking allocator use the fakes all the same).
#ifndef MACHPRINT_TESTS_FAKES_FAKE_PLATFORM_H_
#define MACHPRINT_TESTS_FAKES_FAKE_PLATFORM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/platform.h"
#include "testlib/fake_adapters.h"
#include "testlib/fake_host.h"
#include "testlib/fake_inventory.h"
#include "record/machine_record.h"
#include "testlib/tracking_allocator.h"

namespace machprint::testing {

// A machine as the three recording fakes describe it. Give host.cpuid the
// leaves of the indicator wanted (LeavesIndicating in testlib/fake_cpu.h).
struct FakeMachine {
  FakeInventoryData inventory;
  FakeHostData host;
  FakeAdapterData adapters;
};

// The failures injected.
inline constexpr HResult kInjectedCoFailure = kCoNotInitialized;
inline constexpr HResult kInjectedWbemFailure = kWbemEFailed;
inline constexpr HResult kInjectedConversion = kDispTypeMismatch;
inline constexpr HResult kInjectedNoTranslation = kNoUnicodeTranslation;
inline constexpr std::uint32_t kInjectedLookupError = kErrorNoneMapped;
inline constexpr std::uint32_t kInjectedAdapterError = kErrorNotSupported;

// Numbers the operations and says which one fails.
class FaultSchedule {
 public:
  explicit FaultSchedule(long failAt) : failAt_(failAt) {}

  // Counts one operation, named by the parts given (a UTF-16 part is
  // ASCII); true when it is the one to fail. The name is built here, where
  // its allocations are exempt.
  bool Fails(std::string_view part, std::string_view more = {}, std::u16string_view property = {}) {
    tracking::ExemptScope exempt;
    std::string name(part);
    name.append(more);
    if (!property.empty()) name.push_back('.');
    for (char16_t c : property) name.push_back(static_cast<char>(c));
    operations_.push_back(std::move(name));
    return static_cast<long>(operations_.size()) == failAt_;
  }
  const std::vector<std::string>& operations() const { return operations_; }

 private:
  long failAt_;
  std::vector<std::string> operations_;
};

namespace platform_detail {

class Holder final : public PropertyValue {
 public:
  Holder(std::unique_ptr<PropertyValue> inner, FaultSchedule& faults) : inner_(std::move(inner)), faults_(faults) {}
  ~Holder() override {
    tracking::ExemptScope exempt;
    inner_.reset();
  }
  void Clear() noexcept override {
    tracking::ExemptScope exempt;
    inner_->Clear();
  }
  ValueKind Kind() const noexcept override { return inner_->Kind(); }
  std::u16string ToWideText() const override {
    if (faults_.Fails("ToWideText")) throw InventoryError(kInjectedConversion);
    tracking::ExemptScope exempt;
    return inner_->ToWideText();
  }
  PropertyValue& inner() { return *inner_; }

 private:
  std::unique_ptr<PropertyValue> inner_;
  FaultSchedule& faults_;
};

class Object final : public InventoryObject {
 public:
  Object(std::unique_ptr<InventoryObject> inner, std::string label, FaultSchedule& faults)
      : inner_(std::move(inner)), label_(std::move(label)), faults_(faults) {}
  ~Object() override {
    tracking::ExemptScope exempt;
    inner_.reset();
  }
  HResult Get(const char16_t* name, PropertyValue& value) override {
    if (faults_.Fails("Get ", label_, name)) return kWbemENotFound;
    tracking::ExemptScope exempt;
    return inner_->Get(name, static_cast<Holder&>(value).inner());
  }

 private:
  std::unique_ptr<InventoryObject> inner_;
  std::string label_;
  FaultSchedule& faults_;
};

class Enumerator final : public InventoryEnumerator {
 public:
  Enumerator(std::unique_ptr<InventoryEnumerator> inner, std::string label, FaultSchedule& faults)
      : inner_(std::move(inner)), label_(std::move(label)), faults_(faults) {}
  ~Enumerator() override {
    tracking::ExemptScope exempt;
    inner_.reset();
  }
  HResult Next(std::unique_ptr<InventoryObject>& object, std::uint32_t& returned) override {
    if (faults_.Fails("Next ", label_)) return kInjectedWbemFailure;
    tracking::ExemptScope exempt;
    std::unique_ptr<InventoryObject> inner;
    const HResult hr = inner_->Next(inner, returned);
    if (inner) object = std::make_unique<Object>(std::move(inner), label_ + "#" + std::to_string(objects_++), faults_);
    return hr;
  }

 private:
  std::unique_ptr<InventoryEnumerator> inner_;
  std::string label_;
  FaultSchedule& faults_;
  int objects_ = 0;
};

class Connection final : public InventoryConnection {
 public:
  Connection(std::unique_ptr<InventoryConnection> inner, FaultSchedule& faults)
      : inner_(std::move(inner)), faults_(faults) {}
  ~Connection() override {
    tracking::ExemptScope exempt;
    inner_.reset();
  }
  HResult ExecQuery(const char16_t* language, const char16_t* query,
                    std::unique_ptr<InventoryEnumerator>& enumerator) override {
    const bool firmware = std::u16string_view(query) == kFirmwareQuery;
    const char* label = firmware ? "bios" : "disk";
    if (faults_.Fails("ExecQuery ", label)) return kInjectedWbemFailure;
    tracking::ExemptScope exempt;
    std::unique_ptr<InventoryEnumerator> inner;
    const HResult hr = inner_->ExecQuery(language, query, inner);
    if (inner) enumerator = std::make_unique<Enumerator>(std::move(inner), label, faults_);
    return hr;
  }

 private:
  std::unique_ptr<InventoryConnection> inner_;
  FaultSchedule& faults_;
};

class Locator final : public InventoryLocator {
 public:
  Locator(std::unique_ptr<InventoryLocator> inner, FaultSchedule& faults) : inner_(std::move(inner)), faults_(faults) {}
  ~Locator() override {
    tracking::ExemptScope exempt;
    inner_.reset();
  }
  HResult ConnectServer(const char16_t* nameSpace, std::unique_ptr<InventoryConnection>& connection) override {
    if (faults_.Fails("ConnectServer")) return kInjectedWbemFailure;
    tracking::ExemptScope exempt;
    std::unique_ptr<InventoryConnection> inner;
    const HResult hr = inner_->ConnectServer(nameSpace, inner);
    if (inner) connection = std::make_unique<Connection>(std::move(inner), faults_);
    return hr;
  }

 private:
  std::unique_ptr<InventoryLocator> inner_;
  FaultSchedule& faults_;
};

class Inventory final : public InventorySource {
 public:
  Inventory(InventorySource& inner, FaultSchedule& faults) : inner_(inner), faults_(faults) {}
  HResult CreateLocator(std::unique_ptr<InventoryLocator>& locator) override {
    if (faults_.Fails("CreateLocator")) return kInjectedCoFailure;
    tracking::ExemptScope exempt;
    std::unique_ptr<InventoryLocator> inner;
    const HResult hr = inner_.CreateLocator(inner);
    if (inner) locator = std::make_unique<Locator>(std::move(inner), faults_);
    return hr;
  }
  std::unique_ptr<PropertyValue> MakeValueHolder() override {
    tracking::ExemptScope exempt;
    return std::make_unique<Holder>(inner_.MakeValueHolder(), faults_);
  }
  std::string WideToNarrow(std::u16string_view text) override {
    if (faults_.Fails("WideToNarrow")) throw InventoryError(kInjectedNoTranslation);
    tracking::ExemptScope exempt;
    return inner_.WideToNarrow(text);
  }

 private:
  InventorySource& inner_;
  FaultSchedule& faults_;
};

class Host final : public HostSource {
 public:
  Host(HostSource& inner, FaultSchedule& faults) : inner_(inner), faults_(faults) {}
  std::uint32_t NumberOfProcessors() override {
    tracking::ExemptScope exempt;
    return inner_.NumberOfProcessors();
  }
  bool TotalPhysicalMemory(std::uint64_t& bytes) override {
    if (faults_.Fails("TotalPhysicalMemory")) return false;
    tracking::ExemptScope exempt;
    return inner_.TotalPhysicalMemory(bytes);
  }
  void ComputerName(char* field) override {
    if (faults_.Fails("ComputerName")) return;
    tracking::ExemptScope exempt;
    inner_.ComputerName(field);
  }
  bool LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize, char* domain,
                         std::uint32_t& domainSize) override {
    injectedLookup_ = faults_.Fails(sid == nullptr ? "LookupAccountName size" : "LookupAccountName");
    if (injectedLookup_) return false;
    tracking::ExemptScope exempt;
    return inner_.LookupAccountName(accountName, sid, sidSize, domain, domainSize);
  }
  std::uint32_t LastError() override {
    if (injectedLookup_) return kInjectedLookupError;
    tracking::ExemptScope exempt;
    return inner_.LastError();
  }
  bool ConvertSidToString(const std::uint8_t* sid, char*& text) override {
    if (faults_.Fails("ConvertSidToString")) return false;
    tracking::ExemptScope exempt;
    return inner_.ConvertSidToString(sid, text);
  }
  void FreeSidText(char* text) noexcept override {
    tracking::ExemptScope exempt;
    inner_.FreeSidText(text);
  }

 private:
  HostSource& inner_;
  FaultSchedule& faults_;
  bool injectedLookup_ = false;
};

// CPUID goes through the host fake, which logs it; never injected.
class Cpu final : public CpuidReader {
 public:
  explicit Cpu(const CpuidReader& inner) : inner_(inner) {}
  CpuidRegisters Read(std::uint32_t leaf) const override {
    tracking::ExemptScope exempt;
    return inner_.Read(leaf);
  }

 private:
  const CpuidReader& inner_;
};

class Adapters final : public AdapterSource {
 public:
  Adapters(AdapterSource& inner, FaultSchedule& faults) : inner_(inner), faults_(faults) {}
  std::uint32_t GetAdaptersInfo(void* buffer, std::uint32_t& size) override {
    if (faults_.Fails(buffer == nullptr && !askedOnce_ ? "GetAdaptersInfo size" : "GetAdaptersInfo list")) {
      askedOnce_ = true;
      return kInjectedAdapterError;
    }
    askedOnce_ = true;
    tracking::ExemptScope exempt;
    return inner_.GetAdaptersInfo(buffer, size);
  }
  void WalkAdapters(const void* buffer, std::uint32_t size, AdapterVisitor& visitor) override {
    tracking::ExemptScope exempt;
    inner_.WalkAdapters(buffer, size, visitor);
  }

 private:
  AdapterSource& inner_;
  FaultSchedule& faults_;
  bool askedOnce_ = false;
};

}  // namespace platform_detail

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(FakeMachine machine, long failOperation = 0)
      : faults_(failOperation),
        inventory_(std::move(machine.inventory)),
        host_(std::move(machine.host)),
        adapters_(std::move(machine.adapters)),
        cpuDecorator_(host_.cpu()),
        inventoryDecorator_(inventory_, faults_),
        hostDecorator_(host_, faults_),
        adaptersDecorator_(adapters_, faults_) {}

  const CpuidReader& Cpu() override { return cpuDecorator_; }
  // The facts through the Windows call protocol over the recording fake, so
  // that its calls can fail like the other platform operations.
  InventoryFacts Inventory(bool withDiskSize) override { return ReadInventoryFacts(inventoryDecorator_, withDiskSize); }
  HostFacts Host() override { return ReadHostFacts(hostDecorator_); }
  // The list through the Windows call protocol over the recording fake, so
  // that its two queries can fail like the other platform operations.
  AdapterFacts Adapters() override { return ReadAdapterFacts(adaptersDecorator_); }

  const FaultSchedule& faults() const { return faults_; }
  const FakeInventorySource& inventory() const { return inventory_; }
  const FakeHostSource& host() const { return host_; }

 private:
  FaultSchedule faults_;
  FakeInventorySource inventory_;
  FakeHostSource host_;
  FakeAdapterSource adapters_;
  platform_detail::Cpu cpuDecorator_;
  platform_detail::Inventory inventoryDecorator_;
  platform_detail::Host hostDecorator_;
  platform_detail::Adapters adaptersDecorator_;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_FAKES_FAKE_PLATFORM_H_
