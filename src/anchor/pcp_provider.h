#ifndef MACHPRINT_ANCHOR_PCP_PROVIDER_H_
#define MACHPRINT_ANCHOR_PCP_PROVIDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "anchor/anchor_provider.h"
#include "base/secure_buffer.h"

namespace machprint::anchor::pcp {

// The Windows provider: the TPM through the Platform Crypto Provider, the
// key storage provider of CNG (ncrypt.dll) that Windows puts in front of its
// TPM. Its logic (this file) is plain C++ over the NCrypt calls it needs
// (NcryptApi), so that it is built and tested on every system over a fake;
// pcp_ncrypt.cc is the one implementation that calls ncrypt.dll.

using Handle = std::uintptr_t;  // an NCRYPT_PROV_HANDLE or NCRYPT_KEY_HANDLE; 0: none
using Status = std::int32_t;    // SECURITY_STATUS: an HRESULT, 0 on success

// The SECURITY_STATUS values the provider tells apart (winerror.h).
inline constexpr Status kOk = 0;
inline constexpr Status kNteBadData = static_cast<Status>(0x80090005);
inline constexpr Status kNteNoMemory = static_cast<Status>(0x8009000E);
inline constexpr Status kNteExists = static_cast<Status>(0x8009000F);
inline constexpr Status kNtePerm = static_cast<Status>(0x80090010);
inline constexpr Status kNteNotFound = static_cast<Status>(0x80090011);
inline constexpr Status kNteBadProvider = static_cast<Status>(0x80090013);
inline constexpr Status kNteBadKeyset = static_cast<Status>(0x80090016);
inline constexpr Status kNteProviderDllFail = static_cast<Status>(0x8009001D);
inline constexpr Status kNteProvDllNotFound = static_cast<Status>(0x8009001E);
inline constexpr Status kNteBufferTooSmall = static_cast<Status>(0x80090028);
inline constexpr Status kNteNotSupported = static_cast<Status>(0x80090029);
inline constexpr Status kNteDeviceNotReady = static_cast<Status>(0x80090030);
inline constexpr Status kNteDeviceNotFound = static_cast<Status>(0x80090035);
inline constexpr Status kEAccessDenied = static_cast<Status>(0x80070005);
inline constexpr Status kEOutOfMemory = static_cast<Status>(0x8007000E);
inline constexpr Status kWaitTimeout = static_cast<Status>(0x80070102);   // HRESULT_FROM_WIN32(WAIT_TIMEOUT)
inline constexpr Status kErrorTimeout = static_cast<Status>(0x800705B4);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
// TPM Base Services. TBS_E_ACCESS_DENIED is missing from mingw-w64's winerror.h.
inline constexpr Status kTbsServiceNotRunning = static_cast<Status>(0x80284008);
inline constexpr Status kTbsTpmNotFound = static_cast<Status>(0x8028400F);
inline constexpr Status kTbsServiceDisabled = static_cast<Status>(0x80284010);
inline constexpr Status kTbsAccessDenied = static_cast<Status>(0x80284012);
// The provider's own codes (TPM_E_PCP_*, missing from mingw-w64's winerror.h).
inline constexpr Status kPcpDeviceNotReady = static_cast<Status>(0x80290401);
inline constexpr Status kPcpAuthenticationFailed = static_cast<Status>(0x80290408);
// A TPM 2.0 response code rc comes back as 0x80280000 | rc (TPM_20_E_*).
inline constexpr Status kTpm20Base = static_cast<Status>(0x80280000);

// The provider and property names. Those mingw-w64's ncrypt.h has are its
// NCRYPT_PCP_*_PROPERTY values; the ECC ones (newer Windows SDKs) it lacks.
inline constexpr const wchar_t* kPlatformProvider = L"Microsoft Platform Crypto Provider";
inline constexpr const wchar_t* kEkPublicProperty = L"PCP_EKPUB";          // the RSA EK
inline constexpr const wchar_t* kEccEkPublicProperty = L"PCP_ECC_EKPUB";   // the ECC EK
inline constexpr const wchar_t* kEkCertificateProperty = L"PCP_EKNVCERT";  // the RSA EK's certificate from NV
inline constexpr const wchar_t* kEccEkCertificateProperty = L"PCP_ECC_EKNVCERT";
inline constexpr const wchar_t* kKeyUsageProperty = L"PCP_KEY_USAGE_POLICY";
inline constexpr const wchar_t* kIdBindingProperty = L"PCP_TPM12_IDBINDING";
inline constexpr const wchar_t* kIdActivationProperty = L"PCP_TPM12_IDACTIVATION";
inline constexpr const wchar_t* kRsaAlgorithm = L"RSA";
inline constexpr std::uint32_t kIdentityKeyUsage = 0x00000008;  // NCRYPT_PCP_IDENTITY_KEY

// The attestation key: an identity key of the provider under this fixed
// name, in the calling user's key storage (no administrator rights). It is
// made by the first read and kept by the provider from then on.
inline constexpr const wchar_t* kAttestationKeyName = L"Machprint anchor attestation key";

// The NCrypt calls the provider makes, one to one (the platform provider
// is the only one opened; keys are the user's, never the machine's; no UI).
class NcryptApi {
 public:
  virtual ~NcryptApi() = default;
  virtual Status OpenStorageProvider(Handle& provider) = 0;
  virtual Status OpenKey(Handle provider, const wchar_t* name, Handle& key) = 0;
  virtual Status CreatePersistedKey(Handle provider, const wchar_t* algorithm, const wchar_t* name, Handle& key) = 0;
  virtual Status SetProperty(Handle object, const wchar_t* property, const std::uint8_t* data, std::size_t size) = 0;
  virtual Status FinalizeKey(Handle key) = 0;
  // The whole value of a property (NCryptGetProperty, however many calls it
  // takes to size the buffer), in the buffer that wipes it: one of the
  // values is the secret that activation recovers.
  virtual Status GetProperty(Handle object, const wchar_t* property, SecureBuffer<std::uint8_t[]>& value) = 0;
  virtual Status FreeObject(Handle object) = 0;
};

class PcpProvider final : public Provider {
 public:
  explicit PcpProvider(NcryptApi& api) : api_(api) {}
  machprint_anchor_status Read(const ProviderOptions& options, ProviderRead& out) override;
  machprint_anchor_status Activate(const ProviderOptions& options, const Challenge& challenge,
                                   SecureBuffer<std::uint8_t[]>& secret) override;

 private:
  NcryptApi& api_;
};

// The EK public key from what the provider's EK public property holds: a
// BCRYPT_RSAKEY_BLOB (magic RSA1) or a BCRYPT_ECCKEY_BLOB of P-256 (magic
// ECK1 or ECS1), little-endian header, big-endian numbers. OK with `ek`
// filled; NOT_STANDARD for a well-formed key that is not RSA-2048 with
// exponent 65537 or P-256; FAILED for bytes that are not such a blob.
machprint_anchor_status EkFromBlob(const std::vector<std::uint8_t>& blob, EkPublic& ek);

// The status of a SECURITY_STATUS that is not success.
machprint_anchor_status StatusOf(Status status);

}  // namespace machprint::anchor::pcp

#endif  // MACHPRINT_ANCHOR_PCP_PROVIDER_H_
