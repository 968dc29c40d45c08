#ifndef MACHPRINT_ANCHOR_DEADLINE_PROVIDER_H_
#define MACHPRINT_ANCHOR_DEADLINE_PROVIDER_H_

#include "anchor/anchor_provider.h"

namespace machprint::anchor {

// Windows: the NCrypt calls take no time limit, so another provider's calls
// run on a thread of their own and are awaited for the call's limit at most.
// Past it the call returns TIMEOUT; the thread finishes the provider's call
// by itself (closing everything it opened, wiping a recovered secret) and
// holds a reference on the module until then, so that unloading the DLL
// cannot pull the code from under it.
class DeadlineProvider final : public Provider {
 public:
  explicit DeadlineProvider(Provider& inner) : inner_(inner) {}
  machprint_anchor_status Read(const ProviderOptions& options, ProviderRead& out) override;
  machprint_anchor_status Activate(const ProviderOptions& options, const Challenge& challenge,
                                   SecureBuffer<std::uint8_t[]>& secret) override;

 private:
  Provider& inner_;
};

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_DEADLINE_PROVIDER_H_
