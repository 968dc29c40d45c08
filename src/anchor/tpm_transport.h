#ifndef MACHPRINT_ANCHOR_TPM_TRANSPORT_H_
#define MACHPRINT_ANCHOR_TPM_TRANSPORT_H_

#include <tss2/tss2_tcti.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/scoped_fd.h"
#include "machprint/anchor.h"

namespace machprint::anchor {

// The anchor's own TCTI (the TSS2_TCTI_CONTEXT v2 interface ESAPI talks
// through) to a TPM character device or to a simulator's socket, with the
// call's deadline on every send and receive.
//
// Why a TCTI of our own rather than tpm2-tss's: its simulator TCTI blocks in
// read() without a limit, whatever timeout ESAPI passes, and its device TCTI
// opens the path again by name, so a check of the path before it proves
// nothing about what it writes to. Here the one descriptor is opened once,
// checked with fstat (a character device, or a socket we connected), and
// every wait on it is a poll() bounded by the deadline. After the deadline
// every receive fails at once and the transport reports Expired(); the
// descriptor is closed by Finalize (for a device with a command in flight on
// a detached thread, since the kernel's close waits for the TPM to finish
// the command; that thread holds the descriptor only, no memory of the
// caller's). Nothing of the transport outlives the call that made it.
//
// The socket speaks swtpm's data channel: the command bytes as they are,
// the response as the TPM gives it, its length in its header. The control
// channel (port + 1) is not used: the locality stays 0, and a simulator
// started without not-need-init is not initialised here.
class TpmTransport {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens `tpm` ("" : /dev/tpmrm0; "tcp:HOST:PORT"; else a device path).
  // OK with `out` set; NOT_A_TPM for a path that is not a character device
  // (checked on the opened descriptor; nothing is written, created or
  // truncated) or a malformed tcp: form; NO_TPM, ACCESS_DENIED, TIMEOUT
  // (connecting took the whole limit) or FAILED.
  static machprint_anchor_status Open(const std::string& tpm, Clock::time_point deadline,
                                      std::unique_ptr<TpmTransport>& out);

  ~TpmTransport();
  TpmTransport(const TpmTransport&) = delete;
  TpmTransport& operator=(const TpmTransport&) = delete;

  // The TCTI context ESAPI is initialised with; valid while this lives.
  TSS2_TCTI_CONTEXT* tcti() noexcept { return reinterpret_cast<TSS2_TCTI_CONTEXT*>(&context_); }

  // Whether a send or receive ran into the deadline; the TPM then owes an
  // answer and the connection can carry nothing more.
  bool Expired() const noexcept { return expired_; }

  // Moves the deadline (the flushes after a call have one of their own).
  void SetDeadline(Clock::time_point deadline) noexcept { deadline_ = deadline; }

 private:
  enum class Kind { kDevice, kSocket };
  // The TCTI functions find the transport from the context: the common
  // part first, as tss2_tcti.h lays it out.
  struct Context {
    TSS2_TCTI_CONTEXT_COMMON_V2 common;
    TpmTransport* self;
  };

  TpmTransport(Kind kind, ScopedFd fd, Clock::time_point deadline);

  static TpmTransport* From(TSS2_TCTI_CONTEXT* context);
  static TSS2_RC Transmit(TSS2_TCTI_CONTEXT* context, std::size_t size, const std::uint8_t* command);
  static TSS2_RC Receive(TSS2_TCTI_CONTEXT* context, std::size_t* size, std::uint8_t* response, std::int32_t timeout);
  static void Finalize(TSS2_TCTI_CONTEXT* context);
  static TSS2_RC NotImplemented(TSS2_TCTI_CONTEXT* context);
  static TSS2_RC GetPollHandles(TSS2_TCTI_CONTEXT* context, TSS2_TCTI_POLL_HANDLE* handles, std::size_t* count);
  static TSS2_RC SetLocality(TSS2_TCTI_CONTEXT* context, std::uint8_t locality);
  static TSS2_RC MakeSticky(TSS2_TCTI_CONTEXT* context, TPM2_HANDLE* handle, std::uint8_t sticky);

  // Waits for `events` until the deadline (or `timeoutMs` when not -1):
  // 1 ready, 0 the time passed (expired_ set when it was the deadline),
  // -1 an error.
  int Wait(short events, std::int32_t timeoutMs);
  TSS2_RC SendAll(const std::uint8_t* data, std::size_t size);
  // Reads the whole response into response_ (a device gives it in one read).
  TSS2_RC ReadResponse(std::int32_t timeoutMs);
  void Close() noexcept;

  Context context_{};
  Kind kind_;
  ScopedFd fd_;
  Clock::time_point deadline_;
  bool expired_ = false;
  bool inFlight_ = false;  // a command sent whose response is not all read
  std::array<std::uint8_t, 4096> response_{};
  std::size_t responseSize_ = 0;    // bytes of response_ read so far
  std::size_t responseWanted_ = 0;  // its length once the header is read; 0 before
};

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_TPM_TRANSPORT_H_
