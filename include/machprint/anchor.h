/* Machprint anchor: the TPM endorsement key (EK) as a hardware anchor, and
 * the answer to a server's credential challenge that proves this machine's
 * TPM holds it. Separate from GetHwid: its own library,
 * libmachprint_anchor.so.1 on Linux (the TPM through tpm2-tss) and
 * machprint_anchor.dll on Windows (the TPM through the platform crypto
 * provider; see docs/ANCHOR.md for what differs there). Usable from C99 and
 * C++.
 *
 *   struct machprint_anchor_options options = {0};        // /dev/tpmrm0, 15 s
 *   struct machprint_anchor_info info;
 *   if (machprint_anchor_read(&options, &info) == MACHPRINT_ANCHOR_OK) {
 *     // send info.ek_public_der and info.ak_name (and info.certificate) to
 *     // the server; it answers with a challenge file
 *   }
 *   unsigned char secret[MACHPRINT_ANCHOR_SECRET_MAX];
 *   size_t secretSize = 0;
 *   if (machprint_anchor_activate(&options, challenge, challengeSize, secret, &secretSize) ==
 *       MACHPRINT_ANCHOR_OK) {
 *     // send secret[0..secretSize) back: the server compares it with what it chose
 *   }
 *
 * Both calls are synchronous, keep no state between calls and (on Linux)
 * leave nothing in the TPM: every transient object and session they make is flushed on
 * every path they can flush on (after a timeout the TPM is not answering and
 * the connection is closed instead; the kernel resource manager /dev/tpmrm0
 * then flushes what the connection left, while a TPM without one, /dev/tpm0
 * or a simulator, keeps it: docs/ANCHOR.md). The time limit holds for every
 * command, on the device and on the socket. By default they only read: the EK
 * is the persisted one at 0x81010001 (RSA-2048) or 0x81010002 (ECC P-256),
 * taken only when its public area matches the standard EK template; with
 * `create_ek` set and no persisted EK, the EK is made from the standard
 * template for the call (CreatePrimary, seconds on some TPMs) and flushed
 * after it, never persisted. On Windows the attestation key is the
 * provider's, under a fixed name in the user's key storage: made by the
 * first read and kept, as the provider keeps its keys; every provider handle
 * is closed on every path, and the time limit is kept by running the call on
 * a thread of its own (after a timeout that thread finishes the provider's
 * call by itself). No exception or signal crosses these calls.
 */
#ifndef MACHPRINT_ANCHOR_H_
#define MACHPRINT_ANCHOR_H_

#include <stddef.h>
#include <stdint.h>

#ifndef MACHPRINT_ANCHOR_API
#if defined(_WIN32)
#define MACHPRINT_ANCHOR_API /* machprint_anchor.dll exports what its .def file lists */
#elif defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_ANCHOR_API __attribute__((visibility("default")))
#else
#define MACHPRINT_ANCHOR_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum machprint_anchor_status {
  MACHPRINT_ANCHOR_OK = 0,
  /* No TPM: the device does not exist, or nothing listens at tcp:HOST:PORT
   * (Windows: no platform crypto provider, no TPM, or its service is off). */
  MACHPRINT_ANCHOR_NO_TPM = 1,
  /* The device exists but may not be opened (Linux: the user is not in the
   * group that owns /dev/tpmrm0, usually `tss`; Windows: the provider or TPM
   * Base Services refused this user). */
  MACHPRINT_ANCHOR_ACCESS_DENIED = 2,
  /* A key is persisted at an EK handle, but its public area is not the
   * standard EK template's: it is not taken as the EK. */
  MACHPRINT_ANCHOR_NOT_STANDARD = 3,
  /* The TPM did not answer within the time limit. */
  MACHPRINT_ANCHOR_TIMEOUT = 4,
  /* Any other failure (a TPM error, no memory, bad arguments). */
  MACHPRINT_ANCHOR_FAILED = 5,
  /* No EK is persisted and the caller did not ask to create one. */
  MACHPRINT_ANCHOR_NO_EK = 6,
  /* activate: the challenge was not made for this TPM's EK and attestation
   * key (the TPM refused to unwrap it). */
  MACHPRINT_ANCHOR_WRONG_TPM = 7,
  /* activate: the challenge bytes are not a credential challenge. */
  MACHPRINT_ANCHOR_BAD_CHALLENGE = 8,
  /* `tpm` names neither a character device nor tcp:HOST:PORT (a regular
   * file, a directory, a FIFO, a link to one of them, a malformed tcp:
   * form). Decided on the descriptor opened, before anything is written;
   * nothing is created or truncated. */
  MACHPRINT_ANCHOR_NOT_A_TPM = 9
};

enum machprint_anchor_algorithm {
  MACHPRINT_ANCHOR_ALG_NONE = 0,
  MACHPRINT_ANCHOR_ALG_RSA2048 = 1,
  MACHPRINT_ANCHOR_ALG_ECC_P256 = 2
};

#define MACHPRINT_ANCHOR_SPKI_MAX 512
#define MACHPRINT_ANCHOR_CERT_MAX 8192
#define MACHPRINT_ANCHOR_AK_PUBLIC_MAX 512
#define MACHPRINT_ANCHOR_AK_NAME_SIZE 34
#define MACHPRINT_ANCHOR_SECRET_MAX 64

struct machprint_anchor_options {
  /* NULL or "": /dev/tpmrm0. "/dev/…": that character device (anything
   * else is MACHPRINT_ANCHOR_NOT_A_TPM). "tcp:HOST:PORT": a TPM simulator's
   * data port (swtpm's server socket). Windows: NULL or "" only (the
   * system's TPM through its provider); anything else fails. */
  const char* tpm;
  /* The whole call's time limit in milliseconds; 0: 15000. */
  uint32_t timeout_ms;
  /* Non-zero: with no persisted EK, make one from the standard template for
   * this call (never persisted). Windows provisions the EK itself: no
   * effect there. */
  int create_ek;
};

struct machprint_anchor_info {
  enum machprint_anchor_status status; /* the call's result, also returned */
  enum machprint_anchor_algorithm algorithm;
  /* 1 when the EK was made for this call (create_ek), 0 when persisted. */
  int ek_created;
  /* The EK public key as a DER SubjectPublicKeyInfo, and its SHA-256. */
  uint8_t ek_public_der[MACHPRINT_ANCHOR_SPKI_MAX];
  size_t ek_public_der_size;
  uint8_t ek_public_sha256[32];
  /* The keyed 16-byte digest of the SubjectPublicKeyInfo (like explain's
   * component digests: the built-in key, a nonce of its own). */
  uint8_t anchor[16];
  /* The EK certificate (DER) from the TPM's NV; certificate_size 0: none
   * listed or readable (status is still ok). */
  uint8_t certificate[MACHPRINT_ANCHOR_CERT_MAX];
  size_t certificate_size;
  /* The attestation key a challenge is bound to: its public area (a
   * marshalled TPM2B_PUBLIC) and its TPM name (SHA-256 algorithm identifier
   * 0x000b and the digest of the public area). */
  uint8_t ak_public[MACHPRINT_ANCHOR_AK_PUBLIC_MAX];
  size_t ak_public_size;
  uint8_t ak_name[MACHPRINT_ANCHOR_AK_NAME_SIZE];
};

/* Reads the EK, its certificate and the attestation key. `options` may be
 * NULL (the defaults). Every field of `info` is written; on a status other
 * than MACHPRINT_ANCHOR_OK only `status` carries meaning, the rest is zero.
 * Returns info->status (MACHPRINT_ANCHOR_FAILED when info is NULL). */
MACHPRINT_ANCHOR_API enum machprint_anchor_status machprint_anchor_read(const struct machprint_anchor_options* options,
                                                                        struct machprint_anchor_info* info);

/* Answers a credential challenge: `challenge` holds the file the server made
 * (the tpm2-tools credential format: 0xBADCC0DE, version 1, TPM2B_ID_OBJECT,
 * TPM2B_ENCRYPTED_SECRET; see docs/SERVER.md). On MACHPRINT_ANCHOR_OK the
 * recovered secret is in secret[0..*secret_size); otherwise *secret_size is
 * 0 and `secret` is zero. `secret` must hold MACHPRINT_ANCHOR_SECRET_MAX
 * bytes. */
MACHPRINT_ANCHOR_API enum machprint_anchor_status machprint_anchor_activate(
    const struct machprint_anchor_options* options, const uint8_t* challenge, size_t challenge_size, uint8_t* secret,
    size_t* secret_size);

/* "ok", "no_tpm", "access_denied", "not_standard", "timeout", "failed",
 * "no_ek", "wrong_tpm", "bad_challenge", "not_a_tpm"; "unknown" for any
 * other value. */
MACHPRINT_ANCHOR_API const char* machprint_anchor_status_name(enum machprint_anchor_status status);

#ifdef __cplusplus
}
#endif

#endif /* MACHPRINT_ANCHOR_H_ */
