// OcbSetup and the release helpers, including both allocation failures. The
// global allocation functions are replaced here so a test can make the next
// allocation of one kind fail.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "digest/aes_context.h"
#include "digest/digest_key.h"
#include "digest/digest_test_support.h"
#include "digest/ocb.h"

namespace {
std::atomic<bool> g_failNextNothrowNew{false};
std::atomic<bool> g_failNextArrayNew{false};
}  // namespace

// Both replacements allocate through the ordinary operator new, so memory
// they hand out is released by the ordinary operator delete / delete[].
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNextNothrowNew.exchange(false)) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size) {
  if (g_failNextArrayNew.exchange(false)) throw std::bad_alloc();
  return ::operator new(size);
}

void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace machprint {
namespace {

using testing::Bytes;
using testing::KeyedBuffer;

TEST(OcbSetupTest, FillsTheHolderWithAKeyedContextAndBoundState) {
  DigestHolder holder;
  OcbSetup(holder);
  ASSERT_NE(holder.context, nullptr);
  ASSERT_NE(holder.state, nullptr);
  EXPECT_EQ(Bytes(holder.state->headerBlock, holder.state->headerBlock + 16), Bytes(16, 0));
  EXPECT_EQ(holder.state->tagLength, 16u);
  EXPECT_EQ(holder.state->nonceLength, 16u);
  EXPECT_EQ(holder.state->cipher, holder.context);

  // The context is keyed with the built-in key: same blocks as a context keyed
  // by hand.
  KeyedBuffer expected;
  ASSERT_EQ(expected.Key(Bytes(kDigestKey, kDigestKey + 16)), AesStatus::Ok);
  const Bytes block(32, 0x3c);
  Bytes out(32);
  ASSERT_EQ(AesEncryptEcb(block.data(), out.data(), 32, holder.context), AesStatus::Ok);
  EXPECT_EQ(out, expected.Encrypt(block));

  // The digest call as the entry point makes it.
  const Bytes nonce(16, 0);
  const Bytes message(384, 0x01);
  Bytes ciphertext(8576, 0);
  Bytes tag(16, 0);
  OcbState snapshot;
  std::memcpy(&snapshot, holder.state, sizeof snapshot);
  OcbEncrypt(nonce.data(), message.data(), *holder.state, 384, ciphertext.data(), tag.data());
  EXPECT_NE(tag, Bytes(16, 0));
  EXPECT_EQ(std::memcmp(&snapshot, holder.state, sizeof snapshot), 0) << "state changed";
  EXPECT_EQ(Bytes(ciphertext.begin() + 384, ciphertext.end()), Bytes(8576 - 384, 0)) << "wrote past the message length";

  std::memset(holder.state, 0, sizeof *holder.state);
  OcbReleaseState(holder);
  EXPECT_EQ(holder.state, nullptr);
  OcbReleaseContext(holder);
  EXPECT_EQ(holder.context, nullptr);
}

TEST(OcbSetupTest, MakesItsContextOnThePathItIsGiven) {
  for (const AesPath path : testing::kAesPaths) {
    SCOPED_TRACE(testing::AesPathName(path));
    DigestHolder holder;
    if (!AesPathOffered(path)) {
      EXPECT_THROW(OcbSetup(holder, path), std::invalid_argument);
      EXPECT_EQ(holder.context, nullptr);
      EXPECT_EQ(holder.state, nullptr);
      continue;
    }
    OcbSetup(holder, path);
    EXPECT_EQ(AesContextAt(holder.context)->blockPath, static_cast<std::uint32_t>(path));
    OcbReleaseState(holder);
    OcbReleaseContext(holder);
  }
}

TEST(OcbSetupTest, StateAllocationFailureLeavesTheContextInTheHolder) {
  DigestHolder holder;
  g_failNextNothrowNew = true;
  EXPECT_THROW(OcbSetup(holder), std::bad_alloc);
  const bool armed = g_failNextNothrowNew.exchange(false);
  EXPECT_FALSE(armed) << "OcbSetup made no nothrow allocation";
  EXPECT_EQ(holder.state, nullptr);
  ASSERT_NE(holder.context, nullptr);
  // Keyed and usable, for a caller that still wants it before releasing.
  Bytes out(16);
  EXPECT_EQ(AesEncryptEcb(Bytes(16, 0).data(), out.data(), 16, holder.context), AesStatus::Ok);
  OcbReleaseContext(holder);
  EXPECT_EQ(holder.context, nullptr);
}

TEST(OcbSetupTest, ContextAllocationFailurePropagatesWithTheHolderEmpty) {
  DigestHolder holder;
  bool threw = false;
  g_failNextArrayNew = true;
  try {
    OcbSetup(holder);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_failNextArrayNew = false;
  EXPECT_TRUE(threw);
  EXPECT_EQ(holder.context, nullptr);
  EXPECT_EQ(holder.state, nullptr);
}

TEST(OcbSetupTest, ReleasingAnEmptyHolderIsHarmless) {
  DigestHolder holder;
  OcbReleaseState(holder);
  OcbReleaseContext(holder);
  EXPECT_EQ(holder.context, nullptr);
  EXPECT_EQ(holder.state, nullptr);
}

}  // namespace
}  // namespace machprint
