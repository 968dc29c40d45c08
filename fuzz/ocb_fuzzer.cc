// OcbEncrypt at any length from 0 to past the record's size, under any nonce,
// separate or in place, against a straightforward model of OCB 2.0 written
// here from the mode's definition (Rogaway, ASIACRYPT 2004, section 7): the
// offsets are the nonce's encryption doubled once per block in GF(2^128),
// the last block is a pad, and the tag is the encryption of the checksum
// under three times the last offset. The model uses the library's block
// cipher only through AesEncryptEcb, one block at a time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "digest/aes_context.h"
#include "digest/digest_key.h"
#include "digest/ocb.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ocb_fuzzer: %s\n", what);
  std::abort();
}

using Block = std::uint8_t[16];

class Model {
 public:
  Model() {
    std::int32_t size = 0;
    if (machprint::AesContextSize(&size) != machprint::AesStatus::Ok || size <= 0) Fail("no context size");
    context_.resize(static_cast<std::size_t>(size));
    if (machprint::AesSetKey(machprint::kDigestKey, 128, context_.data()) != machprint::AesStatus::Ok) {
      Fail("keying failed");
    }
  }

  void Encrypt(const Block in, Block out) const {
    if (machprint::AesEncryptEcb(in, out, 16, context_.data()) != machprint::AesStatus::Ok) {
      Fail("block encryption failed");
    }
  }

  // Multiplication by x in GF(2^128), big-endian, x^128 = x^7 + x^2 + x + 1.
  static void Double(Block b) {
    const std::uint8_t carry = b[0] >> 7;
    for (int i = 0; i < 15; ++i) b[i] = static_cast<std::uint8_t>(b[i] << 1 | b[i + 1] >> 7);
    b[15] = static_cast<std::uint8_t>(b[15] << 1 ^ (carry != 0 ? 0x87 : 0));
  }

  void Run(const Block nonce, const std::uint8_t* message, std::size_t length, std::uint8_t* ciphertext,
           Block tag) const {
    Block delta;
    Encrypt(nonce, delta);
    Block checksum = {};
    const std::size_t blocks = length == 0 ? 1 : (length + 15) / 16;
    for (std::size_t i = 0; i + 1 < blocks; ++i) {
      Double(delta);
      Block x;
      for (int j = 0; j < 16; ++j) {
        x[j] = message[16 * i + j] ^ delta[j];
        checksum[j] ^= message[16 * i + j];
      }
      Encrypt(x, x);
      for (int j = 0; j < 16; ++j) ciphertext[16 * i + j] = x[j] ^ delta[j];
    }
    Double(delta);
    const std::size_t last = length - 16 * (blocks - 1);
    Block length_block = {};
    const std::uint64_t bits = static_cast<std::uint64_t>(last) * 8;
    length_block[15] = static_cast<std::uint8_t>(bits);
    length_block[14] = static_cast<std::uint8_t>(bits >> 8);
    for (int j = 0; j < 16; ++j) length_block[j] ^= delta[j];
    Block pad;
    Encrypt(length_block, pad);
    Block tail = {};
    for (std::size_t j = 0; j < last; ++j) {
      tail[j] = message[16 * (blocks - 1) + j] ^ pad[j];
      ciphertext[16 * (blocks - 1) + j] = tail[j];
    }
    for (int j = 0; j < 16; ++j) checksum[j] ^= tail[j] ^ pad[j];
    Block three = {};
    std::memcpy(three, delta, 16);
    Double(three);
    for (int j = 0; j < 16; ++j) checksum[j] ^= three[j] ^ delta[j];
    Encrypt(checksum, tag);
  }

 private:
  std::vector<std::uint8_t> context_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace machprint;
  static const Model model;
  static DigestHolder holder = [] {
    DigestHolder h;
    OcbSetup(h);
    return h;
  }();

  // Nonce, a flag byte (bit 0: in place), the message.
  if (size < 17) return 0;
  Block nonce;
  std::memcpy(nonce, data, 16);
  const bool inPlace = (data[16] & 1) != 0;
  const std::size_t length = size - 17;
  // Exact-size heap copies, so that the address sanitizer sees any byte read
  // or written past the message.
  std::vector<std::uint8_t> message(data + 17, data + size);
  std::vector<std::uint8_t> expected(length + 1);
  Block expectedTag;
  model.Run(nonce, message.data(), length, expected.data(), expectedTag);

  std::vector<std::uint8_t> ciphertext(inPlace ? 0 : length);
  std::uint8_t* out = inPlace ? message.data() : ciphertext.data();
  const std::uint8_t* in = message.data();
  Block tag = {};
  OcbEncrypt(nonce, in, *holder.state, static_cast<std::uint32_t>(length), out, tag);
  if (std::memcmp(tag, expectedTag, 16) != 0) Fail("tag differs from the model");
  if (length != 0 && std::memcmp(out, expected.data(), length) != 0) Fail("ciphertext differs from the model");
  return 0;
}
