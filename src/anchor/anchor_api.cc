// The C entry points of the anchor library: the shared calls over the
// system's provider (tpm2-tss on Linux, the platform crypto provider on
// Windows).
#include "anchor/anchor_calls.h"
#include "machprint/anchor.h"

using machprint::anchor::SystemProvider;

// Arguments pass through unchecked: ReadAnchor refuses a null info and treats null options as the
// defaults, so a test's fake provider meets the same checks as the system's.
extern "C" machprint_anchor_status machprint_anchor_read(const machprint_anchor_options* options,
                                                         machprint_anchor_info* info) {
  return machprint::anchor::ReadAnchor(SystemProvider(), options, info);
}

// A malformed challenge returns MACHPRINT_ANCHOR_BAD_CHALLENGE without the provider's Activate
// being called, since ActivateAnchor parses it first.
extern "C" machprint_anchor_status machprint_anchor_activate(const machprint_anchor_options* options,
                                                             const std::uint8_t* challenge, std::size_t challenge_size,
                                                             std::uint8_t* secret, std::size_t* secret_size) {
  return machprint::anchor::ActivateAnchor(SystemProvider(), options, challenge, challenge_size, secret, secret_size);
}

extern "C" const char* machprint_anchor_status_name(machprint_anchor_status status) {
  // No default label, so a compiler that warns about unhandled enumerators points out a status
  // that has no name here.
  switch (status) {
    case MACHPRINT_ANCHOR_OK: return "ok";
    case MACHPRINT_ANCHOR_NO_TPM: return "no_tpm";
    case MACHPRINT_ANCHOR_ACCESS_DENIED: return "access_denied";
    case MACHPRINT_ANCHOR_NOT_STANDARD: return "not_standard";
    case MACHPRINT_ANCHOR_TIMEOUT: return "timeout";
    case MACHPRINT_ANCHOR_FAILED: return "failed";
    case MACHPRINT_ANCHOR_NO_EK: return "no_ek";
    case MACHPRINT_ANCHOR_WRONG_TPM: return "wrong_tpm";
    case MACHPRINT_ANCHOR_BAD_CHALLENGE: return "bad_challenge";
    case MACHPRINT_ANCHOR_NOT_A_TPM: return "not_a_tpm";
  }
  // Reached for a value outside the enumerators, which a C caller can pass: 42 gives "unknown",
  // not a null pointer.
  return "unknown";
}
