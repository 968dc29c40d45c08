#ifndef MACHPRINT_EXPORT_OWNED_DIGEST_H_
#define MACHPRINT_EXPORT_OWNED_DIGEST_H_

#include "base/secure_wipe.h"
#include "digest/ocb.h"

namespace machprint {

// The digest's cipher context and state, released however the owner's scope
// ends. The context is released as it is; the state is wiped first, since it
// references the keyed context.
class OwnedDigest {
 public:
  OwnedDigest() noexcept = default;
  OwnedDigest(const OwnedDigest&) = delete;
  OwnedDigest& operator=(const OwnedDigest&) = delete;
  ~OwnedDigest() { Release(); }

  DigestHolder& holder() noexcept { return holder_; }

  void Release() noexcept {
    if (holder_.context != nullptr) OcbReleaseContext(holder_);
    if (holder_.state != nullptr) {
      SecureWipe(holder_.state, sizeof(OcbState));
      OcbReleaseState(holder_);
    }
  }

 private:
  DigestHolder holder_;
};

}  // namespace machprint

#endif  // MACHPRINT_EXPORT_OWNED_DIGEST_H_
