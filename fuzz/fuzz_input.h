// Reads typed values off the front of a fuzzer's input. Past the end every
// read yields zero, so any input, however short, drives a whole run.
#ifndef MACHPRINT_FUZZ_FUZZ_INPUT_H_
#define MACHPRINT_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace machprint::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  bool empty() const noexcept { return size_ == 0; }
  std::size_t remaining() const noexcept { return size_; }

  std::uint8_t Byte() noexcept {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::uint16_t U16() noexcept { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t U32() noexcept { return static_cast<std::uint32_t>(U16()) | static_cast<std::uint32_t>(U16()) << 16; }
  bool Bool() noexcept { return (Byte() & 1) != 0; }
  // A value in [0, bound) (bound > 0).
  std::uint32_t Below(std::uint32_t bound) noexcept { return U32() % bound; }

  // Up to `limit` bytes, the count taken from the input.
  std::string_view Bytes(std::size_t limit) noexcept {
    std::size_t n = U16();
    if (n > limit) n = limit;
    if (n > size_) n = size_;
    std::string_view out(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return out;
  }
  // Everything that is left.
  std::string_view Rest() noexcept {
    std::string_view out(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace machprint::fuzz

#endif  // MACHPRINT_FUZZ_FUZZ_INPUT_H_
