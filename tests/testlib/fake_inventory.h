#ifndef MACHPRINT_TESTS_TESTLIB_FAKE_INVENTORY_H_
#define MACHPRINT_TESTS_TESTLIB_FAKE_INVENTORY_H_

// A recording InventorySource (the management service's call protocol,
// collectors/windows/inventory_protocol.h) described entirely as data: whether the locator
// and the connection can be had, and per query text its result and the
// objects it yields, each a map from property name to a value.
//
//   FakeInventoryData data;
//   data.queries[kFirmwareQuery] = FakeQuery::Of("bios", {FakeObject{{
//       {u"Name", Text(u"Default System BIOS")}, {u"BuildNumber", Null()}}}});
//   FakeInventorySource source(data);
//   ... CollectOverProtocol(source, 0, text) ...
//   EXPECT_THAT(source.log().Matching("Release"), ElementsAre(...));
//   EXPECT_THAT(source.log().NotReleasedExactlyOnce(), IsEmpty());
//
// Every operation is logged in order; every locator, connection, enumerator,
// object and value holder is registered when made and counted when released.
// Any one call that can fail on the system can be made to fail (failCall).
// The fake's own allocations are exempt from the tracking allocator's
// numbering, so that an allocation-failure test fails only the protocol's.
// Queries are looked up by their exact text, so a query that differs by one
// character fails like an invalid query on the platform.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/collectors.h"
#include "collectors/inventory_format.h"
#include "collectors/windows/inventory_protocol.h"
#include "testlib/event_log.h"
#include "testlib/tracking_allocator.h"
#include "testlib/utf.h"

namespace machprint::testing {

// COM and OLE Automation results the fakes give besides the management
// service's own (collectors/windows/inventory_protocol.h).
inline constexpr HResult kDispTypeMismatch = static_cast<HResult>(0x80020005U);
inline constexpr HResult kCoNotInitialized = static_cast<HResult>(0x800401F0U);
inline constexpr HResult kNoUnicodeTranslation = static_cast<HResult>(0x80070459U);  // from Win32 1113

// One property of one object: what Get returns, the value's kind, and what
// the value converts to (the VT_BSTR content or the VariantChangeType result;
// it may hold zero characters, which the conversion cuts at).
struct FakeProperty {
  HResult getResult = kSOk;
  ValueKind kind = ValueKind::String;
  std::u16string text;
  HResult conversionError = kSOk;  // negative: ToWideText raises it
};

inline FakeProperty Text(std::u16string text) { return {kSOk, ValueKind::String, std::move(text), kSOk}; }
// A value of another type (for instance the VT_I8 disk size) and its text.
inline FakeProperty NonString(std::u16string text) { return {kSOk, ValueKind::Other, std::move(text), kSOk}; }
inline FakeProperty Null() { return {kSOk, ValueKind::Null, {}, kSOk}; }
inline FakeProperty EmptyValue() { return {kSOk, ValueKind::Empty, {}, kSOk}; }
inline FakeProperty GetFails(HResult result = kWbemENotFound) { return {result, ValueKind::Empty, {}, kSOk}; }
inline FakeProperty Unconvertible(HResult error = kDispTypeMismatch) { return {kSOk, ValueKind::Other, {}, error}; }

// A property missing from the map fails to read with kWbemENotFound.
struct FakeObject {
  std::map<std::u16string, FakeProperty> properties;
};

struct FakeQuery {
  std::string label = "query";  // names the enumerator and objects in the log
  HResult result = kSOk;
  bool deliversEnumerator = true;    // on success
  bool enumeratorOnFailure = false;  // handed back all the same on failure
  bool throwsOutOfMemory = false;    // the query's strings cannot be made
  std::vector<FakeObject> objects;
  // How Next answers once the objects are used up: the result, the count,
  // and whether an object is handed back all the same.
  HResult endResult = kWbemSFalse;
  std::uint32_t endReturned = 0;
  bool endHandsBackObject = false;

  static FakeQuery Of(std::string label, std::vector<FakeObject> objects) {
    FakeQuery q;
    q.label = std::move(label);
    q.objects = std::move(objects);
    return q;
  }
  static FakeQuery Failing(std::string label, HResult result = kWbemEInvalidQuery) {
    FakeQuery q;
    q.label = std::move(label);
    q.result = result;
    return q;
  }
};

struct FakeInventoryData {
  HResult createLocator = kSOk;
  bool locatorOnFailure = false;  // a locator handed back with a failure
  HResult connect = kSOk;
  bool connectionOnFailure = false;             // a connection handed back with a failure
  std::map<std::u16string, FakeQuery> queries;  // by exact query text
  // WideToNarrow raises `narrowError` for this exact input.
  std::optional<std::u16string> narrowFailsOn;
  HResult narrowError = kNoUnicodeTranslation;
  // The call numbered so fails (CallFaults; 0: none): the locator, the
  // connection, a query, an enumeration step or a property read with a
  // failing result, a conversion by raising InventoryError.
  long failCall = 0;

  // The usual setup: both queries succeed with the given objects.
  static FakeInventoryData Of(std::vector<FakeObject> firmware, std::vector<FakeObject> disks) {
    FakeInventoryData d;
    d.queries[kFirmwareQuery] = FakeQuery::Of("bios", std::move(firmware));
    d.queries[kDiskQuery] = FakeQuery::Of("disk", std::move(disks));
    return d;
  }
};

namespace inventory_detail {

struct State {
  explicit State(FakeInventoryData d) : data(std::move(d)), faults(data.failCall) {}
  FakeInventoryData data;
  CallFaults faults;
  EventLog log;
  int getsIntoUnclearedHolder = 0;  // a Get into a holder still holding a value
  int badNextArguments = 0;         // Next called with a non-empty slot or count
};
using StatePtr = std::shared_ptr<State>;

// Registers itself when made and counts its release when destroyed.
class Tracked {
 public:
  Tracked(StatePtr state, std::string label) : state_(std::move(state)), label_(std::move(label)) {
    tracking::ExemptScope exempt;
    state_->log.Made(label_);
  }
  ~Tracked() {
    tracking::ExemptScope exempt;
    state_->log.Released(label_);
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

 protected:
  State& state() const { return *state_; }
  const StatePtr& state_ptr() const { return state_; }
  const std::string& label() const { return label_; }

 private:
  StatePtr state_;
  std::string label_;
};

class Holder final : public PropertyValue, private Tracked {
 public:
  explicit Holder(StatePtr state) : Tracked(std::move(state), "holder") {}
  void Clear() noexcept override {
    tracking::ExemptScope exempt;
    state().log.Add("Clear");
    value_.reset();
  }
  ValueKind Kind() const noexcept override { return value_ ? value_->kind : ValueKind::Empty; }
  std::u16string ToWideText() const override {
    tracking::ExemptScope exempt;
    state().log.Add("ToWideText");
    if (state().faults.Fails("ToWideText")) throw InventoryError(kDispTypeMismatch);
    if (!value_ || value_->kind == ValueKind::Empty) return {};
    if (Failed(value_->conversionError)) throw InventoryError(value_->conversionError);
    if (value_->kind == ValueKind::Null) throw InventoryError(kDispTypeMismatch);  // as VariantChangeType
    const std::size_t zero = value_->text.find(u'\0');
    return value_->text.substr(0, zero);
  }
  void Set(const FakeProperty& value) {
    tracking::ExemptScope exempt;
    if (value_) ++state().getsIntoUnclearedHolder;
    value_ = value;
  }

 private:
  std::optional<FakeProperty> value_;
};

class Object final : public InventoryObject, private Tracked {
 public:
  Object(StatePtr state, std::string label, const FakeObject* spec)
      : Tracked(std::move(state), std::move(label)), spec_(spec) {}
  HResult Get(const char16_t* name, PropertyValue& value) override {
    tracking::ExemptScope exempt;
    const std::u16string key(name);
    state().log.Add("Get " + label() + "." + ToLogText(key));
    if (state().faults.Fails("Get " + label() + "." + ToLogText(key))) return kWbemENotFound;
    if (spec_ == nullptr) return kWbemENotFound;
    const auto it = spec_->properties.find(key);
    if (it == spec_->properties.end()) return kWbemENotFound;
    if (Failed(it->second.getResult)) return it->second.getResult;
    auto* holder = dynamic_cast<Holder*>(&value);
    if (holder == nullptr) return kEFail;  // not a holder of this source
    holder->Set(it->second);
    return it->second.getResult;
  }

 private:
  const FakeObject* spec_;
};

class Enumerator final : public InventoryEnumerator, private Tracked {
 public:
  Enumerator(StatePtr state, const FakeQuery* spec) : Tracked(std::move(state), "enum:" + spec->label), spec_(spec) {}
  HResult Next(std::unique_ptr<InventoryObject>& object, std::uint32_t& returned) override {
    tracking::ExemptScope exempt;
    if (object || returned != 0) ++state().badNextArguments;
    const std::string& name = spec_->label;
    if (state().faults.Fails("Next " + name)) {
      state().log.Add("Next " + label() + " -> failed");
      return kWbemEFailed;
    }
    if (next_ < spec_->objects.size()) {
      const std::size_t i = next_++;
      state().log.Add("Next " + label() + " -> " + name + "#" + std::to_string(i));
      object = std::make_unique<Object>(state_ptr(), name + "#" + std::to_string(i), &spec_->objects[i]);
      returned = 1;
      return kSOk;
    }
    state().log.Add("Next " + label() + " -> end");
    if (spec_->endHandsBackObject) {
      object = std::make_unique<Object>(state_ptr(), name + "#end" + std::to_string(ends_++), nullptr);
    }
    returned = spec_->endReturned;
    return spec_->endResult;
  }

 private:
  const FakeQuery* spec_;
  std::size_t next_ = 0;
  int ends_ = 0;
};

class Connection final : public InventoryConnection, private Tracked {
 public:
  explicit Connection(StatePtr state) : Tracked(std::move(state), "connection") {}
  HResult ExecQuery(const char16_t* language, const char16_t* query,
                    std::unique_ptr<InventoryEnumerator>& enumerator) override {
    tracking::ExemptScope exempt;
    const std::u16string lang(language);
    const std::u16string text(query);
    state().log.Add("ExecQuery " + ToLogText(lang) + ": " + ToLogText(text));
    const auto it = state().data.queries.find(text);
    if (state().faults.Fails("ExecQuery " + (it == state().data.queries.end() ? "query" : it->second.label))) {
      return kWbemEFailed;
    }
    if (it != state().data.queries.end() && it->second.throwsOutOfMemory) throw InventoryError(kEOutOfMemory);
    if (lang != kInventoryQueryLanguage) return kWbemEInvalidQueryType;
    if (it == state().data.queries.end()) return kWbemEInvalidQuery;
    const FakeQuery& spec = it->second;
    if (Failed(spec.result) ? spec.enumeratorOnFailure : spec.deliversEnumerator) {
      enumerator = std::make_unique<Enumerator>(state_ptr(), &spec);
    }
    return spec.result;
  }
};

class Locator final : public InventoryLocator, private Tracked {
 public:
  explicit Locator(StatePtr state) : Tracked(std::move(state), "locator") {}
  HResult ConnectServer(const char16_t* nameSpace, std::unique_ptr<InventoryConnection>& connection) override {
    tracking::ExemptScope exempt;
    const std::u16string ns(nameSpace);
    state().log.Add("ConnectServer " + ToLogText(ns));
    if (state().faults.Fails("ConnectServer")) return kWbemEFailed;
    if (ns != kInventoryNamespace) return kWbemEInvalidNamespace;
    const HResult hr = state().data.connect;
    if (!Failed(hr) || state().data.connectionOnFailure) connection = std::make_unique<Connection>(state_ptr());
    return hr;
  }
};

}  // namespace inventory_detail

class FakeInventorySource final : public InventorySource {
 public:
  explicit FakeInventorySource(FakeInventoryData data)
      : state_(std::make_shared<inventory_detail::State>(std::move(data))) {}

  HResult CreateLocator(std::unique_ptr<InventoryLocator>& locator) override {
    tracking::ExemptScope exempt;
    state_->log.Add("CreateLocator");
    if (state_->faults.Fails("CreateLocator")) return kCoNotInitialized;
    const HResult hr = state_->data.createLocator;
    if (!Failed(hr) || state_->data.locatorOnFailure) {
      locator = std::make_unique<inventory_detail::Locator>(state_);
    }
    return hr;
  }
  std::unique_ptr<PropertyValue> MakeValueHolder() override {
    tracking::ExemptScope exempt;
    state_->log.Add("MakeValueHolder");
    return std::make_unique<inventory_detail::Holder>(state_);
  }
  std::string WideToNarrow(std::u16string_view text) override {
    tracking::ExemptScope exempt;
    state_->log.Add("WideToNarrow " + ToLogText(text));
    if (state_->faults.Fails("WideToNarrow")) throw InventoryError(kNoUnicodeTranslation);
    if (state_->data.narrowFailsOn && *state_->data.narrowFailsOn == text) {
      throw InventoryError(state_->data.narrowError);
    }
    std::string out;
    if (!Utf16ToUtf8(text, out)) throw InventoryError(kNoUnicodeTranslation);
    return out;
  }

  const EventLog& log() const { return state_->log; }
  // The calls that can fail, in the order made (CallFaults).
  const std::vector<std::string>& calls() const { return state_->faults.calls(); }
  int getsIntoUnclearedHolder() const { return state_->getsIntoUnclearedHolder; }
  int badNextArguments() const { return state_->badNextArguments; }

 private:
  inventory_detail::StatePtr state_;
};

// The inventory step as a Windows call makes it: the facts read through the
// protocol from `source` (the disk size only on a physical machine), then
// composed.
inline bool CollectOverProtocol(InventorySource& source, std::uint8_t indicator, std::string& text,
                                InventoryComposition* composition = nullptr) {
  return CollectInventoryText(ReadInventoryFacts(source, indicator == 0), indicator, text, composition);
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FAKE_INVENTORY_H_
