#ifndef MACHPRINT_COLLECTORS_WINDOWS_SCOPED_COM_H_
#define MACHPRINT_COLLECTORS_WINDOWS_SCOPED_COM_H_

// Owners for the three kinds of COM resource the WMI source touches: interface
// pointers, BSTRs and VARIANTs. Each owns exactly one resource, releases it
// exactly once, moves but never copies, and hands out an out-parameter slot
// only after dropping what it held, so a resource received from COM is owned
// from the moment the call returns, on every path.

#include "collectors/windows/windows_headers.h"

#include <oleauto.h>
#include <unknwn.h>

#include <utility>

namespace machprint::win {

// An owned reference to a COM interface. Receive() gives the slot for an
// out-parameter; the reference the callee writes there is adopted.
template <class Interface>
class ScopedComPtr {
 public:
  ScopedComPtr() noexcept = default;
  ScopedComPtr(const ScopedComPtr&) = delete;
  ScopedComPtr& operator=(const ScopedComPtr&) = delete;
  ScopedComPtr(ScopedComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ScopedComPtr& operator=(ScopedComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~ScopedComPtr() { Reset(); }

  Interface* Get() const noexcept { return ptr_; }
  Interface* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Releases the held reference (if any) and returns what Release reported:
  // the count left on the object, 0 when nothing was held.
  ULONG Reset() noexcept {
    ULONG left = 0;
    if (Interface* ptr = std::exchange(ptr_, nullptr)) left = ptr->Release();
    return left;
  }

  // Out-parameter slot, null on return; what the callee stores is owned here.
  Interface** Receive() noexcept {
    Reset();
    return &ptr_;
  }
  void** ReceiveVoid() noexcept { return reinterpret_cast<void**>(Receive()); }

 private:
  Interface* ptr_ = nullptr;
};

// An owned BSTR, freed with SysFreeString.
class ScopedBstr {
 public:
  ScopedBstr() noexcept = default;
  // SysAllocString of `text`; Get() is null when the allocation failed.
  explicit ScopedBstr(const wchar_t* text) noexcept : bstr_(SysAllocString(text)) {}
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  ScopedBstr(ScopedBstr&& other) noexcept : bstr_(std::exchange(other.bstr_, nullptr)) {}
  ScopedBstr& operator=(ScopedBstr&& other) noexcept {
    if (this != &other) {
      Reset();
      bstr_ = std::exchange(other.bstr_, nullptr);
    }
    return *this;
  }
  ~ScopedBstr() { Reset(); }

  BSTR Get() const noexcept { return bstr_; }
  explicit operator bool() const noexcept { return bstr_ != nullptr; }
  void Reset() noexcept {
    if (BSTR bstr = std::exchange(bstr_, nullptr)) SysFreeString(bstr);
  }

 private:
  BSTR bstr_ = nullptr;
};

// An owned VARIANT: VariantInit on construction, VariantClear on destruction
// and before the slot is handed out again.
class ScopedVariant {
 public:
  ScopedVariant() noexcept { VariantInit(&var_); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  ~ScopedVariant() { VariantClear(&var_); }

  VARTYPE Type() const noexcept { return V_VT(&var_); }
  const VARIANT& Get() const noexcept { return var_; }
  void Reset() noexcept { VariantClear(&var_); }

  // The cleared VARIANT as an out-parameter (IWbemClassObject::Get,
  // VariantCopy, VariantChangeType destinations).
  VARIANT* Receive() noexcept {
    VariantClear(&var_);
    return &var_;
  }
  // Source operand of the variant routines, which take a non-const pointer
  // although they only read it.
  VARIANT* Source() const noexcept { return const_cast<VARIANT*>(&var_); }

 private:
  VARIANT var_;
};

}  // namespace machprint::win

#endif  // MACHPRINT_COLLECTORS_WINDOWS_SCOPED_COM_H_
