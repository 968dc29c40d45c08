#ifndef MACHPRINT_COLLECTORS_INVENTORY_SOURCE_H_
#define MACHPRINT_COLLECTORS_INVENTORY_SOURCE_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace machprint {

// COM-style result: negative means failure.
using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kEOutOfMemory = static_cast<HResult>(0x8007000EU);
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005U);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057U);
inline constexpr bool Failed(HResult hr) noexcept { return hr < 0; }

// Raised when a value cannot be copied or converted to text, or memory runs
// out while an entry is composed. It ends the inventory step, and with it the
// call, as a failure; it never leaves GetHwid.
class InventoryError : public std::exception {
 public:
  explicit InventoryError(HResult result) noexcept : result_(result) {}
  HResult result() const noexcept { return result_; }
  const char* what() const noexcept override { return "inventory value could not be converted"; }

 private:
  HResult result_;
};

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

// The platform side of the inventory step: WMI through COM on Windows,
// sysfs on Linux, recording fakes in tests.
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

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_INVENTORY_SOURCE_H_
