// The Windows system provider: the platform crypto provider's logic
// (pcp_provider.cc) over ncrypt.dll itself, within the call's time limit.
#include <windows.h>
//
#include <ncrypt.h>

#include <limits>

#include "anchor/deadline_provider.h"
#include "anchor/pcp_provider.h"
#include "base/secure_buffer.h"

namespace machprint::anchor {
namespace pcp {
namespace {

// The first buffer a property is read into: every value the provider reads
// (keys, certificates, bindings, secrets) fits; a larger one is read again
// at the size the provider reports.
constexpr DWORD kFirstBuffer = 4096;

class Ncrypt final : public NcryptApi {
 public:
  Status OpenStorageProvider(Handle& provider) override {
    NCRYPT_PROV_HANDLE handle = 0;
    const SECURITY_STATUS status = NCryptOpenStorageProvider(&handle, MS_PLATFORM_KEY_STORAGE_PROVIDER, 0);
    provider = status == ERROR_SUCCESS ? handle : 0;
    return status;
  }

  Status OpenKey(Handle provider, const wchar_t* name, Handle& key) override {
    NCRYPT_KEY_HANDLE handle = 0;
    const SECURITY_STATUS status = NCryptOpenKey(provider, &handle, name, 0, NCRYPT_SILENT_FLAG);
    key = status == ERROR_SUCCESS ? handle : 0;
    return status;
  }

  Status CreatePersistedKey(Handle provider, const wchar_t* algorithm, const wchar_t* name, Handle& key) override {
    NCRYPT_KEY_HANDLE handle = 0;
    const SECURITY_STATUS status = NCryptCreatePersistedKey(provider, &handle, algorithm, name, 0, 0);
    key = status == ERROR_SUCCESS ? handle : 0;
    return status;
  }

  Status SetProperty(Handle object, const wchar_t* property, const std::uint8_t* data, std::size_t size) override {
    if (size > std::numeric_limits<DWORD>::max()) return kNteBadData;
    return NCryptSetProperty(object, property, const_cast<PBYTE>(data), static_cast<DWORD>(size), NCRYPT_SILENT_FLAG);
  }

  Status FinalizeKey(Handle key) override { return NCryptFinalizeKey(key, NCRYPT_SILENT_FLAG); }

  Status GetProperty(Handle object, const wchar_t* property, SecureBuffer<std::uint8_t[]>& value) override {
    value = SecureBuffer<std::uint8_t[]>(kFirstBuffer);
    DWORD size = 0;
    SECURITY_STATUS status =
        NCryptGetProperty(object, property, value.data(), static_cast<DWORD>(value.size()), &size, NCRYPT_SILENT_FLAG);
    if (status == NTE_BUFFER_TOO_SMALL && size > value.size()) {
      value = SecureBuffer<std::uint8_t[]>(size);  // the first buffer is wiped as it goes
      status = NCryptGetProperty(object, property, value.data(), size, &size, NCRYPT_SILENT_FLAG);
    }
    if (status != ERROR_SUCCESS || size > value.size()) {
      value.Release();
      return status != ERROR_SUCCESS ? status : kNteBadData;
    }
    value.Shrink(size);
    return kOk;
  }

  Status FreeObject(Handle object) override { return NCryptFreeObject(object); }
};

}  // namespace
}  // namespace pcp

Provider& SystemProvider() {
  static pcp::Ncrypt api;
  static pcp::PcpProvider provider(api);
  static DeadlineProvider limited(provider);
  return limited;
}

}  // namespace machprint::anchor
