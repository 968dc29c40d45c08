// The Linux provider: the TPM through tpm2-tss's ESAPI over the anchor's
// own transport (tpm_transport.h), at /dev/tpmrm0, another TPM device or a
// simulator's socket. The transport holds the call's deadline on every send
// and receive; each command is sent asynchronously and awaited for the time
// left, because ESAPI's synchronous calls retry a command that timed out for
// ever.

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "anchor/anchor_format.h"
#include "anchor/anchor_provider.h"
#include "anchor/tpm_structures.h"
#include "anchor/tpm_transport.h"
#include "base/secure_wipe.h"

namespace machprint::anchor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kNvChunk = 512;  // below every TPM's NV buffer maximum

// Our own TSS2 code for "the deadline passed" (never a TSS or TPM code).
constexpr TSS2_RC kDeadline = 0xFFFFFFFFu;

// A format-1 TPM response code without its handle/session/parameter number.
TPM2_RC Fmt1(TSS2_RC rc) {
  if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER || (rc & TPM2_RC_FMT1) == 0) return 0;
  return rc & (TPM2_RC_FMT1 | 0x3F);
}

template <typename T>
struct EsysDeleter {
  void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysDeleter<T>>;

class Connection {
 public:
  explicit Connection(const ProviderOptions& options)
      : deadline_(Clock::now() + std::chrono::milliseconds(options.timeoutMs)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    // End() flushed what the call loaded; after a timeout closing the
    // connection is all that is left.
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    transport_.reset();
  }

  machprint_anchor_status Open(const std::string& tpm) {
    const machprint_anchor_status status = TpmTransport::Open(tpm, deadline_, transport_);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    if (Esys_Initialize(&esys_, transport_->tcti(), nullptr) != TSS2_RC_SUCCESS) {
      esys_ = nullptr;
      return MACHPRINT_ANCHOR_FAILED;
    }
    return MACHPRINT_ANCHOR_OK;
  }

  // Whether rc ended a command because the deadline passed.
  bool Late(TSS2_RC rc) const { return rc == kDeadline || (transport_ != nullptr && transport_->Expired()); }

  // Flushes what the call loaded, within the call's deadline, and returns
  // the call's status: a flush that ran out of time makes a call that
  // succeeded a timeout (the TPM still holds the object).
  machprint_anchor_status End(machprint_anchor_status status) {
    for (ESYS_TR handle : transients_) {
      if (Late(0)) break;
      const TSS2_RC rc = Flush(handle);
      if (rc != TSS2_RC_SUCCESS && status == MACHPRINT_ANCHOR_OK) status = Status(rc);
    }
    transients_.clear();
    return status;
  }

  int LeftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }

  // Waits for the command sent last, for at most the time left.
  template <typename Finish>
  TSS2_RC Await(Finish finish) {
    for (;;) {
      const int left = LeftMs();
      if (left <= 0) return kDeadline;
      Esys_SetTimeout(esys_, static_cast<std::int32_t>(left));
      const TSS2_RC rc = finish();
      if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER && (rc & 0xFFFF) == TSS2_BASE_RC_TRY_AGAIN) continue;
      return rc;
    }
  }

  machprint_anchor_status Status(TSS2_RC rc) const {
    return Late(rc) ? MACHPRINT_ANCHOR_TIMEOUT : MACHPRINT_ANCHOR_FAILED;
  }

  // The object at a persistent handle, or ESYS_TR_NONE when nothing is
  // persisted there (rc TSS2_RC_SUCCESS).
  TSS2_RC Persistent(TPM2_HANDLE handle, ESYS_TR& object) {
    object = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic_Async(esys_, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_TR_FromTPMPublic_Finish(esys_, &object); });
    if (Fmt1(rc) == TPM2_RC_HANDLE) return TSS2_RC_SUCCESS;
    if (rc == TSS2_RC_SUCCESS) handles_.push_back(object);
    return rc;
  }

  TSS2_RC ReadPublic(ESYS_TR object, EsysPtr<TPM2B_PUBLIC>& out) {
    TPM2B_PUBLIC* pub = nullptr;
    TSS2_RC rc = Esys_ReadPublic_Async(esys_, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_ReadPublic_Finish(esys_, &pub, nullptr, nullptr); });
    out.reset(pub);
    return rc;
  }

  TSS2_RC CreatePrimary(ESYS_TR hierarchy, const TPM2B_PUBLIC& in, ESYS_TR& object, EsysPtr<TPM2B_PUBLIC>& out) {
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    TPM2B_PUBLIC* pub = nullptr;
    object = ESYS_TR_NONE;
    TSS2_RC rc = Esys_CreatePrimary_Async(esys_, hierarchy, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                          &in, &outside, &pcrs);
    if (rc == TSS2_RC_SUCCESS) {
      rc = Await([&] { return Esys_CreatePrimary_Finish(esys_, &object, &pub, nullptr, nullptr, nullptr); });
    }
    out.reset(pub);
    if (rc == TSS2_RC_SUCCESS) transients_.push_back(object);
    return rc;
  }

  // The EK: the persisted one, RSA first, taken only when it matches its
  // template; with createEk and none persisted, made from the template.
  machprint_anchor_status Ek(bool createEk, ESYS_TR& object, EkPublic& ek) {
    for (const bool rsa : {true, false}) {
      TSS2_RC rc = Persistent(rsa ? kRsaEkHandle : kEccEkHandle, object);
      if (rc != TSS2_RC_SUCCESS) return Status(rc);
      if (object == ESYS_TR_NONE) continue;
      EsysPtr<TPM2B_PUBLIC> pub;
      rc = ReadPublic(object, pub);
      if (rc != TSS2_RC_SUCCESS) return Status(rc);
      if (!MatchesEkTemplate(pub->publicArea, rsa)) return MACHPRINT_ANCHOR_NOT_STANDARD;
      ek = ToEkPublic(pub->publicArea, false);
      return MACHPRINT_ANCHOR_OK;
    }
    if (!createEk) return MACHPRINT_ANCHOR_NO_EK;
    TSS2_RC rc = TSS2_RC_SUCCESS;
    for (const bool rsa : {true, false}) {
      EsysPtr<TPM2B_PUBLIC> pub;
      rc = CreatePrimary(ESYS_TR_RH_ENDORSEMENT, EkTemplate(rsa), object, pub);
      if (rc == TSS2_RC_SUCCESS) {
        ek = ToEkPublic(pub->publicArea, true);
        return MACHPRINT_ANCHOR_OK;
      }
      if (Late(rc)) break;
    }
    return Status(rc);
  }

  machprint_anchor_status AttestationKey(ESYS_TR& object, std::vector<std::uint8_t>* publicArea, std::uint8_t* name) {
    EsysPtr<TPM2B_PUBLIC> pub;
    const TSS2_RC rc = CreatePrimary(ESYS_TR_RH_ENDORSEMENT, AkTemplate(), object, pub);
    if (rc != TSS2_RC_SUCCESS) return Status(rc);
    if (publicArea != nullptr) {
      std::uint8_t buffer[sizeof(TPM2B_PUBLIC)];
      std::size_t size = 0;
      if (Tss2_MU_TPM2B_PUBLIC_Marshal(pub.get(), buffer, sizeof buffer, &size) != TSS2_RC_SUCCESS) {
        return MACHPRINT_ANCHOR_FAILED;
      }
      publicArea->assign(buffer, buffer + size);
    }
    if (name != nullptr) {
      TPM2B_NAME* raw = nullptr;
      if (Esys_TR_GetName(esys_, object, &raw) != TSS2_RC_SUCCESS) return MACHPRINT_ANCHOR_FAILED;
      EsysPtr<TPM2B_NAME> owned(raw);
      if (owned->size != MACHPRINT_ANCHOR_AK_NAME_SIZE) return MACHPRINT_ANCHOR_FAILED;
      std::memcpy(name, owned->name, owned->size);
    }
    return MACHPRINT_ANCHOR_OK;
  }

  // The EK certificate from NV: the standard index of the EK's algorithm,
  // when GetCapability lists it. Absent (rc success, empty) when not listed
  // or not readable.
  TSS2_RC Certificate(machprint_anchor_algorithm algorithm, std::vector<std::uint8_t>& der) {
    const TPM2_HANDLE wanted = algorithm == MACHPRINT_ANCHOR_ALG_RSA2048 ? kRsaEkCertIndex : kEccEkCertIndex;
    bool listed = false;
    TPM2_HANDLE from = kNvIndexFirst;
    for (;;) {
      TPMS_CAPABILITY_DATA* raw = nullptr;
      TPMI_YES_NO more = TPM2_NO;
      TSS2_RC rc = Esys_GetCapability_Async(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, from,
                                            TPM2_MAX_CAP_HANDLES);
      if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_GetCapability_Finish(esys_, &more, &raw); });
      if (rc != TSS2_RC_SUCCESS) return rc;
      EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
      const NvListing scan = ScanNvHandles(data->data.handles, more == TPM2_YES, wanted);
      listed = scan.listed;
      if (listed || scan.next <= from) break;
      from = scan.next;
    }
    if (!listed) return TSS2_RC_SUCCESS;

    ESYS_TR index = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic_Async(esys_, wanted, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_TR_FromTPMPublic_Finish(esys_, &index); });
    if (Late(rc)) return kDeadline;
    if (rc != TSS2_RC_SUCCESS) return TSS2_RC_SUCCESS;
    handles_.push_back(index);
    TPM2B_NV_PUBLIC* rawPublic = nullptr;
    rc = Esys_NV_ReadPublic_Async(esys_, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_NV_ReadPublic_Finish(esys_, &rawPublic, nullptr); });
    if (rc != TSS2_RC_SUCCESS) return Late(rc) ? kDeadline : TSS2_RC_SUCCESS;
    EsysPtr<TPM2B_NV_PUBLIC> nvPublic(rawPublic);
    const std::uint16_t total = nvPublic->nvPublic.dataSize;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    while (bytes.size() < total) {
      const std::uint16_t chunk = static_cast<std::uint16_t>(std::min<std::size_t>(kNvChunk, total - bytes.size()));
      TPM2B_MAX_NV_BUFFER* rawData = nullptr;
      rc = Esys_NV_Read_Async(esys_, index, index, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, chunk,
                              static_cast<std::uint16_t>(bytes.size()));
      if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_NV_Read_Finish(esys_, &rawData); });
      // An index only the owner or platform may read: no certificate.
      if (rc != TSS2_RC_SUCCESS) return Late(rc) ? kDeadline : TSS2_RC_SUCCESS;
      EsysPtr<TPM2B_MAX_NV_BUFFER> data(rawData);
      if (data->size == 0 || data->size > chunk) return TSS2_RC_SUCCESS;
      bytes.insert(bytes.end(), data->buffer, data->buffer + data->size);
    }
    TrimCertificate(bytes);
    der = std::move(bytes);
    return TSS2_RC_SUCCESS;
  }

  machprint_anchor_status Activate(ESYS_TR ak, ESYS_TR ek, const Challenge& challenge,
                                   std::vector<std::uint8_t>& secret) {
    ESYS_TR session = ESYS_TR_NONE;
    const TPMT_SYM_DEF symmetric{TPM2_ALG_NULL, {0}, {0}};
    TSS2_RC rc = Esys_StartAuthSession_Async(esys_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                             ESYS_TR_NONE, nullptr, TPM2_SE_POLICY, &symmetric, TPM2_ALG_SHA256);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_StartAuthSession_Finish(esys_, &session); });
    if (rc != TSS2_RC_SUCCESS) return Status(rc);
    transients_.push_back(session);
    // Kept open after the command, so that it is flushed here like the keys.
    Esys_TRSess_SetAttributes(esys_, session, TPMA_SESSION_CONTINUESESSION, TPMA_SESSION_CONTINUESESSION);

    rc = Esys_PolicySecret_Async(esys_, ESYS_TR_RH_ENDORSEMENT, session, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                 nullptr, nullptr, nullptr, 0);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_PolicySecret_Finish(esys_, nullptr, nullptr); });
    if (rc != TSS2_RC_SUCCESS) return Status(rc);

    TPM2B_ID_OBJECT blob{};
    blob.size = static_cast<std::uint16_t>(challenge.credentialBlob.size());
    std::memcpy(blob.credential, challenge.credentialBlob.data(), blob.size);
    TPM2B_ENCRYPTED_SECRET encrypted{};
    encrypted.size = static_cast<std::uint16_t>(challenge.encryptedSecret.size());
    std::memcpy(encrypted.secret, challenge.encryptedSecret.data(), encrypted.size);
    TPM2B_DIGEST* raw = nullptr;
    rc = Esys_ActivateCredential_Async(esys_, ak, ek, ESYS_TR_PASSWORD, session, ESYS_TR_NONE, &blob, &encrypted);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_ActivateCredential_Finish(esys_, &raw); });
    if (rc != TSS2_RC_SUCCESS) {
      // The TPM could not unwrap the seed with its EK, or the credential's
      // integrity did not hold under the seed and this AK's name: the
      // challenge was made for another TPM (or another key).
      switch (Fmt1(rc)) {
        case TPM2_RC_INTEGRITY:
        case TPM2_RC_VALUE:
        case TPM2_RC_SIZE:
        case TPM2_RC_ECC_POINT:
        case TPM2_RC_KEY:
        case TPM2_RC_NO_RESULT: return MACHPRINT_ANCHOR_WRONG_TPM;
        default: break;
      }
      // The simulator (libtpms) answers a seed it cannot decrypt with
      // TPM_RC_FAILURE; a TPM in failure mode answers everything so. A TPM
      // that still flushes the session is not in failure mode.
      if (rc == TPM2_RC_FAILURE && FlushNow(session) == TSS2_RC_SUCCESS) return MACHPRINT_ANCHOR_WRONG_TPM;
      return Status(rc);
    }
    secret.assign(raw->buffer, raw->buffer + std::min<std::size_t>(raw->size, sizeof raw->buffer));
    SecureWipe(raw, sizeof *raw);
    Esys_Free(raw);
    return MACHPRINT_ANCHOR_OK;
  }

 private:
  TSS2_RC Flush(ESYS_TR handle) {
    TSS2_RC rc = Esys_FlushContext_Async(esys_, handle);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_FlushContext_Finish(esys_); });
    return rc;
  }

  // Flushes a transient at once; it is no longer flushed at the end.
  TSS2_RC FlushNow(ESYS_TR handle) {
    const TSS2_RC rc = Flush(handle);
    if (rc == TSS2_RC_SUCCESS) transients_.erase(std::find(transients_.begin(), transients_.end(), handle));
    return rc;
  }

  Clock::time_point deadline_;
  std::unique_ptr<TpmTransport> transport_;
  ESYS_CONTEXT* esys_ = nullptr;
  std::vector<ESYS_TR> transients_;  // flushed by End()
  std::vector<ESYS_TR> handles_;     // persistent and NV objects: released with the context
};

class TssProvider final : public Provider {
 public:
  machprint_anchor_status Read(const ProviderOptions& options, ProviderRead& out) override {
    Connection tpm(options);
    machprint_anchor_status status = tpm.Open(options.tpm);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    ESYS_TR ek = ESYS_TR_NONE;
    status = tpm.Ek(options.createEk, ek, out.ek);
    if (status == MACHPRINT_ANCHOR_OK) {
      const TSS2_RC rc = tpm.Certificate(out.ek.algorithm, out.certificate);
      if (rc != TSS2_RC_SUCCESS) status = tpm.Status(rc);
    }
    ESYS_TR ak = ESYS_TR_NONE;
    if (status == MACHPRINT_ANCHOR_OK) status = tpm.AttestationKey(ak, &out.akPublic, out.akName.data());
    return tpm.End(status);
  }

  machprint_anchor_status Activate(const ProviderOptions& options, const Challenge& challenge,
                                   std::vector<std::uint8_t>& secret) override {
    Connection tpm(options);
    machprint_anchor_status status = tpm.Open(options.tpm);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    ESYS_TR ek = ESYS_TR_NONE;
    EkPublic ignored;
    status = tpm.Ek(options.createEk, ek, ignored);
    ESYS_TR ak = ESYS_TR_NONE;
    if (status == MACHPRINT_ANCHOR_OK) status = tpm.AttestationKey(ak, nullptr, nullptr);
    if (status == MACHPRINT_ANCHOR_OK) status = tpm.Activate(ak, ek, challenge, secret);
    return tpm.End(status);
  }
};

}  // namespace

Provider& SystemProvider() {
  static TssProvider provider;
  return provider;
}

}  // namespace machprint::anchor
