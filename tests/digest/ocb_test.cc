// OCB 2.0 tag and ciphertext: the published AES-128 vectors, the block
// arithmetic, and an independent model for the lengths the record can take,
// on every block encryption path.
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "digest/aes_context.h"
#include "digest/digest_test_support.h"
#include "digest/ocb.h"
#include "digest/ocb_blocks.h"

namespace machprint {
namespace {

using testing::AesPathName;
using testing::Bytes;
using testing::FromHex;
using testing::kAesPaths;
using testing::KeyedBuffer;

// A 128-bit value as two halves, byte 0 of a block most significant: the
// model does its GF(2^128) arithmetic on integers, not on byte arrays.
struct Wide {
  // Bytes 0 to 7 of the block go in `hi` and bytes 8 to 15 in `lo`.
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

// Shifts bytes in from the left, so the result does not depend on the host's byte order: a block
// 00 01 .. 0f gives a `hi` of 0x0001020304050607.
Wide ToWide(const std::uint8_t* b) {
  Wide w;
  for (int i = 0; i < 8; ++i) w.hi = (w.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) w.lo = (w.lo << 8) | b[i];
  return w;
}

// The inverse of ToWide. It fills each half from its last byte backwards and uses up its own copy
// of `w` by shifting.
Bytes FromWide(Wide w) {
  Bytes b(16);
  for (int i = 7; i >= 0; --i, w.hi >>= 8) b[i] = static_cast<std::uint8_t>(w.hi);
  for (int i = 15; i >= 8; --i, w.lo >>= 8) b[i] = static_cast<std::uint8_t>(w.lo);
  return b;
}

Wide Times2(Wide w) {
  // The top bit is lost in the shift, so it is read first. When it was set, x^128 is replaced by
  // x^7 + x^2 + x + 1, which is 0x87: a value with only the top bit set shifts to 0 and becomes
  // 0x87.
  const bool carry = (w.hi >> 63) != 0;
  Wide r{(w.hi << 1) | (w.lo >> 63), w.lo << 1};
  if (carry) r.lo ^= 0x87;
  return r;
}

Wide Xor(Wide a, Wide b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

// Straightforward OCB 2.0 encryption with an empty header, written from the
// paper's description, one block at a time through the byte-wise reference
// cipher whatever path the code under test takes: L = E(N); C_i = E(M_i ^ 2^i L) ^ 2^i L for i < m;
// Y_m = E(len(M_m) ^ 2^m L); C_m = M_m ^ Y_m; Checksum = M_1 ^ .. ^ M_(m-1)
// ^ C_m 0* ^ Y_m; Tag = E(Checksum ^ 3 * 2^m L).
struct ModelResult {
  Bytes ciphertext;
  Bytes tag;
};

// `cipher` must be keyed and `nonce` must hold a full 16 bytes; shorter nonces have to be padded
// by the caller.
ModelResult ModelOcb(const KeyedBuffer& cipher, const Bytes& nonce, const Bytes& message) {
  auto e = [&](Wide w) { return ToWide(cipher.EncryptWithReference(FromWide(w)).data()); };
  const std::size_t n = message.size();
  // An empty message still has one final block, because the tag is built from it. Lengths 0 and 16
  // give 1 block, 17 gives 2.
  const std::size_t m = n == 0 ? 1 : (n + 15) / 16;
  const Wide l = e(ToWide(nonce.data()));
  Wide offset = l;
  Wide checksum;
  ModelResult result;
  for (std::size_t i = 1; i < m; ++i) {
    // Doubling before use gives block i the offset 2^i L. With a single block this loop does not
    // run, and the doubling after it yields 2 L.
    offset = Times2(offset);
    const Wide mi = ToWide(message.data() + 16 * (i - 1));
    const Bytes ci = FromWide(Xor(e(Xor(mi, offset)), offset));
    result.ciphertext.insert(result.ciphertext.end(), ci.begin(), ci.end());
    checksum = Xor(checksum, mi);
  }
  offset = Times2(offset);
  // From 0 to 16 bytes: length 17 leaves 1, length 32 leaves a full 16, and only an empty message
  // leaves 0.
  const std::size_t last = n - 16 * (m - 1);
  // The length is counted in bits, so a full block is 128, or 0x80 in the last byte.
  const Wide lengthBlock{0, 8 * static_cast<std::uint64_t>(last)};
  const Bytes y = FromWide(e(Xor(lengthBlock, offset)));
  Bytes paddedC(16, 0);
  for (std::size_t i = 0; i < last; ++i) {
    paddedC[i] = message[16 * (m - 1) + i] ^ y[i];
    result.ciphertext.push_back(paddedC[i]);
  }
  // Where there is message, C ^ Y gives the message byte back; past its end the padding is zero
  // and Y alone enters the checksum.
  checksum = Xor(checksum, Xor(ToWide(paddedC.data()), ToWide(y.data())));
  // `offset` is 2^m L here, and 3x = x ^ 2x in this field.
  const Wide threeTimes = Xor(offset, Times2(offset));
  result.tag = FromWide(e(Xor(checksum, threeTimes)));
  return result;
}

Bytes Counting(std::size_t n) {
  Bytes out(n);
  // Values wrap after 255. Counting(16) is 00 01 .. 0f, used as both key and nonce for the
  // published vectors.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

class OcbEncryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys on the processor's path. Tests with a path parameter key the same buffer again, and
    // `state_.cipher` stays valid because Key does not resize the buffer.
    ASSERT_EQ(cipher_.Key(Counting(16)), AesStatus::Ok);
    std::memset(&state_, 0, sizeof state_);
    state_.tagLength = 16;
    state_.nonceLength = 16;
    state_.cipher = cipher_.data();
  }

  ModelResult Run(const Bytes& nonce, const Bytes& message) const {
    ModelResult r;
    r.ciphertext.assign(message.size(), 0);
    r.tag.assign(16, 0);
    OcbEncrypt(nonce.data(), message.data(), state_, static_cast<std::uint32_t>(message.size()), r.ciphertext.data(),
               r.tag.data());
    return r;
  }

  // `state_` points into this buffer, so the buffer has to live as long as the state is used.
  KeyedBuffer cipher_;
  OcbState state_;
};

// Adds the parameter through WithParamInterface, so plain TEST_F tests can share the base
// fixture's SetUp and Run.
class OcbPathTest : public OcbEncryptTest, public ::testing::WithParamInterface<AesPath> {};

TEST_P(OcbPathTest, PublishedAes128VectorsWithEmptyHeader) {
  MACHPRINT_SKIP_WITHOUT_AES_PATH(GetParam());
  ASSERT_EQ(cipher_.Key(Counting(16), GetParam()), AesStatus::Ok);
  struct Case {
    std::size_t length;
    const char* tag;
  };
  const Case cases[] = {
      {0, "bf3108130773ad5ec70ec69e7875a7b0"},
      {8, "a45f5fdea5c088d1d7c8be37cabc8c5c"},
      {16, "f7ee49ae7aa5b5e6645db6b3966136f9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(Run(Counting(16), Counting(c.length)).tag, FromHex(c.tag));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, OcbPathTest, ::testing::ValuesIn(kAesPaths),
                         [](const auto& info) { return AesPathName(info.param); });

class OcbModelTest : public OcbEncryptTest, public ::testing::WithParamInterface<std::tuple<std::size_t, AesPath>> {};

TEST_P(OcbModelTest, MatchesTheModelAndIsRepeatable) {
  MACHPRINT_SKIP_WITHOUT_AES_PATH(std::get<1>(GetParam()));
  ASSERT_EQ(cipher_.Key(Counting(16), std::get<1>(GetParam())), AesStatus::Ok);
  Bytes message(std::get<0>(GetParam()));
  for (std::size_t i = 0; i < message.size(); ++i) {
    // The low byte of i * 131 repeats every 256 bytes; the second term shifts each such stretch by
    // 7, so byte 0 is 3 and byte 256 is 10. Blocks at the same place in two stretches therefore
    // differ.
    message[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8) * 7 + 3);
  }
  const Bytes nonce(16, 0);  // the digest's nonce
  const ModelResult expected = ModelOcb(cipher_, nonce, message);
  const ModelResult first = Run(nonce, message);
  EXPECT_EQ(first.ciphertext, expected.ciphertext);
  EXPECT_EQ(first.tag, expected.tag);
  // A second run with the same state would differ if the first had left anything behind in the
  // state or the context.
  const ModelResult second = Run(nonce, message);
  EXPECT_EQ(second.ciphertext, first.ciphertext);
  EXPECT_EQ(second.tag, first.tag);

  // Writing the ciphertext over the message must not change the checksum.
  Bytes inPlace = message;
  Bytes tag(16);
  OcbEncrypt(nonce.data(), inPlace.data(), state_, static_cast<std::uint32_t>(inPlace.size()), inPlace.data(),
             tag.data());
  EXPECT_EQ(inPlace, expected.ciphertext);
  EXPECT_EQ(tag, expected.tag);
}

// Empty, single final block of each kind, one full block plus a short or a
// full final block, batches that end just before, at and just after the
// cipher's batch size (32 blocks, plus the final block's cipher input), the
// empty-text record and the whole record.
INSTANTIATE_TEST_SUITE_P(Lengths, OcbModelTest,
                         ::testing::Combine(::testing::Values(0, 1, 15, 16, 17, 31, 32, 33, 48, 384, 385, 512, 513, 528,
                                                              529, 544, 8575, 8576),
                                            ::testing::ValuesIn(kAesPaths)),
                         [](const auto& info) {
                           return AesPathName(std::get<1>(info.param)) + "_" + std::to_string(std::get<0>(info.param));
                         });

TEST_F(OcbEncryptTest, EmptyMessageNeedsNoBuffers) {
  Bytes tag(16);
  // With length 0 the null message and ciphertext pointers must not be touched. The expected tag
  // is the published one for an empty message.
  OcbEncrypt(Counting(16).data(), nullptr, state_, 0, nullptr, tag.data());
  EXPECT_EQ(tag, FromHex("bf3108130773ad5ec70ec69e7875a7b0"));
}

TEST_F(OcbEncryptTest, StateFieldsShapeNonceTagAndHeader) {
  const Bytes message = Counting(40);
  const Bytes nonce = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  // The baseline: each case below either changes one field from these settings or keeps them, and
  // most expected tags are derived from this result.
  const ModelResult full = Run(nonce, message);

  struct Case {
    const char* name;
    std::uint32_t nonceLength;
    std::uint32_t tagLength;
    std::uint8_t header;
    Bytes expectedTag;  // tagLength bytes, then untouched guard bytes
  };
  Bytes shortNonce = nonce;
  // A 12-byte nonce must act like the same bytes padded with zeros to 16. The model takes only
  // whole nonces, so it is given the padded copy, while OcbEncrypt later gets the original with
  // nonzero bytes at 12 to 15.
  std::memset(shortNonce.data() + 12, 0, 4);
  Bytes shortNonceTag = ModelOcb(cipher_, shortNonce, message).tag;
  Bytes headerTag = full.tag;
  // A nonzero header block is expected to be XORed into the finished tag, so 0x5c in each header
  // byte flips the same bits in each tag byte.
  for (auto& b : headerTag) b ^= 0x5c;

  // Keeps the first `keep` bytes and makes the rest 0xcc up to 20 bytes. With a 16-byte tag and
  // `keep` 8, bytes 8 to 15 are overwritten and 16 to 19 appended.
  auto guarded = [](Bytes tag, std::size_t keep) {
    for (std::size_t i = keep; i < 20; ++i) {
      if (i < tag.size()) {
        tag[i] = 0xcc;
      } else {
        tag.push_back(0xcc);
      }
    }
    return tag;
  };
  const Case cases[] = {
      {"full", 16, 16, 0, guarded(full.tag, 16)},
      {"short tag", 16, 8, 0, guarded(full.tag, 8)},
      {"no tag", 16, 0, 0, guarded(full.tag, 0)},
      {"tag length capped at a block", 16, 1000, 0, guarded(full.tag, 16)},
      {"12-byte nonce", 12, 16, 0, guarded(shortNonceTag, 16)},
      {"nonce length capped at a block", 0xffffffffu, 16, 0, guarded(full.tag, 16)},
      {"header block", 16, 16, 0x5c, guarded(headerTag, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so one case's settings do not reach the next; its cipher pointer still refers to the
    // fixture's context.
    OcbState state = state_;
    state.nonceLength = c.nonceLength;
    state.tagLength = c.tagLength;
    std::memset(state.headerBlock, c.header, 16);
    Bytes noncePadded = nonce;
    noncePadded.resize(64, 0xab);  // bytes a capped nonce length must not read
    Bytes ciphertext(message.size());
    // Uses the same filler as `guarded`, so a write past the effective tag length, capped at 16,
    // breaks the comparison.
    Bytes tag(20, 0xcc);
    OcbEncrypt(noncePadded.data(), message.data(), state, static_cast<std::uint32_t>(message.size()), ciphertext.data(),
               tag.data());
    EXPECT_EQ(tag, c.expectedTag);
  }
}

// The rows cover a carry between bytes, one between the 64-bit halves, and one out of the top bit.
// For all ones the shift leaves fe in the last byte, and fe ^ 87 is 79.
TEST(OcbBlocksTest, DoubleBlockTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"00000000000000000000000000000001", "00000000000000000000000000000002"},
      {"00000000000000000000000000000080", "00000000000000000000000000000100"},
      {"00000000000000018000000000000000", "00000000000000030000000000000000"},
      {"80000000000000000000000000000000", "00000000000000000000000000000087"},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffff79"},
      {"c0000000000000000000000000000001", "80000000000000000000000000000085"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = FromHex(c.in);
    Bytes out(16);
    DoubleBlock(in.data(), out.data());
    EXPECT_EQ(out, FromHex(c.out));
    Bytes inPlace = in;
    DoubleBlock(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, FromHex(c.out));
    // Ties the model's doubling to the same table, so the model and DoubleBlock cannot agree on a
    // shared error in these rows.
    EXPECT_EQ(out, FromWide(Times2(ToWide(in.data()))));
  }
}

TEST(OcbBlocksTest, XorBlockIntoEitherSource) {
  const Bytes a = Counting(16);
  const Bytes b = FromHex("ff00ff00ff00ff00a5a5a5a55a5a5a5a");
  Bytes expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = a[i] ^ b[i];
  Bytes out(16);
  XorBlock(a.data(), b.data(), out.data());
  EXPECT_EQ(out, expected);
  Bytes intoA = a;
  XorBlock(intoA.data(), b.data(), intoA.data());
  EXPECT_EQ(intoA, expected);
  Bytes intoB = b;
  XorBlock(a.data(), intoB.data(), intoB.data());
  EXPECT_EQ(intoB, expected);
  // With both sources and the destination the same block, the result must be zero, as x ^ x is 0.
  Bytes self = a;
  XorBlock(self.data(), self.data(), self.data());
  EXPECT_EQ(self, Bytes(16, 0));
}

}  // namespace
}  // namespace machprint
