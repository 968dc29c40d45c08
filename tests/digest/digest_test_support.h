#ifndef MACHPRINT_TESTS_DIGEST_DIGEST_TEST_SUPPORT_H_
#define MACHPRINT_TESTS_DIGEST_DIGEST_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "digest/aes_block.h"
#include "digest/aes_context.h"

namespace machprint::testing {

using Bytes = std::vector<std::uint8_t>;

// "00ff10" -> {0x00, 0xff, 0x10}. Fails the current test on a malformed string.
Bytes FromHex(const std::string& hex);

// A context buffer of the reported size, keyed on request, its blocks
// encrypted on `path` (the processor's by default).
class KeyedBuffer {
 public:
  KeyedBuffer();
  AesStatus Key(const Bytes& key, AesPath path = AesPath::Automatic);
  void* data() { return buffer_.data(); }
  const void* data() const { return buffer_.data(); }
  AesContext& context() { return *AesContextAt(buffer_.data()); }
  // One ECB call over `plaintext` (a multiple of 16 bytes).
  Bytes Encrypt(const Bytes& plaintext) const;
  // The same blocks through the byte-wise reference routine, whichever path
  // ECB takes: the expected values for tests that force a path.
  Bytes EncryptWithReference(const Bytes& plaintext) const;

 private:
  Bytes buffer_;
};

// The block encryption paths, for suites that run once per path.
inline constexpr AesPath kAesPaths[] = {AesPath::Sliced, AesPath::SlicedSse2, AesPath::AesNi, AesPath::ArmCe};
std::string AesPathName(AesPath path);

// Known-answer vectors of one AESAVS ECB response file: the [ENCRYPT] section.
struct AesVector {
  Bytes key;
  Bytes plaintext;
  Bytes ciphertext;
};
// Reads `name` from the AESAVS files in tests/digest/vectors. Sets `error` when the file
// cannot be opened.
std::vector<AesVector> ReadAesavsEncryptVectors(const std::string& name, std::string* error);

}  // namespace machprint::testing

// Skips the rest of the test where the processor lacks `path`; the test
// makes its contexts on that path.
#define MACHPRINT_SKIP_WITHOUT_AES_PATH(path) \
  if (!::machprint::AesPathOffered(path))     \
  GTEST_SKIP() << "the processor lacks " << ::machprint::testing::AesPathName(path)

#endif  // MACHPRINT_TESTS_DIGEST_DIGEST_TEST_SUPPORT_H_
