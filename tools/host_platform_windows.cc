#include "tools/host_platform.h"

// First: it brings in the Windows headers in the order they need.
#include "collectors/windows/windows_platform.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <stdio.h>

namespace machprint::tool {
namespace {

// Owns this thread's COM apartment for as long as the platform lives, and
// makes the process-wide COM security that WMI needs from a host: the library
// sets none of its own.
class ComApartment {
 public:
  ComApartment() noexcept {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    entered_ = SUCCEEDED(hr);
    if (entered_) {
      // Fails harmlessly when something already set it; the defaults then apply.
      CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                           nullptr, EOAC_NONE, nullptr);
    }
  }
  ~ComApartment() {
    if (entered_) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  bool entered() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

// The Windows platform, made after COM is entered and released before COM is
// left (members are destroyed in reverse order).
class ComHostPlatform final : public Platform {
 public:
  const CpuidReader& Cpu() override { return platform_.Cpu(); }
  InventoryFacts Inventory(bool withDiskSize) override { return platform_.Inventory(withDiskSize); }
  HostFacts Host() override { return platform_.Host(); }
  AdapterFacts Adapters() override { return platform_.Adapters(); }
  EnvironmentFacts Environment() override { return platform_.Environment(); }

  bool ready() const noexcept { return com_.entered(); }

 private:
  ComApartment com_;
  win::WindowsPlatform platform_;
};

}  // namespace

std::unique_ptr<Platform> MakeHostPlatform(const std::string& /*root*/, std::string& error) {
  auto platform = std::make_unique<ComHostPlatform>();
  if (!platform->ready()) {
    error = "COM could not be initialised for this thread";
    return nullptr;
  }
  return platform;
}

std::vector<std::string> RefusedFacts(const Platform& /*platform*/) { return {}; }

std::vector<ComponentKind> HostInstanceKinds() { return {ComponentKind::VmGenerationId}; }

const SourceTraits& HostSourceTraits() noexcept { return kWindowsSourceTraits; }

std::string MissingInventoryFolder(const Platform& /*platform*/) { return {}; }

bool HostPlatformTakesRoot() noexcept { return false; }

const char* HostPlatformName() noexcept { return "windows"; }

void SetStdoutBinary() noexcept {
  fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace machprint::tool
