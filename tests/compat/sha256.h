// SHA-256 (FIPS 180-4) for the tests only: the corpus pins records by their
// hash. Never part of the library.
#ifndef MACHPRINT_TESTS_COMPAT_SHA256_H_
#define MACHPRINT_TESTS_COMPAT_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace machprint::compat {

class Sha256 {
 public:
  Sha256();
  void Update(const std::uint8_t* data, std::size_t length);
  std::array<std::uint8_t, 32> Finish();

 private:
  void Block(const std::uint8_t* block);

  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

// The digest of `length` bytes as 64 lowercase hex digits.
std::string Sha256Hex(const std::uint8_t* data, std::size_t length);

}  // namespace machprint::compat

#endif  // MACHPRINT_TESTS_COMPAT_SHA256_H_
