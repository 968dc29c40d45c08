// GetHwid through machprint.dll beside its floor: the same WMI, system
// information, account and IP Helper calls made bare, interleaved in one
// process. Benchmark code only; run under Wine or on Windows:
//
//   dll_floor_host <path of machprint.dll> [rounds]
//
// Each round makes the bare calls and one GetHwid call (in alternating
// order), each timed on the wall clock; the medians and the tenth
// percentiles over all rounds and their ratios are printed (under Wine much
// of the time is spent in round trips to wineserver, so a loaded machine
// stretches some rounds a lot; the lower percentile shows the rounds that
// ran undisturbed). The digest is timed too, at the largest record, as an
// upper bound of its share of a call.
#include "collectors/windows/windows_headers.h"

#include <iphlpapi.h>
#include <objbase.h>
#include <sddl.h>
#include <wbemcli.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/processor_id.h"
#include "collectors/windows/scoped_com.h"
#include "digest/ocb.h"

namespace {

using machprint::win::ScopedBstr;
using machprint::win::ScopedComPtr;
using machprint::win::ScopedVariant;
using GetHwidFunction = bool(__cdecl*)(unsigned char* status, unsigned char* id);

// The identities and flags the WMI source uses.
constexpr GUID kClsidWbemAdministrativeLocator = {
    0xCB8555CC, 0x9128, 0x11D1, {0xAD, 0x9B, 0x00, 0xC0, 0x4F, 0xD8, 0xFD, 0xFF}};
constexpr GUID kIidWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
constexpr LONG kConnectFlags = WBEM_FLAG_CONNECT_USE_MAX_WAIT;
constexpr LONG kQueryFlags = WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY;

// Runs a query and reads the given properties of every object, keeping
// nothing. Returns the number of values read.
int Query(IWbemServices* services, const wchar_t* query, std::initializer_list<const wchar_t*> properties) {
  ScopedComPtr<IEnumWbemClassObject> enumerator;
  {
    ScopedBstr language(L"WQL");
    ScopedBstr text(query);
    if (FAILED(services->ExecQuery(language.Get(), text.Get(), kQueryFlags, nullptr, enumerator.Receive()))) {
      return 0;
    }
  }
  int values = 0;
  for (;;) {
    ScopedComPtr<IWbemClassObject> object;
    ULONG count = 0;
    if (enumerator->Next(static_cast<LONG>(WBEM_INFINITE), 1, object.Receive(), &count) != S_OK || count != 1) {
      break;
    }
    ScopedVariant value;
    for (const wchar_t* property : properties) {
      if (SUCCEEDED(object->Get(property, 0, value.Receive(), nullptr, nullptr))) ++values;
    }
  }
  return values;
}

int BareWmi() {
  ScopedComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(kClsidWbemAdministrativeLocator, nullptr, CLSCTX_INPROC_SERVER, kIidWbemLocator,
                              locator.ReceiveVoid()))) {
    return 0;
  }
  ScopedComPtr<IWbemServices> services;
  {
    ScopedBstr resource(L"root\\cimv2");
    if (FAILED(locator->ConnectServer(resource.Get(), nullptr, nullptr, nullptr, kConnectFlags, nullptr, nullptr,
                                      services.Receive()))) {
      return 0;
    }
  }
  return Query(services.Get(), L"Select * from Win32_BIOS",
               {L"Name", L"Manufacturer", L"BuildNumber", L"SerialNumber", L"Version"}) +
         Query(services.Get(),
               L"Select * from Win32_DiskDrive where InterfaceType <> \"USB\" and MediaType <> "
               L"\"Removable Media\"",
               {L"Model", L"SerialNumber", L"Size"});
}

// Processor count, memory, computer name, the machine account's SID in its
// two-step protocol and as text.
int BareHost() {
  SYSTEM_INFO info = {};
  GetSystemInfo(&info);
  MEMORYSTATUSEX memory = {};
  memory.dwLength = sizeof memory;
  GlobalMemoryStatusEx(&memory);
  char name[16] = {};
  DWORD nameSize = sizeof name;
  GetComputerNameA(name, &nameSize);
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use = SidTypeUnknown;
  LookupAccountNameA(nullptr, name, nullptr, &sidSize, nullptr, &domainSize, &use);
  std::vector<unsigned char> sid(sidSize);
  std::vector<char> domain(domainSize);
  int values = 3;
  if (sidSize != 0 && domainSize != 0 &&
      LookupAccountNameA(nullptr, name, sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
    LPSTR text = nullptr;
    if (ConvertSidToStringSidA(sid.data(), &text)) {
      LocalFree(text);
      ++values;
    }
  }
  return values;
}

// The adapter list in its two-step protocol.
int BareAdapters() {
  ULONG size = 0;
  if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return 0;
  std::vector<unsigned char> buffer(size);
  return GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size) == NO_ERROR;
}

// The CPUID leaves one call reads (the virtual-machine probe's and the host
// facts'), each once.
int BareCpuid() {
  unsigned folded = 0;
  for (std::uint32_t leaf : {0u, 1u, 0x40000000u}) folded ^= machprint::Cpuid(leaf).eax;
  return static_cast<int>(folded & 1);
}

int BareCalls() { return BareCpuid() + BareWmi() + BareHost() + BareAdapters(); }

double Seconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

// The value below which `fraction` of the values lie.
double Quantile(std::vector<double> values, double fraction) {
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

double Median(std::vector<double> values) { return Quantile(std::move(values), 0.5); }

// Key setup, OCB over the whole 8576-byte record and release: the most the
// digest can take of a call.
double DigestMilliseconds() {
  std::vector<std::uint8_t> record(8576, 0x5a);
  std::vector<std::uint8_t> ciphertext(record.size());
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const double start = Seconds();
    machprint::DigestHolder holder;
    std::uint8_t nonce[16] = {};
    std::uint8_t tag[16];
    machprint::OcbSetup(holder);
    machprint::OcbEncrypt(nonce, record.data(), *holder.state, static_cast<std::uint32_t>(record.size()),
                          ciphertext.data(), tag);
    machprint::OcbReleaseState(holder);
    machprint::OcbReleaseContext(holder);
    times.push_back(Seconds() - start);
  }
  return Median(times) * 1e3;
}

// Wine runs Windows programs with Unix paths in their arguments; its drive
// Z: is the Unix root.
std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path = "Z:" + path;
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dll_floor_host <path of machprint.dll> [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  HMODULE module = LoadLibraryA(WindowsPath(argv[1]).c_str());
  if (module == nullptr) {
    std::fprintf(stderr, "dll_floor_host: cannot load %s\n", argv[1]);
    return 1;
  }
  const auto getHwid = reinterpret_cast<GetHwidFunction>(reinterpret_cast<void*>(GetProcAddress(module, "GetHwid")));
  if (getHwid == nullptr || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    std::fprintf(stderr, "dll_floor_host: no GetHwid, or no COM\n");
    return 1;
  }

  unsigned char status[2];
  unsigned char id[16];
  // The first WMI use of a process pays for loading the provider.
  const int values = BareCalls();
  const bool ok = getHwid(status, id);
  std::vector<double> bare;
  std::vector<double> call;
  for (int i = 0; i < rounds; ++i) {
    const bool callFirst = (i & 1) != 0;
    for (int step = 0; step < 2; ++step) {
      const double start = Seconds();
      if ((step == 0) == callFirst) {
        getHwid(status, id);
        call.push_back(Seconds() - start);
      } else {
        BareCalls();
        bare.push_back(Seconds() - start);
      }
    }
  }
  const double bareMs = Median(bare) * 1e3;
  const double callMs = Median(call) * 1e3;
  const double bareLowMs = Quantile(bare, 0.1) * 1e3;
  const double callLowMs = Quantile(call, 0.1) * 1e3;
  const double digestMs = DigestMilliseconds();
  std::printf("dll_floor_host: %d rounds, interleaved, wall time (%zu-bit build)\n", rounds, sizeof(void*) * 8);
  std::printf("  GetHwid returned %s; the bare calls read %d values\n", ok ? "true" : "false", values);
  std::printf("                          median      10th percentile\n");
  std::printf("  bare platform calls     %9.3f ms   %9.3f ms\n", bareMs, bareLowMs);
  std::printf("  GetHwid through the DLL %9.3f ms   %9.3f ms\n", callMs, callLowMs);
  std::printf("  call / bare             %9.3f      %9.3f\n", callMs / bareMs, callLowMs / bareLowMs);
  std::printf("  digest of 8576 bytes    %9.3f ms (at most %.2f %% of a median call)\n", digestMs,
              100.0 * digestMs / callMs);
  CoUninitialize();
  FreeLibrary(module);
  return ok ? 0 : 1;
}
