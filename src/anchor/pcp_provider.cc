// The Windows provider's logic over the NCrypt calls (pcp_provider.h).
#include "anchor/pcp_provider.h"

#include <cstring>

#include "anchor/anchor_format.h"
#include "base/big_endian.h"
#include "base/little_endian.h"
#include "base/secure_buffer.h"

namespace machprint::anchor::pcp {
namespace {

constexpr std::uint32_t kRsaPublicMagic = 0x31415352;        // BCRYPT_RSAPUBLIC_MAGIC, "RSA1"
constexpr std::uint32_t kEcdhP256PublicMagic = 0x314B4345;   // BCRYPT_ECDH_PUBLIC_P256_MAGIC, "ECK1"
constexpr std::uint32_t kEcdsaP256PublicMagic = 0x31534345;  // BCRYPT_ECDSA_PUBLIC_P256_MAGIC, "ECS1"
constexpr std::uint16_t kTpmAlgSha256 = 0x000B;

// A TPM2B: the 16-bit size, then the bytes (at most kIdObjectMax or
// kEncryptedSecretMax, as ParseChallenge checked).
void AppendBe16Sized(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  AppendBe16(out, static_cast<std::uint16_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A property value that is not secret (a public key, a certificate, a
// binding), out of the buffer GetProperty fills.
std::vector<std::uint8_t> PublicCopy(const SecureBuffer<std::uint8_t[]>& value) {
  return std::vector<std::uint8_t>(value.data(), value.data() + value.size());
}

// An NCrypt object, freed when it goes out of scope: every path of a call
// closes what it opened.
class Object {
 public:
  explicit Object(NcryptApi& api) : api_(api) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() { Reset(); }
  Handle& Receive() {
    Reset();
    return handle_;
  }
  Handle get() const { return handle_; }
  void Reset() {
    if (handle_ != 0) api_.FreeObject(handle_);
    handle_ = 0;
  }

 private:
  NcryptApi& api_;
  Handle handle_ = 0;
};

bool IsNotThere(Status status) {
  return status == kNteNotFound || status == kNteNotSupported || status == kNteBadKeyset;
}

bool IsMemory(Status status) { return status == kNteNoMemory || status == kEOutOfMemory; }

// The provider's answer to an activation blob it could not open with this
// TPM's EK and this key: the TPM's integrity check of the credential, or its
// refusal of the seed.
bool IsNotForThisTpm(Status status) {
  if (status == kNteBadData) return true;
  if ((static_cast<std::uint32_t>(status) & 0xFFFFF000u) != static_cast<std::uint32_t>(kTpm20Base)) return false;
  const std::uint32_t rc = static_cast<std::uint32_t>(status) & 0xFFFu;
  if ((rc & 0x080u) == 0) return false;  // not a format-1 code
  switch (rc & 0x0BFu) {                 // without the handle/session/parameter number
    case 0x084:                          // TPM_RC_VALUE
    case 0x095:                          // TPM_RC_SIZE
    case 0x09C:                          // TPM_RC_KEY
    case 0x09F:                          // TPM_RC_INTEGRITY
    case 0x0A7: return true;             // TPM_RC_ECC_POINT
    default: return false;
  }
}

// The attestation key: opened, or made once (identity key usage, set before
// it is finalized). Another process making it at the same moment is no
// failure: the key it made is opened.
Status OpenOrCreateAttestationKey(NcryptApi& api, Handle provider, Object& key) {
  Status status = api.OpenKey(provider, kAttestationKeyName, key.Receive());
  if (!IsNotThere(status)) return status;
  key.Reset();
  status = api.CreatePersistedKey(provider, kRsaAlgorithm, kAttestationKeyName, key.Receive());
  if (status == kNteExists) {
    key.Reset();
    return api.OpenKey(provider, kAttestationKeyName, key.Receive());
  }
  if (status != kOk) return status;
  std::uint8_t usage[4];
  StoreLe32(usage, kIdentityKeyUsage);  // a DWORD property
  status = api.SetProperty(key.get(), kKeyUsageProperty, usage, sizeof usage);
  if (status == kOk) status = api.FinalizeKey(key.get());
  return status;
}

// The key's public area from its identity binding (for a TPM 2.0 key: the
// TPM2B_PUBLIC first, then the creation data, the attestation and its
// signature), and its name: the SHA-256 algorithm identifier and the digest
// of the public area.
machprint_anchor_status AttestationKeyOf(const SecureBuffer<std::uint8_t[]>& binding, ProviderRead& out) {
  if (binding.size() < 2) return MACHPRINT_ANCHOR_FAILED;
  const std::size_t size = LoadBe16(binding.data());
  // type (2 bytes), then nameAlg (2 bytes): only SHA-256 names are 34 bytes.
  if (size < 4 || binding.size() - 2 < size || size + 2 > MACHPRINT_ANCHOR_AK_PUBLIC_MAX) {
    return MACHPRINT_ANCHOR_FAILED;
  }
  const std::uint8_t* area = binding.data() + 2;
  if (LoadBe16(area + 2) != kTpmAlgSha256) return MACHPRINT_ANCHOR_FAILED;
  out.akPublic.assign(binding.data(), binding.data() + 2 + size);
  const auto digest = Sha256(area, size);
  StoreBe16(out.akName.data(), kTpmAlgSha256);
  std::memcpy(out.akName.data() + 2, digest.data(), digest.size());
  return MACHPRINT_ANCHOR_OK;
}

}  // namespace

machprint_anchor_status StatusOf(Status status) {
  switch (status) {
    case kEAccessDenied:
    case kNtePerm:
    case kTbsAccessDenied:
    case kPcpAuthenticationFailed: return MACHPRINT_ANCHOR_ACCESS_DENIED;
    case kNteProvDllNotFound:
    case kNteBadProvider:
    case kNteProviderDllFail:
    case kNteDeviceNotReady:
    case kNteDeviceNotFound:
    case kTbsServiceNotRunning:
    case kTbsTpmNotFound:
    case kTbsServiceDisabled:
    case kPcpDeviceNotReady: return MACHPRINT_ANCHOR_NO_TPM;
    case kWaitTimeout:
    case kErrorTimeout: return MACHPRINT_ANCHOR_TIMEOUT;
    default: return MACHPRINT_ANCHOR_FAILED;
  }
}

machprint_anchor_status EkFromBlob(const std::vector<std::uint8_t>& blob, EkPublic& ek) {
  ek = EkPublic{};
  if (blob.size() < 8) return MACHPRINT_ANCHOR_FAILED;
  const std::uint32_t magic = LoadLe32(blob.data());
  if (magic == kRsaPublicMagic) {
    // BCRYPT_RSAKEY_BLOB: Magic, BitLength, cbPublicExp, cbModulus, cbPrime1,
    // cbPrime2; then the exponent and the modulus.
    if (blob.size() < 24) return MACHPRINT_ANCHOR_FAILED;
    const std::uint32_t bits = LoadLe32(blob.data() + 4);
    const std::size_t exponentSize = LoadLe32(blob.data() + 8);
    const std::size_t modulusSize = LoadLe32(blob.data() + 12);
    if (exponentSize == 0 || exponentSize > 8 || modulusSize == 0 || modulusSize > 1024 ||
        blob.size() != 24 + exponentSize + modulusSize) {
      return MACHPRINT_ANCHOR_FAILED;
    }
    const std::uint64_t exponent = LoadBeUpTo64(blob.data() + 24, exponentSize);
    const std::uint8_t* modulus = blob.data() + 24 + exponentSize;
    if (bits != 2048 || modulusSize != 256 || (modulus[0] & 0x80) == 0 || exponent != 65537) {
      return MACHPRINT_ANCHOR_NOT_STANDARD;
    }
    ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
    ek.rsaModulus.assign(modulus, modulus + modulusSize);
    return MACHPRINT_ANCHOR_OK;
  }
  if (magic == kEcdhP256PublicMagic || magic == kEcdsaP256PublicMagic) {
    // BCRYPT_ECCKEY_BLOB: Magic, cbKey; then X and Y of cbKey bytes each.
    const std::size_t keySize = LoadLe32(blob.data() + 4);
    if (keySize != 32 || blob.size() != 8 + 2 * keySize) return MACHPRINT_ANCHOR_FAILED;
    ek.algorithm = MACHPRINT_ANCHOR_ALG_ECC_P256;
    ek.eccX.assign(blob.begin() + 8, blob.begin() + 40);
    ek.eccY.assign(blob.begin() + 40, blob.end());
    return MACHPRINT_ANCHOR_OK;
  }
  // Another curve's ECC blob, or anything else: not the standard EK.
  const std::uint32_t kind = magic & 0x00FFFFFFu;
  if (kind == (kEcdhP256PublicMagic & 0x00FFFFFFu) || kind == (kEcdsaP256PublicMagic & 0x00FFFFFFu)) {
    return MACHPRINT_ANCHOR_NOT_STANDARD;
  }
  return MACHPRINT_ANCHOR_FAILED;
}

machprint_anchor_status PcpProvider::Read(const ProviderOptions& options, ProviderRead& out) {
  // The provider reaches the system's TPM only; a device or simulator
  // cannot be named.
  if (!options.tpm.empty()) return MACHPRINT_ANCHOR_FAILED;
  Object provider(api_);
  Status status = api_.OpenStorageProvider(provider.Receive());
  if (status != kOk) return StatusOf(status);

  // The EK: the RSA one first, then the ECC one. Windows provisions the EK
  // itself; the provider makes none for a caller, so create_ek changes nothing.
  SecureBuffer<std::uint8_t[]> blob;
  bool rsa = true;
  status = api_.GetProperty(provider.get(), kEkPublicProperty, blob);
  if (IsNotThere(status)) {
    rsa = false;
    status = api_.GetProperty(provider.get(), kEccEkPublicProperty, blob);
    if (IsNotThere(status)) return MACHPRINT_ANCHOR_NO_EK;
  }
  if (status != kOk) return StatusOf(status);
  machprint_anchor_status result = EkFromBlob(PublicCopy(blob), out.ek);
  if (result != MACHPRINT_ANCHOR_OK) return result;
  if ((out.ek.algorithm == MACHPRINT_ANCHOR_ALG_RSA2048) != rsa) return MACHPRINT_ANCHOR_FAILED;

  // The certificate, where the provider lets this user read it; absent
  // otherwise. Only running out of memory fails the call.
  SecureBuffer<std::uint8_t[]> certificate;
  status = api_.GetProperty(provider.get(), rsa ? kEkCertificateProperty : kEccEkCertificateProperty, certificate);
  if (IsMemory(status)) return MACHPRINT_ANCHOR_FAILED;
  if (status != kOk) {
    out.certificate.clear();
  } else {
    out.certificate = PublicCopy(certificate);
    TrimCertificate(out.certificate);
  }

  Object key(api_);
  status = OpenOrCreateAttestationKey(api_, provider.get(), key);
  if (status != kOk) return StatusOf(status);
  SecureBuffer<std::uint8_t[]> binding;
  status = api_.GetProperty(key.get(), kIdBindingProperty, binding);
  if (status != kOk) return StatusOf(status);
  return AttestationKeyOf(binding, out);
}

machprint_anchor_status PcpProvider::Activate(const ProviderOptions& options, const Challenge& challenge,
                                              SecureBuffer<std::uint8_t[]>& secret) {
  if (!options.tpm.empty()) return MACHPRINT_ANCHOR_FAILED;
  Object provider(api_);
  Status status = api_.OpenStorageProvider(provider.Receive());
  if (status != kOk) return StatusOf(status);
  // Without the attestation key no challenge can have been made for it
  // (and none is made here: activation writes nothing).
  Object key(api_);
  status = api_.OpenKey(provider.get(), kAttestationKeyName, key.Receive());
  if (IsNotThere(status)) return MACHPRINT_ANCHOR_WRONG_TPM;
  if (status != kOk) return StatusOf(status);

  // The activation blob of a TPM 2.0 identity key: the TPM2B_ID_OBJECT and
  // the TPM2B_ENCRYPTED_SECRET, each with its big-endian size, as the
  // challenge file carries them after its header.
  std::vector<std::uint8_t> blob;
  blob.reserve(4 + challenge.credentialBlob.size() + challenge.encryptedSecret.size());
  AppendBe16Sized(blob, challenge.credentialBlob);
  AppendBe16Sized(blob, challenge.encryptedSecret);
  status = api_.SetProperty(key.get(), kIdActivationProperty, blob.data(), blob.size());
  if (status != kOk) return IsNotForThisTpm(status) ? MACHPRINT_ANCHOR_WRONG_TPM : StatusOf(status);
  // The recovered secret goes straight into the caller's buffer, which is
  // left empty unless the call succeeds.
  status = api_.GetProperty(key.get(), kIdActivationProperty, secret);
  if (status != kOk || secret.size() == 0) {
    secret.Release();
    return status != kOk ? StatusOf(status) : MACHPRINT_ANCHOR_FAILED;
  }
  return MACHPRINT_ANCHOR_OK;
}

}  // namespace machprint::anchor::pcp
