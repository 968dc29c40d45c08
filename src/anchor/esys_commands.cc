// TpmCommands over tpm2-tss's ESAPI and the anchor's transport: the one
// place where tpm2-tss's return codes become the anchor's (Map), and the
// system's provider. ESAPI's synchronous calls are used: the transport
// never answers "try again" (it waits until the deadline and then fails),
// so they end by the deadline too.
#include <tss2/tss2_esys.h>

#include <chrono>
#include <memory>

#include "anchor/anchor_provider.h"
#include "anchor/tpm_provider.h"
#include "anchor/tpm_transport.h"
#include "base/secure_wipe.h"

namespace machprint::anchor {
namespace {

template <typename T>
struct EsysDeleter {
  void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysDeleter<T>>;

// A format-1 TPM response code without its handle/session/parameter number.
TPM2_RC Fmt1(TSS2_RC rc) {
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER || (rc & TPM2_RC_FMT1) == 0) return 0;
  return rc & (TPM2_RC_FMT1 | 0x3F);
}

class EsysCommands final : public TpmCommands {
 public:
  EsysCommands(std::unique_ptr<TpmTransport> transport, ESYS_CONTEXT* esys)
      : transport_(std::move(transport)), esys_(esys) {}
  ~EsysCommands() override {
    // Releases ESAPI's objects (no TPM command); the transport then closes
    // the connection.
    Esys_Finalize(&esys_);
  }
  EsysCommands(const EsysCommands&) = delete;
  EsysCommands& operator=(const EsysCommands&) = delete;

  TpmResult FromHandle(TPM2_HANDLE handle, TpmObject& object) override {
    ESYS_TR out = ESYS_TR_NONE;
    const TpmResult result = Map(Esys_TR_FromTPMPublic(esys_, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &out));
    object = out;
    return result;
  }

  TpmResult ReadPublic(TpmObject object, TPM2B_PUBLIC& out) override {
    TPM2B_PUBLIC* raw = nullptr;
    const TSS2_RC rc = Esys_ReadPublic(esys_, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &raw, nullptr, nullptr);
    const EsysPtr<TPM2B_PUBLIC> owned(raw);
    if (rc == TSS2_RC_SUCCESS) out = *owned;
    return Map(rc);
  }

  TpmResult CreatePrimary(const TPM2B_PUBLIC& in, TpmObject& object, TPM2B_PUBLIC& out) override {
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    ESYS_TR created = ESYS_TR_NONE;
    TPM2B_PUBLIC* raw = nullptr;
    const TSS2_RC rc = Esys_CreatePrimary(esys_, ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                          &sensitive, &in, &outside, &pcrs, &created, &raw, nullptr, nullptr, nullptr);
    const EsysPtr<TPM2B_PUBLIC> owned(raw);
    object = created;
    if (rc == TSS2_RC_SUCCESS) out = *owned;
    return Map(rc);
  }

  TpmResult Name(TpmObject object, TPM2B_NAME& name) override {
    TPM2B_NAME* raw = nullptr;
    const TSS2_RC rc = Esys_TR_GetName(esys_, object, &raw);
    const EsysPtr<TPM2B_NAME> owned(raw);
    if (rc == TSS2_RC_SUCCESS) name = *owned;
    return Map(rc);
  }

  TpmResult ListHandles(TPM2_HANDLE from, TPML_HANDLE& handles, bool& more) override {
    TPMS_CAPABILITY_DATA* raw = nullptr;
    TPMI_YES_NO moreData = TPM2_NO;
    const TSS2_RC rc = Esys_GetCapability(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, from,
                                          TPM2_MAX_CAP_HANDLES, &moreData, &raw);
    const EsysPtr<TPMS_CAPABILITY_DATA> owned(raw);
    if (rc == TSS2_RC_SUCCESS) {
      handles = owned->data.handles;
      more = moreData == TPM2_YES;
    }
    return Map(rc);
  }

  TpmResult NvReadPublic(TpmObject index, TPM2B_NV_PUBLIC& out) override {
    TPM2B_NV_PUBLIC* raw = nullptr;
    const TSS2_RC rc = Esys_NV_ReadPublic(esys_, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &raw, nullptr);
    const EsysPtr<TPM2B_NV_PUBLIC> owned(raw);
    if (rc == TSS2_RC_SUCCESS) out = *owned;
    return Map(rc);
  }

  TpmResult NvRead(TpmObject index, std::uint16_t size, std::uint16_t offset, TPM2B_MAX_NV_BUFFER& out) override {
    TPM2B_MAX_NV_BUFFER* raw = nullptr;
    const TSS2_RC rc =
        Esys_NV_Read(esys_, index, index, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, size, offset, &raw);
    const EsysPtr<TPM2B_MAX_NV_BUFFER> owned(raw);
    if (rc == TSS2_RC_SUCCESS) out = *owned;
    return Map(rc);
  }

  TpmResult StartPolicySession(TpmObject& session) override {
    const TPMT_SYM_DEF symmetric{TPM2_ALG_NULL, {0}, {0}};
    ESYS_TR out = ESYS_TR_NONE;
    const TSS2_RC rc = Esys_StartAuthSession(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                             ESYS_TR_NONE, nullptr, TPM2_SE_POLICY, &symmetric, TPM2_ALG_SHA256, &out);
    session = out;
    // Kept open after the command, so that the caller flushes it like the keys.
    if (rc == TSS2_RC_SUCCESS) {
      Esys_TRSess_SetAttributes(esys_, out, TPMA_SESSION_CONTINUESESSION, TPMA_SESSION_CONTINUESESSION);
    }
    return Map(rc);
  }

  TpmResult PolicySecret(TpmObject session) override {
    return Map(Esys_PolicySecret(esys_, ESYS_TR_RH_ENDORSEMENT, session, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                 nullptr, nullptr, nullptr, 0, nullptr, nullptr));
  }

  TpmResult ActivateCredential(TpmObject ak, TpmObject ek, TpmObject session, const TPM2B_ID_OBJECT& blob,
                               const TPM2B_ENCRYPTED_SECRET& encrypted, TPM2B_DIGEST& secret) override {
    TPM2B_DIGEST* raw = nullptr;
    const TSS2_RC rc =
        Esys_ActivateCredential(esys_, ak, ek, ESYS_TR_PASSWORD, session, ESYS_TR_NONE, &blob, &encrypted, &raw);
    if (raw != nullptr) {
      if (rc == TSS2_RC_SUCCESS) secret = *raw;
      // ESAPI allocates the secret itself and frees it with Esys_Free: it is
      // wiped by hand before that, the one copy the caller's SecureBuffer
      // cannot own.
      SecureWipe(raw, sizeof *raw);
      Esys_Free(raw);
    }
    return Map(rc);
  }

  TpmResult Flush(TpmObject object) override { return Map(Esys_FlushContext(esys_, object)); }

 private:
  // tpm2-tss's code as the logic tells outcomes apart. The deadline first:
  // whatever code a command ended with after it passed, the call timed out.
  TpmResult Map(TSS2_RC rc) const {
    if (rc == TSS2_RC_SUCCESS) return TpmResult::kOk;
    if (transport_->Expired()) return TpmResult::kTimeout;
    switch (Fmt1(rc)) {
      case TPM2_RC_HANDLE: return TpmResult::kNoObject;
      case TPM2_RC_INTEGRITY:
      case TPM2_RC_VALUE:
      case TPM2_RC_SIZE:
      case TPM2_RC_ECC_POINT:
      case TPM2_RC_KEY:
      case TPM2_RC_NO_RESULT: return TpmResult::kBadCredential;
      default: break;
    }
    return rc == TPM2_RC_FAILURE ? TpmResult::kTpmFailure : TpmResult::kFailed;
  }

  std::unique_ptr<TpmTransport> transport_;
  ESYS_CONTEXT* esys_;
};

class EsysConnector final : public TpmConnector {
 public:
  machprint_anchor_status Connect(const ProviderOptions& options, std::unique_ptr<TpmCommands>& out) override {
    const auto deadline = TpmTransport::Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    std::unique_ptr<TpmTransport> transport;
    const machprint_anchor_status status = TpmTransport::Open(options.tpm, deadline, transport);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    ESYS_CONTEXT* esys = nullptr;
    if (Esys_Initialize(&esys, transport->tcti(), nullptr) != TSS2_RC_SUCCESS) return MACHPRINT_ANCHOR_FAILED;
    out = std::make_unique<EsysCommands>(std::move(transport), esys);
    return MACHPRINT_ANCHOR_OK;
  }
};

}  // namespace

Provider& SystemProvider() {
  static EsysConnector connector;
  static TpmProvider provider(connector);
  return provider;
}

}  // namespace machprint::anchor
