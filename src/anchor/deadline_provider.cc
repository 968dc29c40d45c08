// DeadlineProvider (deadline_provider.h): a worker thread per call.
#include "anchor/deadline_provider.h"

#include <windows.h>

#include <memory>
#include <new>

#include "base/scoped_handle.h"

namespace machprint::anchor {
namespace {

// What the caller and the worker share; the last of the two to let go of it
// frees it (a caller that timed out lets go first).
struct Job {
  Provider* provider = nullptr;
  bool activate = false;
  ProviderOptions options;
  // The challenge is not secret: its two payloads are sealed to the TPM's
  // EK and travel in the clear, as the caller's own copy does. What is
  // secret, the recovered value, is held in `secret`.
  Challenge challenge;
  ProviderRead read;
  SecureBuffer<std::uint8_t[]> secret;
  machprint_anchor_status status = MACHPRINT_ANCHOR_FAILED;
  ScopedWin32Handle done;
  HMODULE module = nullptr;
};

DWORD WINAPI Work(void* parameter) {
  std::unique_ptr<std::shared_ptr<Job>> held(static_cast<std::shared_ptr<Job>*>(parameter));
  Job& job = **held;
  try {
    job.status = job.activate ? job.provider->Activate(job.options, job.challenge, job.secret)
                              : job.provider->Read(job.options, job.read);
  } catch (...) {
    job.status = MACHPRINT_ANCHOR_FAILED;
  }
  SetEvent(job.done.get());
  const HMODULE module = job.module;
  held.reset();
  FreeLibraryAndExitThread(module, 0);
}

// Runs the job on its own thread; OK when it finished within the limit
// (its status is then the call's), TIMEOUT when not.
machprint_anchor_status Run(const std::shared_ptr<Job>& job) {
  job->done.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!job->done) return MACHPRINT_ANCHOR_FAILED;
  // A reference on the module this code is in, given up by the thread.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Work), &job->module)) {
    return MACHPRINT_ANCHOR_FAILED;
  }
  auto* handed = new std::shared_ptr<Job>(job);
  const ScopedWin32Handle thread(CreateThread(nullptr, 0, Work, handed, 0, nullptr));
  if (!thread) {
    delete handed;
    FreeLibrary(job->module);
    return MACHPRINT_ANCHOR_FAILED;
  }
  const DWORD waited = WaitForSingleObject(job->done.get(), job->options.timeoutMs);
  if (waited == WAIT_TIMEOUT) return MACHPRINT_ANCHOR_TIMEOUT;
  return waited == WAIT_OBJECT_0 ? MACHPRINT_ANCHOR_OK : MACHPRINT_ANCHOR_FAILED;
}

}  // namespace

machprint_anchor_status DeadlineProvider::Read(const ProviderOptions& options, ProviderRead& out) {
  const auto job = std::make_shared<Job>();
  job->provider = &inner_;
  job->options = options;
  const machprint_anchor_status ran = Run(job);
  if (ran != MACHPRINT_ANCHOR_OK) return ran;
  if (job->status == MACHPRINT_ANCHOR_OK) out = std::move(job->read);
  return job->status;
}

machprint_anchor_status DeadlineProvider::Activate(const ProviderOptions& options, const Challenge& challenge,
                                                   SecureBuffer<std::uint8_t[]>& secret) {
  const auto job = std::make_shared<Job>();
  job->provider = &inner_;
  job->activate = true;
  job->options = options;
  job->challenge = challenge;
  const machprint_anchor_status ran = Run(job);
  if (ran != MACHPRINT_ANCHOR_OK) return ran;
  if (job->status == MACHPRINT_ANCHOR_OK) secret = std::move(job->secret);
  return job->status;
}

}  // namespace machprint::anchor
