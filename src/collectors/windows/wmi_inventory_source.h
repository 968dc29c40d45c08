#ifndef MACHPRINT_COLLECTORS_WINDOWS_WMI_INVENTORY_SOURCE_H_
#define MACHPRINT_COLLECTORS_WINDOWS_WMI_INVENTORY_SOURCE_H_

#include "collectors/windows/windows_headers.h"

#include <oaidl.h>
#include <unknwn.h>

#include <memory>
#include <string>
#include <string_view>

#include "collectors/windows/inventory_protocol.h"

namespace machprint::win {

// Watches the lifetime of every COM reference the WMI source obtains: told
// once when a reference is received and once when it is released, with the
// count that Release reported. Tests use it to prove that each locator,
// connection, enumerator and object is released exactly once and that the
// final Release leaves the object unreferenced. Production passes none.
class ComLifetimeObserver {
 public:
  virtual ~ComLifetimeObserver() = default;
  virtual void Obtained(IUnknown* object, const char* kind) = 0;
  virtual void Released(IUnknown* object, const char* kind, unsigned long remaining) = 0;
};

// A property value as UTF-16 text: VariantCopy into a fresh holder, then a
// VT_BSTR taken up to its first zero character (a null BSTR is the empty
// text), any other type converted by VariantChangeType to VT_BSTR first.
// Throws InventoryError with the failing HRESULT (E_OUTOFMEMORY when memory
// runs out).
std::u16string VariantToWideText(const VARIANT& value);

// The inventory source over WMI through COM. The calling thread must have
// entered COM; this source neither initialises COM nor sets call security.
class WmiInventorySource final : public InventorySource {
 public:
  explicit WmiInventorySource(ComLifetimeObserver* observer = nullptr) noexcept : observer_(observer) {}

  // CoCreateInstance of the administrative locator, in process.
  HResult CreateLocator(std::unique_ptr<InventoryLocator>& locator) override;
  std::unique_ptr<PropertyValue> MakeValueHolder() override;
  // WideCharToMultiByte with CP_ACP: the size first, then the exact buffer.
  std::string WideToNarrow(std::u16string_view text) override;

 private:
  ComLifetimeObserver* observer_;
};

}  // namespace machprint::win

#endif  // MACHPRINT_COLLECTORS_WINDOWS_WMI_INVENTORY_SOURCE_H_
