#ifndef MACHPRINT_BASE_SECURE_BUFFER_H_
#define MACHPRINT_BASE_SECURE_BUFFER_H_

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/secure_wipe.h"

namespace machprint {

// Asks a SecureBuffer<T> to leave its bytes as the storage held them until
// the owner fills them (a record that is zero-filled later anyway).
struct UninitializedTag {
  explicit UninitializedTag() = default;
};
inline constexpr UninitializedTag kUninitialized{};

// SecureBuffer<T> owns memory whose bytes are wiped (SecureWipe) before it is
// given up, however the owner's scope ends: on Wipe(), on Release() and in
// the destructor. It is the one owner of everything the library wipes: the
// record of a call, the digest state, the ciphertext, the anchor's recovered
// secret, and the scratch copies of facts that explain and the tool keep
// (text built piece by piece goes in SecureString, base/secure_string.h).
//
// Two forms, as with std::unique_ptr:
//   - SecureBuffer<T> holds one T in place (on the stack, or inside another
//     object), value-initialised unless built with kUninitialized;
//   - SecureBuffer<E[]> owns a heap array of a size known at run time,
//     zero-filled when made (allocation failure throws std::bad_alloc),
//     wiped and then freed by Release() or the destructor.
// T and E must be trivially copyable, so that all-zero bytes are a valid
// value and wiping never skips a destructor. Neither form is thread-safe.
//
// Example:
//
//   Digest16 Tag(const std::uint8_t* data, std::size_t length) {
//     SecureBuffer<std::uint8_t[]> scratch(length);  // zero-filled
//     Digest16 tag = Encrypt(data, length, scratch.data());
//     return tag;  // the ciphertext is wiped, then freed
//   }
template <typename T>
class SecureBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "wiping must leave a valid value");

 public:
  SecureBuffer() noexcept : value_() {}
  explicit SecureBuffer(UninitializedTag) noexcept {}
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer() { Wipe(); }

  T& get() noexcept { return value_; }
  const T& get() const noexcept { return value_; }

  // Zeroes the value now; it stays usable (all zero).
  void Wipe() noexcept { SecureWipe(&value_, sizeof value_); }

 private:
  T value_;
};

template <typename E>
class SecureBuffer<E[]> {
  static_assert(std::is_trivially_copyable_v<E>, "wiping must leave a valid value");

 public:
  // Empty: nothing to wipe or free.
  SecureBuffer() noexcept = default;
  // `size` zero elements on the heap; throws std::bad_alloc.
  explicit SecureBuffer(std::size_t size) : data_(new E[size]()), size_(size) {}
  SecureBuffer(SecureBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer() { Release(); }

  E* data() noexcept { return data_; }
  const E* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  // Zeroes the elements now; they stay allocated.
  void Wipe() noexcept {
    if (data_ != nullptr) SecureWipe(data_, size_ * sizeof(E));
  }

  // Keeps the first `size` elements and wipes the rest, which stay allocated
  // (and are freed with the rest) but are no longer the buffer's elements. A
  // size not smaller than size() changes nothing; Shrink(0) leaves an empty
  // buffer that still owns its (wiped) storage until Release().
  void Shrink(std::size_t size) noexcept {
    if (size >= size_) return;
    SecureWipe(data_ + size, (size_ - size) * sizeof(E));
    size_ = size;
  }

  // Replaces the contents with a copy of `size` elements at `data` (which
  // may not lie inside this buffer); the old contents are wiped and freed.
  // Throws std::bad_alloc, leaving the buffer as it was.
  void Assign(const E* data, std::size_t size) {
    SecureBuffer copy(size);
    for (std::size_t i = 0; i < size; ++i) copy.data_[i] = data[i];
    *this = std::move(copy);
  }

  // Wipes, then frees; the buffer is empty afterwards.
  void Release() noexcept {
    if (data_ == nullptr) return;
    Wipe();
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
  }

 private:
  E* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace machprint

#endif  // MACHPRINT_BASE_SECURE_BUFFER_H_
