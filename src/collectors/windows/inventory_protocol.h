#ifndef MACHPRINT_COLLECTORS_WINDOWS_INVENTORY_PROTOCOL_H_
#define MACHPRINT_COLLECTORS_WINDOWS_INVENTORY_PROTOCOL_H_

// The inventory's call protocol over the management service (WMI through
// COM on Windows), written against a narrow seam of the COM calls so that it
// is tested over recording fakes as well as over WMI. Plain C++: it needs no
// Windows header.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collectors/inventory_facts.h"

namespace machprint {

// COM-style result: negative means failure. The Windows layer's own
// currency, settled here into the inventory facts.
using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000EU);
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005U);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057U);
inline constexpr bool Failed(HResult hr) noexcept { return hr < 0; }

// What the inventory step asks the management service. Every text below is
// part of the identifier format: another query or property name would
// deliver other values.
inline constexpr char16_t kInventoryNamespace[] = u"root\\cimv2";
inline constexpr char16_t kInventoryQueryLanguage[] = u"WQL";
inline constexpr char16_t kFirmwareQuery[] = u"Select * from Win32_BIOS";
inline constexpr char16_t kDiskQuery[] =
    u"Select * from Win32_DiskDrive where InterfaceType <> \"USB\" and MediaType <> \"Removable Media\"";

// Results of the management service that the fakes give in tests.
inline constexpr HResult kWbemSFalse = 1;  // the enumeration has ended
inline constexpr HResult kWbemEFailed = static_cast<HResult>(0x80041001U);
inline constexpr HResult kWbemENotFound = static_cast<HResult>(0x80041002U);
inline constexpr HResult kWbemEInvalidNamespace = static_cast<HResult>(0x8004100EU);
inline constexpr HResult kWbemEInvalidQuery = static_cast<HResult>(0x80041017U);
inline constexpr HResult kWbemEInvalidQueryType = static_cast<HResult>(0x80041018U);

inline constexpr char16_t kNameProperty[] = u"Name";
inline constexpr char16_t kManufacturerProperty[] = u"Manufacturer";
inline constexpr char16_t kBuildNumberProperty[] = u"BuildNumber";
inline constexpr char16_t kSerialNumberProperty[] = u"SerialNumber";
inline constexpr char16_t kVersionProperty[] = u"Version";
inline constexpr char16_t kModelProperty[] = u"Model";
inline constexpr char16_t kSizeProperty[] = u"Size";

// What the inventory step looks at in a value's type: VT_EMPTY, VT_NULL,
// VT_BSTR, or anything else.
enum class ValueKind { Empty, Null, String, Other };

// The one value holder that every property is read into in turn.
class PropertyValue {
 public:
  virtual ~PropertyValue() = default;
  // VariantClear: drops whatever an earlier read left.
  virtual void Clear() noexcept = 0;
  virtual ValueKind Kind() const noexcept = 0;
  // Copies the value into a fresh holder and converts the copy to UTF-16
  // text, ending before the first zero character (a null string is the empty
  // text). Throws InventoryError carrying the failing HRESULT.
  virtual std::u16string ToWideText() const = 0;
};

// One delivered object (IWbemClassObject). Destruction releases it.
class InventoryObject {
 public:
  virtual ~InventoryObject() = default;
  // IWbemClassObject::Get with flags 0 into the caller's holder, which must
  // come from the same source's MakeValueHolder.
  virtual HResult Get(const char16_t* name, PropertyValue& value) = 0;
};

// A forward-only enumeration (IEnumWbemClassObject). Destruction releases it.
class InventoryEnumerator {
 public:
  virtual ~InventoryEnumerator() = default;
  // Next with an infinite wait and a count of 1. `object` is empty and
  // `returned` 0 on entry. A non-negative result with `returned` == 1
  // delivers one object; anything else ends the enumeration (an object
  // handed back all the same is still the caller's to release).
  virtual HResult Next(std::unique_ptr<InventoryObject>& object, std::uint32_t& returned) = 0;
};

// A namespace connection (IWbemServices). Destruction releases it.
class InventoryConnection {
 public:
  virtual ~InventoryConnection() = default;
  // ExecQuery with flags 48 (forward only, return immediately). On success
  // the enumerator may still be absent. Throws InventoryError(kEOutOfMemory)
  // when the query's strings cannot be made.
  virtual HResult ExecQuery(const char16_t* language, const char16_t* query,
                            std::unique_ptr<InventoryEnumerator>& enumerator) = 0;
};

// The locator (IWbemLocator). Destruction releases it.
class InventoryLocator {
 public:
  virtual ~InventoryLocator() = default;
  // ConnectServer to the namespace with the maximum-wait flag; no user,
  // password, locale, authority or context.
  virtual HResult ConnectServer(const char16_t* nameSpace, std::unique_ptr<InventoryConnection>& connection) = 0;
};

// The management service's side of the inventory step: WMI through COM on
// Windows, recording fakes in tests.
class InventorySource {
 public:
  virtual ~InventorySource() = default;
  // CoCreateInstance of the administrative locator. On failure a locator
  // handed back all the same is the caller's to release.
  virtual HResult CreateLocator(std::unique_ptr<InventoryLocator>& locator) = 0;
  virtual std::unique_ptr<PropertyValue> MakeValueHolder() = 0;
  // UTF-16 to the narrow encoding of the text (the ANSI code page on
  // Windows, UTF-8 elsewhere). Throws InventoryError on failure.
  virtual std::string WideToNarrow(std::u16string_view text) = 0;
};

// The inventory as facts: the locator, the connection to the namespace, then
// the firmware query and the fixed-disk query, each object's properties read
// in the order of the text into one value holder, every value converted to
// narrow text. The disk size is read only `withDiskSize`. A locator or
// connection that cannot be had gives facts that are not connected; a query
// that fails is not queried; a property that cannot be read is absent. The
// first value that cannot be converted is recorded as unconvertible and ends
// the reading there. Every object is released in the reverse order of its
// making, on every way out. Throws std::bad_alloc, or InventoryError when a
// query's strings cannot be made.
InventoryFacts ReadInventoryFacts(InventorySource& source, bool withDiskSize);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_WINDOWS_INVENTORY_PROTOCOL_H_
