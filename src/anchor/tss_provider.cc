// The Linux provider: the TPM through tpm2-tss (ESAPI over the TCTI
// loader), at /dev/tpmrm0 or a simulator's socket. Every command is sent
// asynchronously and awaited against the call's deadline, because ESAPI's
// synchronous calls retry a command that timed out for ever.

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "anchor/anchor_format.h"
#include "anchor/anchor_provider.h"
#include "anchor/tpm_structures.h"
#include "base/scoped_fd.h"
#include "base/secure_wipe.h"

namespace machprint::anchor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kNvChunk = 512;  // below every TPM's NV buffer maximum

// How long the flushes at the end of a call may take after its limit.
constexpr int kFlushGraceMs = 2000;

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
    // Flushing needs a TPM that answers; after a timeout it is skipped and
    // closing the connection is all that is left. A call that ends near its
    // limit still gets a short time of its own to flush.
    deadline_ = Clock::now() + std::chrono::milliseconds(kFlushGraceMs);
    for (ESYS_TR handle : transients_) {
      if (!stalled_) Flush(handle);
    }
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }

  machprint_anchor_status Open(const std::string& tpm) {
    std::string conf;
    const bool tcp = tpm.rfind("tcp:", 0) == 0;
    if (tcp) {
      const std::string rest = tpm.substr(4);
      const std::size_t colon = rest.rfind(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return MACHPRINT_ANCHOR_FAILED;
      const std::string host = rest.substr(0, colon);
      const std::string port = rest.substr(colon + 1);
      const machprint_anchor_status alive = ProbeSimulator(host, port);
      if (alive != MACHPRINT_ANCHOR_OK) return alive;
      conf = "swtpm:host=" + host + ",port=" + port;
    } else {
      const std::string device = tpm.empty() ? "/dev/tpmrm0" : tpm;
      // The loader's message for a missing or forbidden device is a log
      // line; the open tells the two apart at once.
      const ScopedFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
      if (!fd) {
        if (errno == EACCES || errno == EPERM) return MACHPRINT_ANCHOR_ACCESS_DENIED;
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR) return MACHPRINT_ANCHOR_NO_TPM;
        return errno == EBUSY ? MACHPRINT_ANCHOR_FAILED : MACHPRINT_ANCHOR_NO_TPM;
      }
      conf = "device:" + device;
    }
    if (Tss2_TctiLdr_Initialize(conf.c_str(), &tcti_) != TSS2_RC_SUCCESS) {
      tcti_ = nullptr;
      // A simulator that does not listen is no TPM.
      return tcp ? MACHPRINT_ANCHOR_NO_TPM : MACHPRINT_ANCHOR_FAILED;
    }
    if (Esys_Initialize(&esys_, tcti_, nullptr) != TSS2_RC_SUCCESS) {
      esys_ = nullptr;
      return MACHPRINT_ANCHOR_FAILED;
    }
    return MACHPRINT_ANCHOR_OK;
  }

  // The simulator's TCTI sets the locality over the control port (the
  // command port + 1) while it initialises, and waits for that answer
  // without a limit. So the control port is asked first, within the time
  // left: CMD_GET_CAPABILITY (1), answered with a 4-byte result and the
  // capability bits. Nothing listening is no TPM.
  machprint_anchor_status ProbeSimulator(const std::string& host, const std::string& port) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (end == port.c_str() || *end != '\0' || number == 0 || number >= 65535) return MACHPRINT_ANCHOR_FAILED;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(number + 1).c_str(), &hints, &found) != 0) {
      return MACHPRINT_ANCHOR_NO_TPM;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    const ScopedFd probe(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) return MACHPRINT_ANCHOR_FAILED;
    const int fd = probe.get();
    const auto wait = [&](short events) {
      pollfd entry{fd, events, 0};
      for (;;) {
        const int left = LeftMs();
        if (left <= 0) return 0;
        const int ready = ::poll(&entry, 1, left);
        if (ready >= 0 || errno != EINTR) return ready;
      }
    };
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return MACHPRINT_ANCHOR_NO_TPM;
      const int ready = wait(POLLOUT);
      if (ready == 0) return MACHPRINT_ANCHOR_TIMEOUT;
      int error = 0;
      socklen_t size = sizeof error;
      if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return MACHPRINT_ANCHOR_NO_TPM;
      }
    }
    static constexpr std::uint8_t kGetCapability[4] = {0, 0, 0, 1};
    if (::send(fd, kGetCapability, sizeof kGetCapability, MSG_NOSIGNAL) != sizeof kGetCapability) {
      return MACHPRINT_ANCHOR_NO_TPM;
    }
    std::uint8_t answer[16];
    std::size_t got = 0;
    while (got < 4) {
      const int ready = wait(POLLIN);
      if (ready == 0) return MACHPRINT_ANCHOR_TIMEOUT;
      const ssize_t n = ready < 0 ? -1 : ::recv(fd, answer + got, sizeof answer - got, 0);
      if (n <= 0) return MACHPRINT_ANCHOR_FAILED;
      got += static_cast<std::size_t>(n);
    }
    return MACHPRINT_ANCHOR_OK;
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
      if (left <= 0) {
        stalled_ = true;
        return kDeadline;
      }
      Esys_SetTimeout(esys_, static_cast<std::int32_t>(left));
      const TSS2_RC rc = finish();
      if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER && (rc & 0xFFFF) == TSS2_BASE_RC_TRY_AGAIN) continue;
      return rc;
    }
  }

  machprint_anchor_status Status(TSS2_RC rc) const {
    return rc == kDeadline ? MACHPRINT_ANCHOR_TIMEOUT : MACHPRINT_ANCHOR_FAILED;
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
      if (rc == kDeadline) break;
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
    if (rc == kDeadline) return rc;
    if (rc != TSS2_RC_SUCCESS) return TSS2_RC_SUCCESS;
    handles_.push_back(index);
    TPM2B_NV_PUBLIC* rawPublic = nullptr;
    rc = Esys_NV_ReadPublic_Async(esys_, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
    if (rc == TSS2_RC_SUCCESS) rc = Await([&] { return Esys_NV_ReadPublic_Finish(esys_, &rawPublic, nullptr); });
    if (rc != TSS2_RC_SUCCESS) return rc == kDeadline ? rc : TSS2_RC_SUCCESS;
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
      if (rc != TSS2_RC_SUCCESS) return rc == kDeadline ? rc : TSS2_RC_SUCCESS;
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
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  std::vector<ESYS_TR> transients_;  // flushed when the connection ends
  std::vector<ESYS_TR> handles_;     // persistent and NV objects: released with the context
  bool stalled_ = false;
};

class TssProvider final : public Provider {
 public:
  machprint_anchor_status Read(const ProviderOptions& options, ProviderRead& out) override {
    Connection tpm(options);
    machprint_anchor_status status = tpm.Open(options.tpm);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    ESYS_TR ek = ESYS_TR_NONE;
    status = tpm.Ek(options.createEk, ek, out.ek);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    const TSS2_RC rc = tpm.Certificate(out.ek.algorithm, out.certificate);
    if (rc != TSS2_RC_SUCCESS) return tpm.Status(rc);
    ESYS_TR ak = ESYS_TR_NONE;
    return tpm.AttestationKey(ak, &out.akPublic, out.akName.data());
  }

  machprint_anchor_status Activate(const ProviderOptions& options, const Challenge& challenge,
                                   std::vector<std::uint8_t>& secret) override {
    Connection tpm(options);
    machprint_anchor_status status = tpm.Open(options.tpm);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    ESYS_TR ek = ESYS_TR_NONE;
    EkPublic ignored;
    status = tpm.Ek(options.createEk, ek, ignored);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    ESYS_TR ak = ESYS_TR_NONE;
    status = tpm.AttestationKey(ak, nullptr, nullptr);
    if (status != MACHPRINT_ANCHOR_OK) return status;
    return tpm.Activate(ak, ek, challenge, secret);
  }
};

}  // namespace

Provider& SystemProvider() {
  static TssProvider provider;
  return provider;
}

}  // namespace machprint::anchor
