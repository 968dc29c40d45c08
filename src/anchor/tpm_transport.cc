// The anchor's TCTI: a TPM character device or swtpm's data socket, every
// wait bounded by the call's deadline (tpm_transport.h says why).

#include "anchor/tpm_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace machprint::anchor {
namespace {

constexpr std::size_t kHeaderSize = 10;                      // tag, size, code
constexpr std::uint64_t kTctiMagic = 0x6d61636870746d31ull;  // our own, checked on every call

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

int MsUntil(TpmTransport::Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TpmTransport::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// What opening a device path that failed with errno `error` means.
machprint_anchor_status OpenFailure(const std::string& path, int error) {
  switch (error) {
    case EACCES:
    case EPERM: {
      // Only to tell the message apart; nothing was opened or written.
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && !S_ISCHR(info.st_mode)) return MACHPRINT_ANCHOR_NOT_A_TPM;
      return MACHPRINT_ANCHOR_ACCESS_DENIED;
    }
    case EISDIR:
    case ELOOP:
    case ETXTBSY: return MACHPRINT_ANCHOR_NOT_A_TPM;
    case EBUSY: return MACHPRINT_ANCHOR_FAILED;  // /dev/tpm0 held by another process
    default: return MACHPRINT_ANCHOR_NO_TPM;     // ENOENT, ENODEV, ENXIO, ENOTDIR...
  }
}

// "tcp:HOST:PORT" (HOST may be a bracketed IPv6 address): false when
// malformed.
bool ParseTcp(const std::string& tpm, std::string& host, std::string& port) {
  const std::string rest = tpm.substr(4);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
  return number > 0 && number <= 65535;
}

}  // namespace

TpmTransport::TpmTransport(Kind kind, ScopedFd fd, Clock::time_point deadline)
    : kind_(kind), fd_(std::move(fd)), deadline_(deadline) {
  context_.common.v1.magic = kTctiMagic;
  context_.common.v1.version = 2;
  context_.common.v1.transmit = &TpmTransport::Transmit;
  context_.common.v1.receive = &TpmTransport::Receive;
  context_.common.v1.finalize = &TpmTransport::Finalize;
  context_.common.v1.cancel = &TpmTransport::NotImplemented;
  context_.common.v1.getPollHandles = &TpmTransport::GetPollHandles;
  context_.common.v1.setLocality = &TpmTransport::SetLocality;
  context_.common.makeSticky = &TpmTransport::MakeSticky;
  context_.self = this;
}

TpmTransport::~TpmTransport() { Close(); }

machprint_anchor_status TpmTransport::Open(const std::string& tpm, Clock::time_point deadline,
                                           std::unique_ptr<TpmTransport>& out) {
  if (tpm.rfind("tcp:", 0) != 0) {
    const std::string path = tpm.empty() ? "/dev/tpmrm0" : tpm;
    // Never O_CREAT or O_TRUNC: a name that is not a device is left as it
    // was. O_NONBLOCK: opening a FIFO or a terminal does not wait, and the
    // kernel's TPM driver takes commands asynchronously (answered when
    // poll() says so) instead of blocking write() until the TPM answers.
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return OpenFailure(path, errno);
    // The descriptor decides, not the name: whatever the path resolved to
    // when it was opened must be a character device.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return MACHPRINT_ANCHOR_FAILED;
    if (!S_ISCHR(info.st_mode)) return MACHPRINT_ANCHOR_NOT_A_TPM;
    out.reset(new TpmTransport(Kind::kDevice, std::move(fd), deadline));
    return MACHPRINT_ANCHOR_OK;
  }

  std::string host, port;
  if (!ParseTcp(tpm, host, port)) return MACHPRINT_ANCHOR_NOT_A_TPM;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return MACHPRINT_ANCHOR_NO_TPM;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    ScopedFd fd(::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) continue;
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      pollfd entry{fd.get(), POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&entry, 1, MsUntil(deadline));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return MACHPRINT_ANCHOR_TIMEOUT;
      int error = 0;
      socklen_t length = sizeof error;
      if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    out.reset(new TpmTransport(Kind::kSocket, std::move(fd), deadline));
    return MACHPRINT_ANCHOR_OK;
  }
  return MACHPRINT_ANCHOR_NO_TPM;  // nothing listening
}

TpmTransport* TpmTransport::From(TSS2_TCTI_CONTEXT* context) {
  auto* ours = reinterpret_cast<Context*>(context);
  if (ours == nullptr || ours->common.v1.magic != kTctiMagic) return nullptr;
  return ours->self;
}

int TpmTransport::Wait(short events, std::int32_t timeoutMs) {
  const Clock::time_point until =
      timeoutMs < 0 ? deadline_ : std::min(deadline_, Clock::now() + std::chrono::milliseconds(timeoutMs));
  pollfd entry{fd_.get(), events, 0};
  for (;;) {
    const int left = MsUntil(until);
    if (left == 0) {
      if (Clock::now() >= deadline_) expired_ = true;
      return 0;
    }
    const int ready = ::poll(&entry, 1, left);
    if (ready > 0) return (entry.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : -1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

TSS2_RC TpmTransport::SendAll(const std::uint8_t* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const int ready = Wait(POLLOUT, -1);
    if (ready <= 0) return TSS2_TCTI_RC_IO_ERROR;
    const ssize_t n = kind_ == Kind::kSocket ? ::send(fd_.get(), data + sent, size - sent, MSG_NOSIGNAL)
                                             : ::write(fd_.get(), data + sent, size - sent);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return TSS2_TCTI_RC_IO_ERROR;
    }
    // The device takes a command in one write or not at all.
    if (kind_ == Kind::kDevice && static_cast<std::size_t>(n) != size) return TSS2_TCTI_RC_IO_ERROR;
    sent += static_cast<std::size_t>(n);
  }
  return TSS2_RC_SUCCESS;
}

TSS2_RC TpmTransport::ReadResponse(std::int32_t timeoutMs) {
  while (responseWanted_ == 0 || responseSize_ < responseWanted_) {
    const int ready = Wait(POLLIN, timeoutMs);
    if (ready == 0) return expired_ ? TSS2_TCTI_RC_IO_ERROR : TSS2_TCTI_RC_TRY_AGAIN;
    if (ready < 0) return TSS2_TCTI_RC_IO_ERROR;
    // The device hands the whole response to one read; the socket may
    // split it, and its length is in the header.
    const std::size_t want = kind_ == Kind::kDevice ? response_.size()
                             : responseWanted_ == 0 ? kHeaderSize - responseSize_
                                                    : responseWanted_ - responseSize_;
    const ssize_t n = ::read(fd_.get(), response_.data() + responseSize_, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return TSS2_TCTI_RC_IO_ERROR;
    }
    if (n == 0) return TSS2_TCTI_RC_IO_ERROR;  // the simulator closed the connection
    responseSize_ += static_cast<std::size_t>(n);
    if (responseWanted_ == 0 && responseSize_ >= kHeaderSize) {
      const std::uint32_t length = BigEndian32(response_.data() + 2);
      if (length < kHeaderSize || length > response_.size()) return TSS2_TCTI_RC_MALFORMED_RESPONSE;
      responseWanted_ = length;
    }
    if (kind_ == Kind::kDevice && responseSize_ != responseWanted_) return TSS2_TCTI_RC_MALFORMED_RESPONSE;
  }
  return TSS2_RC_SUCCESS;
}

TSS2_RC TpmTransport::Transmit(TSS2_TCTI_CONTEXT* context, std::size_t size, const std::uint8_t* command) {
  TpmTransport* self = From(context);
  if (self == nullptr) return TSS2_TCTI_RC_BAD_CONTEXT;
  if (command == nullptr) return TSS2_TCTI_RC_BAD_REFERENCE;
  if (self->expired_ || !self->fd_) return TSS2_TCTI_RC_IO_ERROR;
  if (self->inFlight_) return TSS2_TCTI_RC_BAD_SEQUENCE;
  if (size < kHeaderSize || size > self->response_.size() || BigEndian32(command + 2) != size) {
    return TSS2_TCTI_RC_BAD_VALUE;
  }
  self->responseSize_ = 0;
  self->responseWanted_ = 0;
  self->inFlight_ = true;  // from here a part of it may be in the TPM
  return self->SendAll(command, size);
}

TSS2_RC TpmTransport::Receive(TSS2_TCTI_CONTEXT* context, std::size_t* size, std::uint8_t* response,
                              std::int32_t timeout) {
  TpmTransport* self = From(context);
  if (self == nullptr) return TSS2_TCTI_RC_BAD_CONTEXT;
  if (size == nullptr) return TSS2_TCTI_RC_BAD_REFERENCE;
  if (self->expired_ || !self->fd_) return TSS2_TCTI_RC_IO_ERROR;
  if (!self->inFlight_) return TSS2_TCTI_RC_BAD_SEQUENCE;
  const TSS2_RC rc = self->ReadResponse(timeout);
  if (rc != TSS2_RC_SUCCESS) return rc;
  // A NULL buffer asks for the size; the response is kept for the next call.
  if (response == nullptr) {
    *size = self->responseWanted_;
    return TSS2_RC_SUCCESS;
  }
  if (*size < self->responseWanted_) {
    *size = self->responseWanted_;
    return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
  }
  std::memcpy(response, self->response_.data(), self->responseWanted_);
  *size = self->responseWanted_;
  self->inFlight_ = false;
  self->responseSize_ = 0;
  self->responseWanted_ = 0;
  return TSS2_RC_SUCCESS;
}

void TpmTransport::Finalize(TSS2_TCTI_CONTEXT* context) {
  if (TpmTransport* self = From(context)) self->Close();
}

TSS2_RC TpmTransport::NotImplemented(TSS2_TCTI_CONTEXT*) { return TSS2_TCTI_RC_NOT_IMPLEMENTED; }

TSS2_RC TpmTransport::GetPollHandles(TSS2_TCTI_CONTEXT*, TSS2_TCTI_POLL_HANDLE*, std::size_t*) {
  // The waits are ours; nobody else polls this descriptor.
  return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

TSS2_RC TpmTransport::SetLocality(TSS2_TCTI_CONTEXT* context, std::uint8_t locality) {
  if (From(context) == nullptr) return TSS2_TCTI_RC_BAD_CONTEXT;
  return locality == 0 ? TSS2_RC_SUCCESS : TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

TSS2_RC TpmTransport::MakeSticky(TSS2_TCTI_CONTEXT*, TPM2_HANDLE*, std::uint8_t) {
  return TSS2_TCTI_RC_NOT_IMPLEMENTED;
}

void TpmTransport::Close() noexcept {
  if (!fd_) return;
  if (kind_ == Kind::kDevice && inFlight_) {
    // The kernel's close of a TPM device waits for the command in flight
    // (its own TPM timeouts, minutes for some commands): a thread that owns
    // only the descriptor closes it, and the call returns now.
    const int fd = fd_.release();
    try {
      std::thread([fd] { ::close(fd); }).detach();
      return;
    } catch (const std::system_error&) {
      ::close(fd);
      return;
    }
  }
  fd_ = ScopedFd();
}

}  // namespace machprint::anchor
