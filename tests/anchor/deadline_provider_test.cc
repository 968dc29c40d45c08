// The Windows provider's time limit: the provider's calls on a thread of
// their own, awaited for the call's limit at most (no timing is measured:
// the blocked provider is released only after the call came back).
#include "anchor/deadline_provider.h"

#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace machprint::anchor {
namespace {

// Holds each call until Release(). Both events are manual-reset, so one Release() lets all later
// calls pass too, which the first test needs for its three calls.
class BlockingProvider final : public Provider {
 public:
  BlockingProvider()
      : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~BlockingProvider() override {
    CloseHandle(release_);
    CloseHandle(finished_);
  }
  void Release() { SetEvent(release_); }
  // The limit of a minute turns a call that never finishes into a failed test instead of a hanging
  // one.
  bool WaitFinished() { return WaitForSingleObject(finished_, 60000) == WAIT_OBJECT_0; }
  machprint_anchor_status answer = MACHPRINT_ANCHOR_OK;

  machprint_anchor_status Read(const ProviderOptions&, ProviderRead& out) override {
    WaitForSingleObject(release_, INFINITE);
    out.akPublic = {1, 2, 3};
    out.certificate = {4, 5};
    // Copied before finished_ is set: from then on the waiting test may destroy this object, and
    // `answer` with it.
    const machprint_anchor_status status = answer;
    SetEvent(finished_);  // the last use of this object
    return status;
  }
  machprint_anchor_status Activate(const ProviderOptions&, const Challenge& challenge,
                                   SecureBuffer<std::uint8_t[]>& secret) override {
    WaitForSingleObject(release_, INFINITE);
    SecureBuffer<std::uint8_t[]> copy(challenge.credentialBlob.size());
    // Echoes the credential blob as the secret, so a test can see that the challenge reached this
    // thread and the buffer came back.
    std::copy(challenge.credentialBlob.begin(), challenge.credentialBlob.end(), copy.data());
    secret = std::move(copy);
    const machprint_anchor_status status = answer;
    SetEvent(finished_);
    return status;
  }

 private:
  HANDLE release_;
  HANDLE finished_;
};

ProviderOptions Limit(std::uint32_t ms) {
  ProviderOptions options;
  options.timeoutMs = ms;
  return options;
}

TEST(DeadlineProvider, PassesResultsAndStatusesThrough) {
  BlockingProvider inner;
  inner.Release();
  DeadlineProvider limited(inner);
  ProviderRead read;
  ASSERT_EQ(limited.Read(Limit(60000), read), MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(read.akPublic, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(read.certificate, (std::vector<std::uint8_t>{4, 5}));
  Challenge challenge;
  challenge.credentialBlob = {7, 7, 7};
  SecureBuffer<std::uint8_t[]> secret;
  ASSERT_EQ(limited.Activate(Limit(60000), challenge, secret), MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(secret.data(), secret.data() + secret.size()), challenge.credentialBlob);
  inner.answer = MACHPRINT_ANCHOR_ACCESS_DENIED;
  ProviderRead denied;
  EXPECT_EQ(limited.Read(Limit(60000), denied), MACHPRINT_ANCHOR_ACCESS_DENIED);
  // Read() above fills its output whatever its answer is, so the empty field shows that results
  // are handed over only with an OK status.
  EXPECT_TRUE(denied.akPublic.empty());
}

// The provider is not released before the limit, so the 50 ms must run out. The order at the end
// matters: Release(), then WaitFinished(), and only then may `inner` go out of scope, since its
// destructor closes the handles that the late call still uses.
TEST(DeadlineProvider, GivesUpAtTheLimitAndTheProviderCallFinishesByItself) {
  for (const bool activate : {false, true}) {
    BlockingProvider inner;
    DeadlineProvider limited(inner);
    ProviderRead read;
    SecureBuffer<std::uint8_t[]> secret;
    Challenge challenge;
    challenge.credentialBlob = {1};
    const machprint_anchor_status status =
        activate ? limited.Activate(Limit(50), challenge, secret) : limited.Read(Limit(50), read);
    EXPECT_EQ(status, MACHPRINT_ANCHOR_TIMEOUT);
    EXPECT_TRUE(read.akPublic.empty());
    EXPECT_EQ(secret.size(), 0u);
    // The provider call still runs; released, it completes on its thread.
    inner.Release();
    EXPECT_TRUE(inner.WaitFinished());
  }
}

}  // namespace
}  // namespace machprint::anchor
