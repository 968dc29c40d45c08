// The Linux provider's command logic over TpmCommands (tpm_provider.h):
// plain C++ and tpm2-tss's types, no TPM and no system calls, so that a
// test runs it over a scripted fake.
#include "anchor/tpm_provider.h"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "anchor/anchor_format.h"
#include "anchor/tpm_structures.h"

namespace machprint::anchor {
namespace {

constexpr std::uint16_t kNvChunk = 512;  // below every TPM's NV buffer maximum

// One call's conversation with the TPM: the commands, and the transient
// objects and sessions it loaded, which End() flushes on every path.
class Conversation {
 public:
  explicit Conversation(TpmCommands& tpm) : tpm_(tpm) {}

  // The EK: the persisted one, RSA first, taken only when it matches its
  // template; with createEk and none persisted, made from the template.
  machprint_anchor_status Ek(bool createEk, TpmObject& object, EkPublic& ek) {
    for (const bool rsa : {true, false}) {
      TpmResult result = Send(tpm_.FromHandle(rsa ? kRsaEkHandle : kEccEkHandle, object));
      if (result == TpmResult::kNoObject) continue;
      if (result != TpmResult::kOk) return StatusOf(result);
      TPM2B_PUBLIC pub{};
      result = Send(tpm_.ReadPublic(object, pub));
      if (result != TpmResult::kOk) return StatusOf(result);
      if (!MatchesEkTemplate(pub.publicArea, rsa)) return MACHPRINT_ANCHOR_NOT_STANDARD;
      ek = ToEkPublic(pub.publicArea, false);
      return MACHPRINT_ANCHOR_OK;
    }
    if (!createEk) return MACHPRINT_ANCHOR_NO_EK;
    TpmResult result = TpmResult::kFailed;
    for (const bool rsa : {true, false}) {
      TPM2B_PUBLIC pub{};
      result = Load(tpm_.CreatePrimary(EkTemplate(rsa), object, pub), object);
      if (result == TpmResult::kOk) {
        ek = ToEkPublic(pub.publicArea, true);
        return MACHPRINT_ANCHOR_OK;
      }
      if (result == TpmResult::kTimeout) break;
    }
    return StatusOf(result);
  }

  // The EK certificate from NV: the standard index of the EK's algorithm,
  // when the TPM lists it. Absent (status OK) when not listed or not
  // readable (an index only the owner or platform may read).
  machprint_anchor_status Certificate(machprint_anchor_algorithm algorithm, std::vector<std::uint8_t>& der) {
    const TPM2_HANDLE wanted = algorithm == MACHPRINT_ANCHOR_ALG_RSA2048 ? kRsaEkCertIndex : kEccEkCertIndex;
    bool listed = false;
    TPM2_HANDLE from = kNvIndexFirst;
    for (;;) {
      TPML_HANDLE handles{};
      bool more = false;
      const TpmResult result = Send(tpm_.ListHandles(from, handles, more));
      if (result != TpmResult::kOk) return StatusOf(result);
      const NvListing scan = ScanNvHandles(handles, more, wanted);
      listed = scan.listed;
      if (listed || scan.next <= from) break;
      from = scan.next;
    }
    if (!listed) return MACHPRINT_ANCHOR_OK;

    TpmObject index = kNoTpmObject;
    TpmResult result = Send(tpm_.FromHandle(wanted, index));
    if (result != TpmResult::kOk) return Absent(result);
    TPM2B_NV_PUBLIC nvPublic{};
    result = Send(tpm_.NvReadPublic(index, nvPublic));
    if (result != TpmResult::kOk) return Absent(result);
    const std::uint16_t total = nvPublic.nvPublic.dataSize;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    while (bytes.size() < total) {
      const auto chunk = static_cast<std::uint16_t>(std::min<std::size_t>(kNvChunk, total - bytes.size()));
      TPM2B_MAX_NV_BUFFER data{};
      result = Send(tpm_.NvRead(index, chunk, static_cast<std::uint16_t>(bytes.size()), data));
      if (result != TpmResult::kOk) return Absent(result);
      if (data.size == 0 || data.size > chunk) return MACHPRINT_ANCHOR_OK;
      bytes.insert(bytes.end(), data.buffer, data.buffer + data.size);
    }
    TrimCertificate(bytes);
    der = std::move(bytes);
    return MACHPRINT_ANCHOR_OK;
  }

  // The attestation key, made from its one template; its public area
  // (marshalled) and name when asked for.
  machprint_anchor_status AttestationKey(TpmObject& object, std::vector<std::uint8_t>* publicArea, std::uint8_t* name) {
    TPM2B_PUBLIC pub{};
    TpmResult result = Load(tpm_.CreatePrimary(AkTemplate(), object, pub), object);
    if (result != TpmResult::kOk) return StatusOf(result);
    if (publicArea != nullptr) {
      std::uint8_t buffer[sizeof(TPM2B_PUBLIC)];
      std::size_t size = 0;
      if (Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, buffer, sizeof buffer, &size) != TSS2_RC_SUCCESS) {
        return MACHPRINT_ANCHOR_FAILED;
      }
      publicArea->assign(buffer, buffer + size);
    }
    if (name != nullptr) {
      TPM2B_NAME raw{};
      result = Send(tpm_.Name(object, raw));
      if (result != TpmResult::kOk) return StatusOf(result);
      if (raw.size != MACHPRINT_ANCHOR_AK_NAME_SIZE) return MACHPRINT_ANCHOR_FAILED;
      std::memcpy(name, raw.name, raw.size);
    }
    return MACHPRINT_ANCHOR_OK;
  }

  machprint_anchor_status Activate(TpmObject ak, TpmObject ek, const Challenge& challenge,
                                   SecureBuffer<std::uint8_t[]>& secret) {
    TpmObject session = kNoTpmObject;
    TpmResult result = Load(tpm_.StartPolicySession(session), session);
    if (result != TpmResult::kOk) return StatusOf(result);
    result = Send(tpm_.PolicySecret(session));
    if (result != TpmResult::kOk) return StatusOf(result);

    TPM2B_ID_OBJECT blob{};
    TPM2B_ENCRYPTED_SECRET encrypted{};
    if (challenge.credentialBlob.size() > sizeof blob.credential ||
        challenge.encryptedSecret.size() > sizeof encrypted.secret) {
      return MACHPRINT_ANCHOR_BAD_CHALLENGE;
    }
    blob.size = static_cast<std::uint16_t>(challenge.credentialBlob.size());
    std::memcpy(blob.credential, challenge.credentialBlob.data(), blob.size);
    encrypted.size = static_cast<std::uint16_t>(challenge.encryptedSecret.size());
    std::memcpy(encrypted.secret, challenge.encryptedSecret.data(), encrypted.size);
    SecureBuffer<TPM2B_DIGEST> recovered;
    result = Send(tpm_.ActivateCredential(ak, ek, session, blob, encrypted, recovered.get()));
    switch (result) {
      case TpmResult::kOk: break;
      // The TPM could not unwrap the seed with its EK, or the credential's
      // integrity did not hold under the seed and this AK's name: the
      // challenge was made for another TPM (or another key).
      case TpmResult::kBadCredential: return MACHPRINT_ANCHOR_WRONG_TPM;
      // The simulator (libtpms) answers a seed it cannot decrypt with
      // TPM_RC_FAILURE; a TPM in failure mode answers everything so. A TPM
      // that still flushes the session is not in failure mode.
      case TpmResult::kTpmFailure:
        return FlushNow(session) == TpmResult::kOk ? MACHPRINT_ANCHOR_WRONG_TPM : MACHPRINT_ANCHOR_FAILED;
      default: return StatusOf(result);
    }
    const std::size_t size = std::min<std::size_t>(recovered.get().size, sizeof recovered.get().buffer);
    SecureBuffer<std::uint8_t[]> out(size);
    std::memcpy(out.data(), recovered.get().buffer, size);
    secret = std::move(out);
    return MACHPRINT_ANCHOR_OK;
  }

  // Flushes what the call loaded, within the call's deadline, and returns
  // the call's status: a flush that fails makes a call that succeeded fail
  // (the TPM still holds the object). After a timeout nothing is sent: the
  // connection is closed instead.
  machprint_anchor_status End(machprint_anchor_status status) {
    for (const TpmObject object : loaded_) {
      if (timedOut_) break;
      const TpmResult result = Send(tpm_.Flush(object));
      if (result != TpmResult::kOk && status == MACHPRINT_ANCHOR_OK) status = StatusOf(result);
    }
    loaded_.clear();
    return timedOut_ ? MACHPRINT_ANCHOR_TIMEOUT : status;
  }

 private:
  static machprint_anchor_status StatusOf(TpmResult result) {
    return result == TpmResult::kTimeout ? MACHPRINT_ANCHOR_TIMEOUT : MACHPRINT_ANCHOR_FAILED;
  }

  // A certificate that cannot be read is absent; a timeout still ends the call.
  static machprint_anchor_status Absent(TpmResult result) {
    return result == TpmResult::kTimeout ? MACHPRINT_ANCHOR_TIMEOUT : MACHPRINT_ANCHOR_OK;
  }

  TpmResult Send(TpmResult result) {
    if (result == TpmResult::kTimeout) timedOut_ = true;
    return result;
  }

  // A command that loads `object`: kept for End() when it succeeded. By
  // reference: read after the command has set it.
  TpmResult Load(TpmResult result, const TpmObject& object) {
    if (Send(result) == TpmResult::kOk) loaded_.push_back(object);
    return result;
  }

  // Flushes a loaded object at once; End() no longer flushes it.
  TpmResult FlushNow(TpmObject object) {
    const TpmResult result = Send(tpm_.Flush(object));
    if (result == TpmResult::kOk) loaded_.erase(std::find(loaded_.begin(), loaded_.end(), object));
    return result;
  }

  TpmCommands& tpm_;
  std::vector<TpmObject> loaded_;  // transient objects and sessions, flushed by End()
  bool timedOut_ = false;
};

}  // namespace

machprint_anchor_status TpmProvider::Read(const ProviderOptions& options, ProviderRead& out) {
  std::unique_ptr<TpmCommands> tpm;
  machprint_anchor_status status = connector_.Connect(options, tpm);
  if (status != MACHPRINT_ANCHOR_OK) return status;
  Conversation call(*tpm);
  TpmObject ek = kNoTpmObject;
  status = call.Ek(options.createEk, ek, out.ek);
  if (status == MACHPRINT_ANCHOR_OK) status = call.Certificate(out.ek.algorithm, out.certificate);
  TpmObject ak = kNoTpmObject;
  if (status == MACHPRINT_ANCHOR_OK) status = call.AttestationKey(ak, &out.akPublic, out.akName.data());
  return call.End(status);
}

machprint_anchor_status TpmProvider::Activate(const ProviderOptions& options, const Challenge& challenge,
                                              SecureBuffer<std::uint8_t[]>& secret) {
  std::unique_ptr<TpmCommands> tpm;
  machprint_anchor_status status = connector_.Connect(options, tpm);
  if (status != MACHPRINT_ANCHOR_OK) return status;
  Conversation call(*tpm);
  TpmObject ek = kNoTpmObject;
  EkPublic ignored;
  status = call.Ek(options.createEk, ek, ignored);
  TpmObject ak = kNoTpmObject;
  if (status == MACHPRINT_ANCHOR_OK) status = call.AttestationKey(ak, nullptr, nullptr);
  if (status == MACHPRINT_ANCHOR_OK) status = call.Activate(ak, ek, challenge, secret);
  status = call.End(status);
  if (status != MACHPRINT_ANCHOR_OK) secret.Release();
  return status;
}

}  // namespace machprint::anchor
