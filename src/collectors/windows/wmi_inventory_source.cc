#include "collectors/windows/windows_headers.h"

#include "collectors/windows/wmi_inventory_source.h"

#include <oleauto.h>
#include <wbemcli.h>

#include <new>
#include <utility>

#include "collectors/windows/scoped_com.h"

namespace machprint::win {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected on Windows");

// Defined here rather than taken from wbemuuid so the exact identities the
// source asks COM for are visible in one place.
// CLSID_WbemAdministrativeLocator {CB8555CC-9128-11D1-AD9B-00C04FD8FDFF}
constexpr GUID kClsidWbemAdministrativeLocator = {
    0xCB8555CC, 0x9128, 0x11D1, {0xAD, 0x9B, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
// IID_IWbemLocator {DC12A687-737F-11CF-884D-00AA004B2E24}
constexpr GUID kIidWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

// ConnectServer waits at most the platform's maximum time for the connection.
constexpr LONG kConnectFlags = WBEM_FLAG_CONNECT_USE_MAX_WAIT;
static_assert(kConnectFlags == 128);
// Forward-only enumerators that return at once: WMI keeps no delivered object
// for a rewind and the query does not block until every object is ready.
constexpr LONG kQueryFlags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;
static_assert(kQueryFlags == 48);

const wchar_t* Wide(const char16_t* text) noexcept { return reinterpret_cast<const wchar_t*>(text); }

HResult LastErrorResult() noexcept {
  const DWORD error = GetLastError();
  return error == 0 ? kEFail : HRESULT_FROM_WIN32(error);
}

// A ScopedComPtr that also reports the reference's life to the observer.
template <class Interface>
class TrackedRef {
 public:
  // The slot a receiving call writes the reference to: pass Receive() as
  // that call's argument. When the call has returned (at the end of its
  // statement) whatever it stored, on success or failure, is owned and
  // reported, so the report cannot be forgotten.
  class Slot {
   public:
    explicit Slot(TrackedRef& ref) noexcept : ref_(ref) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { ref_.ReportObtained(); }

    operator Interface**() noexcept { return ref_.ptr_.Receive(); }
    operator void**() noexcept { return reinterpret_cast<void**>(ref_.ptr_.Receive()); }

   private:
    TrackedRef& ref_;
  };

  TrackedRef(ComLifetimeObserver* observer, const char* kind) noexcept : observer_(observer), kind_(kind) {}
  TrackedRef(TrackedRef&& other) noexcept = default;
  TrackedRef& operator=(TrackedRef&&) = delete;
  ~TrackedRef() { Reset(); }

  Interface* operator->() const noexcept { return ptr_.Get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(ptr_); }

  Slot Receive() noexcept {
    Reset();
    return Slot(*this);
  }
  void Reset() noexcept {
    if (!ptr_) return;
    IUnknown* object = Unknown();
    const ULONG left = ptr_.Reset();
    if (observer_) observer_->Released(object, kind_, left);
  }

 private:
  IUnknown* Unknown() const noexcept { return static_cast<IUnknown*>(ptr_.Get()); }
  void ReportObtained() noexcept {
    if (ptr_ && observer_) observer_->Obtained(Unknown(), kind_);
  }

  ScopedComPtr<Interface> ptr_;
  ComLifetimeObserver* observer_;
  const char* kind_;
};

class WmiValue final : public PropertyValue {
 public:
  void Clear() noexcept override { holder_.Reset(); }

  ValueKind Kind() const noexcept override {
    switch (holder_.Type()) {
      case VT_EMPTY: return ValueKind::Empty;
      case VT_NULL: return ValueKind::Null;
      case VT_BSTR: return ValueKind::String;
      default: return ValueKind::Other;
    }
  }

  std::u16string ToWideText() const override { return VariantToWideText(holder_.Get()); }

  // The slot IWbemClassObject::Get writes into, emptied first so nothing an
  // earlier read left behind can leak.
  VARIANT* Receive() noexcept { return holder_.Receive(); }

 private:
  ScopedVariant holder_;
};

class WmiObject final : public InventoryObject {
 public:
  explicit WmiObject(TrackedRef<IWbemClassObject>&& object) noexcept : object_(std::move(object)) {}

  HResult Get(const char16_t* name, PropertyValue& value) override {
    auto* holder = dynamic_cast<WmiValue*>(&value);
    if (holder == nullptr) return E_INVALIDARG;
    return object_->Get(Wide(name), 0, holder->Receive(), nullptr, nullptr);
  }

 private:
  TrackedRef<IWbemClassObject> object_;
};

class WmiEnumerator final : public InventoryEnumerator {
 public:
  WmiEnumerator(TrackedRef<IEnumWbemClassObject>&& enumerator, ComLifetimeObserver* observer) noexcept
      : enumerator_(std::move(enumerator)), observer_(observer) {}

  HResult Next(std::unique_ptr<InventoryObject>& object, std::uint32_t& returned) override {
    TrackedRef<IWbemClassObject> received(observer_, "object");
    ULONG count = 0;
    const HRESULT hr = enumerator_->Next(static_cast<LONG>(WBEM_INFINITE), 1, received.Receive(), &count);
    returned = count;
    if (received) object = std::make_unique<WmiObject>(std::move(received));
    return hr;
  }

 private:
  TrackedRef<IEnumWbemClassObject> enumerator_;
  ComLifetimeObserver* observer_;
};

class WmiConnection final : public InventoryConnection {
 public:
  WmiConnection(TrackedRef<IWbemServices>&& services, ComLifetimeObserver* observer) noexcept
      : services_(std::move(services)), observer_(observer) {}

  HResult ExecQuery(const char16_t* language, const char16_t* query,
                    std::unique_ptr<InventoryEnumerator>& enumerator) override {
    TrackedRef<IEnumWbemClassObject> received(observer_, "enumerator");
    HRESULT hr;
    {
      // Both strings live for this one call only.
      ScopedBstr languageText(Wide(language));
      ScopedBstr queryText(Wide(query));
      if (!languageText || !queryText) throw InventoryError(kEOutOfMemory);
      hr = services_->ExecQuery(languageText.Get(), queryText.Get(), kQueryFlags, nullptr, received.Receive());
    }
    if (received) enumerator = std::make_unique<WmiEnumerator>(std::move(received), observer_);
    return hr;
  }

 private:
  TrackedRef<IWbemServices> services_;
  ComLifetimeObserver* observer_;
};

class WmiLocator final : public InventoryLocator {
 public:
  WmiLocator(TrackedRef<IWbemLocator>&& locator, ComLifetimeObserver* observer) noexcept
      : locator_(std::move(locator)), observer_(observer) {}

  HResult ConnectServer(const char16_t* nameSpace, std::unique_ptr<InventoryConnection>& connection) override {
    TrackedRef<IWbemServices> received(observer_, "connection");
    HRESULT hr;
    {
      ScopedBstr resource(Wide(nameSpace));
      if (!resource) throw InventoryError(kEOutOfMemory);
      hr = locator_->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, kConnectFlags, nullptr, nullptr,
                                   received.Receive());
    }
    if (received) connection = std::make_unique<WmiConnection>(std::move(received), observer_);
    return hr;
  }

 private:
  TrackedRef<IWbemLocator> locator_;
  ComLifetimeObserver* observer_;
};

}  // namespace

std::u16string VariantToWideText(const VARIANT& value) {
  ScopedVariant copy;
  HRESULT hr = VariantCopy(copy.Receive(), const_cast<VARIANT*>(&value));
  if (FAILED(hr)) throw InventoryError(hr);
  ScopedVariant converted;
  const VARIANT* text = &copy.Get();
  if (copy.Type() != VT_BSTR) {
    hr = VariantChangeType(converted.Receive(), copy.Source(), 0, VT_BSTR);
    if (FAILED(hr)) throw InventoryError(hr);
    text = &converted.Get();
  }
  // Taken as a zero-terminated string: a BSTR may hold zero characters, and
  // only what stands before the first one is the value's text.
  const wchar_t* chars = V_BSTR(text);
  if (chars == nullptr) return {};
  try {
    return std::u16string(reinterpret_cast<const char16_t*>(chars));
  } catch (const std::bad_alloc&) {
    throw InventoryError(kEOutOfMemory);
  }
}

HResult WmiInventorySource::CreateLocator(std::unique_ptr<InventoryLocator>& locator) {
  TrackedRef<IWbemLocator> received(observer_, "locator");
  const HRESULT hr = CoCreateInstance(kClsidWbemAdministrativeLocator, nullptr, CLSCTX_INPROC_SERVER, kIidWbemLocator,
                                      received.Receive());
  if (received) locator = std::make_unique<WmiLocator>(std::move(received), observer_);
  return hr;
}

std::unique_ptr<PropertyValue> WmiInventorySource::MakeValueHolder() { return std::make_unique<WmiValue>(); }

std::string WmiInventorySource::WideToNarrow(std::u16string_view text) {
  try {
    // The conversion covers the text up to and including its first zero
    // character, so it needs a terminated copy.
    const std::u16string terminated(text);
    const auto* wide = reinterpret_cast<const wchar_t*>(terminated.c_str());
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) throw InventoryError(LastErrorResult());
    std::string narrow(static_cast<std::size_t>(size), '\0');
    const int written = WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow.data(), size, nullptr, nullptr);
    if (written <= 0) throw InventoryError(LastErrorResult());
    // `written` counts the terminator, which the narrow text does not keep.
    narrow.resize(static_cast<std::size_t>(written) - 1);
    return narrow;
  } catch (const std::bad_alloc&) {
    throw InventoryError(kEOutOfMemory);
  }
}

}  // namespace machprint::win
