#ifndef MACHPRINT_DIGEST_DIGEST_SESSION_H_
#define MACHPRINT_DIGEST_DIGEST_SESSION_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "digest/ocb.h"

namespace machprint {

// A 16-byte OCB tag: an identifier, a component digest, a key fingerprint.
using Digest16 = std::array<std::uint8_t, kOcbTagSize>;

// Owns the digest's cipher context and state (a DigestHolder) and gives them
// up however its scope ends: the context as it is, the state wiped first (it
// references the keyed context; OcbReleaseState wipes it). GetHwid's core
// fills the holder with OcbSetup; explain opens a session and takes many
// tags from it.
class DigestSession {
 public:
  DigestSession() noexcept = default;
  DigestSession(const DigestSession&) = delete;
  DigestSession& operator=(const DigestSession&) = delete;
  ~DigestSession() { Release(); }

  DigestHolder& holder() noexcept { return holder_; }

  // Keys the session with the built-in key. Throws std::bad_alloc when the
  // context or the state cannot be had.
  void Open();

  // The tag of `length` bytes of `data` under `nonce` (kOcbNonceSize bytes)
  // in an open session. The ciphertext goes to a scratch buffer that is
  // wiped before it is freed.
  Digest16 Tag(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t length);

  // Releases the context and the wiped state; nothing is left to release
  // afterwards.
  void Release() noexcept;

 private:
  DigestHolder holder_;
};

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_DIGEST_SESSION_H_
