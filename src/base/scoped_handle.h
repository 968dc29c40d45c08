#ifndef MACHPRINT_BASE_SCOPED_HANDLE_H_
#define MACHPRINT_BASE_SCOPED_HANDLE_H_

#include <cstdint>
#include <utility>

namespace machprint {

// The one owner of a handle: closed exactly once, on every way out, unless
// it is released. What a handle is and how it is closed come from `Traits`:
//
//   struct Traits {
//     using Handle = ...;                        // copyable, cheap
//     static Handle Invalid() noexcept;          // what an empty owner holds
//     static bool IsValid(Handle) noexcept;      // whether there is one to close
//     bool Close(Handle) noexcept;               // closes it; false on failure
//   };
//
// Close may use state of its traits object (the calls a protocol closes
// through); traits without state cost nothing.
template <typename Traits>
class ScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  ScopedHandle() noexcept : handle_(Traits::Invalid()) {}
  explicit ScopedHandle(Handle handle, Traits traits = Traits()) noexcept
      : handle_(handle), traits_(std::move(traits)) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()), traits_(std::move(other.traits_)) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.release();
      traits_ = std::move(other.traits_);
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle get() const noexcept { return handle_; }
  bool valid() const noexcept { return Traits::IsValid(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the handle up without closing it.
  Handle release() noexcept { return std::exchange(handle_, Traits::Invalid()); }

  // Closes the handle now (nothing when there is none) and says whether the
  // close succeeded: a file written through it is complete only then.
  bool Close() noexcept {
    const Handle handle = release();
    return !Traits::IsValid(handle) || traits_.Close(handle);
  }

  // Closes what it holds and takes `handle`.
  void Reset(Handle handle) noexcept {
    Close();
    handle_ = handle;
  }

 private:
  Handle handle_;
  [[no_unique_address]] Traits traits_;
};

// Win32 kernel object handles (files, devices, events, threads). The calls
// that make them answer failure with either null or INVALID_HANDLE_VALUE, so
// neither is a handle to close. Close is CloseHandle (scoped_handle_win.cc,
// Windows builds only).
struct Win32HandleTraits {
  using Handle = void*;
  static Handle Invalid() noexcept { return nullptr; }
  static bool IsValid(Handle handle) noexcept {
    return handle != nullptr && handle != reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));
  }
  static bool Close(Handle handle) noexcept;
};

using ScopedWin32Handle = ScopedHandle<Win32HandleTraits>;

}  // namespace machprint

#endif  // MACHPRINT_BASE_SCOPED_HANDLE_H_
