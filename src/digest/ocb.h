#ifndef MACHPRINT_DIGEST_OCB_H_
#define MACHPRINT_DIGEST_OCB_H_

#include <cstddef>
#include <cstdint>

#include "digest/aes_block.h"

namespace machprint {

// The tag and nonce lengths of every OCB run here.
inline constexpr std::size_t kOcbTagSize = 16;
inline constexpr std::size_t kOcbNonceSize = 16;

// State of one OCB 2.0 run over AES (Rogaway, "Efficient Instantiations of
// Tweakable Blockciphers and Refinements to Modes OCB and PMAC", 2004).
struct OcbState {
  // XORed into the full tag as the last step; all zero for no associated data.
  std::uint8_t headerBlock[16];
  // Tag bytes written out and nonce bytes read in; at most 16 each.
  std::uint32_t tagLength;
  std::uint32_t nonceLength;
  // The keyed AES context buffer the state encrypts with; not owned.
  const void* cipher;
};

// The digest's owned pair: the AES context buffer and the OCB state. Both are
// empty until OcbSetup and released by the caller through OcbReleaseContext
// and OcbReleaseState.
struct DigestHolder {
  void* context = nullptr;
  OcbState* state = nullptr;
};

// Fills an empty holder: a context buffer keyed with the built-in digest key,
// its blocks encrypted on `path` (Automatic: the processor's; tests and
// benchmarks name one, and std::invalid_argument says the processor lacks
// it, with the holder left empty), then a state bound to it (zero header
// block, 16-byte tag and nonce). Memory that cannot be had is
// std::bad_alloc, whichever of the two it is for: for the context the
// holder stays empty, for the state the context stays in the holder for the
// caller to release.
void OcbSetup(DigestHolder& holder, AesPath path = AesPath::Automatic);

// OCB 2.0 encryption of `length` bytes of `message` under `state`: writes
// `length` bytes of ciphertext and state.tagLength bytes of tag. `nonce`
// supplies state.nonceLength bytes. The ciphertext may be the message buffer
// itself or a buffer that does not overlap it; it also serves as working
// space (cipher inputs are staged there before the ciphertext replaces
// them). Allocates nothing, changes neither the state nor its context, and
// cannot fail.
void OcbEncrypt(const std::uint8_t* nonce, const std::uint8_t* message, const OcbState& state, std::uint32_t length,
                std::uint8_t* ciphertext, std::uint8_t* tag);

// Frees the holder's context buffer (without wiping it) and empties the slot.
void OcbReleaseContext(DigestHolder& holder) noexcept;

// Wipes the holder's state, frees it and empties the slot.
void OcbReleaseState(DigestHolder& holder) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_OCB_H_
