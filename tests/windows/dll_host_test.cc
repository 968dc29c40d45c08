// A host program for machprint.dll, as a customer would write one: loads the
// module, finds GetHwid, enters COM and calls it.
//
//   dll_host_test <path of machprint.dll> connected   WMI available
//   dll_host_test <path of machprint.dll> no-wmi      WMI provider disabled
//
// Prints one line per check and a closing "N passed, N failed" line; exits
// non-zero when any check failed.
#include <windows.h>

#include <objbase.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/processor_id.h"
#include "collectors/vm_probe.h"
#include "machprint/machprint.h"
#include "testlib/host_path.h"

namespace {

using GetHwidFunction = bool(__cdecl*)(unsigned char* status, unsigned char* id);

int passed = 0;
int failed = 0;

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  (ok ? passed : failed)++;
}

struct Result {
  bool returned = false;
  std::array<unsigned char, 2> status;
  std::array<unsigned char, 16> id;
  bool operator==(const Result&) const = default;
};

Result Call(GetHwidFunction getHwid) {
  Result result;
  // Whatever the buffers held before must not matter.
  result.status.fill(0xAA);
  result.id.fill(0xAA);
  result.returned = getHwid(result.status.data(), result.id.data());
  return result;
}

bool IsFailureResult(const Result& result, unsigned char indicator) {
  const std::array<unsigned char, 16> zero = {};
  return !result.returned && result.id == zero && result.status[0] == 1 && result.status[1] == indicator;
}

Result CallInOwnApartment(GetHwidFunction getHwid) {
  Result result;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return result;
  result = Call(getHwid);
  CoUninitialize();
  return result;
}

void Connected(GetHwidFunction getHwid, unsigned char indicator) {
  // First, while no thread of the process is in COM at all: a thread that
  // never entered COM gets the failure values.
  Result outside;
  std::thread([&] { outside = Call(getHwid); }).join();
  Check(IsFailureResult(outside, indicator), "a thread outside COM gets false, zero id, unmasked pair");

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    Check(false, "CoInitializeEx");
    return;
  }
  const Result first = Call(getHwid);
  const Result second = Call(getHwid);
  Check(first.returned, "GetHwid returns true in a COM apartment");
  const std::array<unsigned char, 16> zero = {};
  Check(first.id != zero, "the identifier is not all zero");
  Check(first == second, "two calls give the same identifier and status pair");
  unsigned char unmasked = 0xEE;
  Check(machprint_unmask_status(first.id.data(), first.status.data(), &unmasked) == 1,
        "the status pair unmasks to the constant 1");
  Check(unmasked == indicator, "the unmasked indicator is the probe's byte");

  // Eight threads, each in its own apartment, call at the same moment.
  constexpr int kThreads = 8;
  std::vector<Result> results(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
      start.arrive_and_wait();
      results[i] = Call(getHwid);
      CoUninitialize();
    });
  }
  for (std::thread& thread : threads) thread.join();
  bool allSame = true;
  for (const Result& result : results) allSame &= result == first;
  Check(allSame, "eight concurrent callers in their own apartments get the same result");
  CoUninitialize();
}

void WithoutWmi(GetHwidFunction getHwid, unsigned char indicator) {
  const Result result = CallInOwnApartment(getHwid);
  Check(IsFailureResult(result, indicator), "without WMI: false, zero id, unmasked pair");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dll_host_test <machprint.dll> connected|no-wmi\n");
    return 2;
  }
  const std::string mode = argv[2];
  HMODULE module = LoadLibraryA(machprint::testing::HostPath(argv[1]).c_str());
  Check(module != nullptr, "LoadLibrary machprint.dll");
  if (module == nullptr) {
    std::printf("0 passed, 1 failed\n");
    return 1;
  }
  // Through void(*)(): GetProcAddress's FARPROC has no parameters.
  auto byName = reinterpret_cast<GetHwidFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "GetHwid")));
  auto byOrdinal =
      reinterpret_cast<GetHwidFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
  Check(byName != nullptr, "GetHwid found by name");
  Check(byOrdinal == byName, "ordinal 1 is GetHwid");

  if (byName != nullptr) {
    const unsigned char indicator = machprint::VmProbe(machprint::ProcessorCpuid());
    std::printf("virtual-machine indicator: %u\n", indicator);
    if (mode == "connected") {
      Connected(byName, indicator);
    } else if (mode == "no-wmi") {
      WithoutWmi(byName, indicator);
    } else {
      Check(false, "known mode");
    }
  }
  FreeLibrary(module);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
