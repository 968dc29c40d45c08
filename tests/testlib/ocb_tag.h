// The OCB 2.0 tag of some bytes, with the zero nonce, computed here from the
// digest's primitives (AES key setup and OCB encryption) rather than through
// the call under test: under the built-in key it is the identifier of a
// record's digested prefix; under another key, that of another build.
#ifndef MACHPRINT_TESTS_TESTLIB_OCB_TAG_H_
#define MACHPRINT_TESTS_TESTLIB_OCB_TAG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_context.h"
#include "digest/digest_key.h"
#include "digest/ocb.h"

namespace machprint::testing {

using Tag = std::array<std::uint8_t, 16>;

inline Tag BuiltInKey() {
  Tag key{};
  std::memcpy(key.data(), kDigestKey, key.size());
  return key;
}

inline Tag OcbTag(const std::uint8_t* message, std::size_t length, const Tag& key = BuiltInKey()) {
  Tag tag{};
  std::int32_t size = 0;
  EXPECT_EQ(AesContextSize(&size), AesStatus::Ok);
  std::vector<std::uint8_t> context(static_cast<std::size_t>(size));
  EXPECT_EQ(AesSetKey(key.data(), 128, context.data()), AesStatus::Ok);
  OcbState state{};
  state.tagLength = 16;
  state.nonceLength = 16;
  state.cipher = context.data();
  const std::uint8_t nonce[16] = {};
  std::vector<std::uint8_t> ciphertext(length == 0 ? 1 : length);
  OcbEncrypt(nonce, message, state, static_cast<std::uint32_t>(length), ciphertext.data(), tag.data());
  return tag;
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_OCB_TAG_H_
