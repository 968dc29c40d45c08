#ifndef MACHPRINT_TESTS_WINDOWS_COM_TEST_SUPPORT_H_
#define MACHPRINT_TESTS_WINDOWS_COM_TEST_SUPPORT_H_

#include "collectors/windows/windows_headers.h"

#include <objbase.h>

#include <gtest/gtest.h>

namespace machprint::win::testing {

// Enters a single-threaded apartment for the test body. A single-threaded
// apartment, not the multithreaded one: once any thread of the process is in
// the multithreaded apartment, threads that never entered COM are taken into
// it implicitly and could no longer show the "no COM" failure.
class ComApartmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    entered_ = true;
  }
  void TearDown() override {
    if (entered_) CoUninitialize();
  }

 private:
  bool entered_ = false;
};

}  // namespace machprint::win::testing

#endif  // MACHPRINT_TESTS_WINDOWS_COM_TEST_SUPPORT_H_
