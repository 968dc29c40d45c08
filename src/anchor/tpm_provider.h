#ifndef MACHPRINT_ANCHOR_TPM_PROVIDER_H_
#define MACHPRINT_ANCHOR_TPM_PROVIDER_H_

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <memory>

#include "anchor/anchor_provider.h"

namespace machprint::anchor {

// The Linux provider's command logic (which EK, its certificate, the
// attestation key, the activation, flushing what it loaded), apart from
// how the commands reach the TPM: above ESAPI, as the Windows provider's is
// above NCrypt. esys_commands.cc is the one implementation over tpm2-tss's
// ESAPI and the anchor's transport; the tests script a fake. A seam beneath
// ESAPI could not be answered with recorded responses: ESAPI checks each
// reply against fresh random nonces.

// What one command came to, as the logic tells outcomes apart. The ESAPI
// implementation maps tpm2-tss's codes to these in one place; the logic
// maps these to the anchor's status.
enum class TpmResult {
  kOk,
  kTimeout,        // the call's deadline passed: the connection carries nothing more
  kNoObject,       // TPM_RC_HANDLE: nothing at that handle
  kBadCredential,  // TPM_RC_INTEGRITY, _VALUE, _SIZE, _ECC_POINT, _KEY, _NO_RESULT
  kTpmFailure,     // TPM_RC_FAILURE (what the simulator answers a seed it cannot decrypt)
  kFailed,         // any other TPM, tpm2-tss or transport error
};

using TpmObject = std::uint32_t;                  // an ESAPI object (ESYS_TR)
inline constexpr TpmObject kNoTpmObject = 0xfff;  // ESYS_TR_NONE

// The TPM commands the provider sends, one to one, on one connection.
// Objects of persistent handles and NV indexes are released with the
// connection; transient objects and sessions are the caller's to flush.
class TpmCommands {
 public:
  virtual ~TpmCommands() = default;
  // The object at a persistent handle or NV index (ReadPublic or
  // NV_ReadPublic under ESAPI).
  virtual TpmResult FromHandle(TPM2_HANDLE handle, TpmObject& object) = 0;
  virtual TpmResult ReadPublic(TpmObject object, TPM2B_PUBLIC& out) = 0;
  // A primary key of the endorsement hierarchy (empty auth) from `in`.
  virtual TpmResult CreatePrimary(const TPM2B_PUBLIC& in, TpmObject& object, TPM2B_PUBLIC& out) = 0;
  // The name ESAPI keeps for the object.
  virtual TpmResult Name(TpmObject object, TPM2B_NAME& name) = 0;
  // GetCapability(TPM2_CAP_HANDLES) from `from`.
  virtual TpmResult ListHandles(TPM2_HANDLE from, TPML_HANDLE& handles, bool& more) = 0;
  virtual TpmResult NvReadPublic(TpmObject index, TPM2B_NV_PUBLIC& out) = 0;
  // NV_Read of the index with its own (empty) authorization.
  virtual TpmResult NvRead(TpmObject index, std::uint16_t size, std::uint16_t offset, TPM2B_MAX_NV_BUFFER& out) = 0;
  // An unbound, unsalted SHA-256 policy session kept after each command.
  virtual TpmResult StartPolicySession(TpmObject& session) = 0;
  // PolicySecret of the endorsement hierarchy (empty auth) into `session`.
  virtual TpmResult PolicySecret(TpmObject session) = 0;
  // ActivateCredential with the AK (password) and the EK (`session`).
  virtual TpmResult ActivateCredential(TpmObject ak, TpmObject ek, TpmObject session, const TPM2B_ID_OBJECT& blob,
                                       const TPM2B_ENCRYPTED_SECRET& encrypted, TPM2B_DIGEST& secret) = 0;
  virtual TpmResult Flush(TpmObject object) = 0;
};

// Opens a connection for one call: OK with `out` set, or why not (NO_TPM,
// ACCESS_DENIED, NOT_A_TPM, TIMEOUT, FAILED). The call's deadline starts
// here and holds for every command on the connection.
class TpmConnector {
 public:
  virtual ~TpmConnector() = default;
  virtual machprint_anchor_status Connect(const ProviderOptions& options, std::unique_ptr<TpmCommands>& out) = 0;
};

class TpmProvider final : public Provider {
 public:
  explicit TpmProvider(TpmConnector& connector) : connector_(connector) {}
  machprint_anchor_status Read(const ProviderOptions& options, ProviderRead& out) override;
  machprint_anchor_status Activate(const ProviderOptions& options, const Challenge& challenge,
                                   SecureBuffer<std::uint8_t[]>& secret) override;

 private:
  TpmConnector& connector_;
};

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_TPM_PROVIDER_H_
