// Run under valgrind's memcheck: the round keys and the message are marked
// undefined, so any branch or memory address that depends on them during
// block encryption or OCB is reported ("Conditional jump or move depends on
// uninitialised value(s)", "Use of uninitialised value of size N") and the
// run fails. Key setup itself may use tables (it runs once, on the built-in
// key) and is done before the marking. Everything runs once per block
// encryption path the processor (as valgrind presents it) offers: bit-sliced
// in machine words always, bit-sliced in SSE2 registers and AES-NI where
// CPUID reports them, the ARMv8 Cryptography Extensions where the kernel
// reports HWCAP_AES.
//
// Built with the same flags as the digest library, since it is the shipped
// code generation that must be free of secret-dependent branches.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <valgrind/memcheck.h>

#include "digest/aes_block.h"
#include "digest/aes_context.h"
#include "digest/ocb.h"

namespace {

using machprint::AesContext;
using machprint::AesContextAt;

void MarkRoundKeysSecret(void* buffer) {
  AesContext* context = AesContextAt(buffer);
  VALGRIND_MAKE_MEM_UNDEFINED(context->encryptionRoundKeys, sizeof context->encryptionRoundKeys);
}

std::vector<std::uint8_t> SecretMessage(std::size_t length) {
  std::vector<std::uint8_t> message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 5);
  VALGRIND_MAKE_MEM_UNDEFINED(message.data(), message.size());
  return message;
}

// Reads the result as defined, so that the caller's output does not itself
// count as a use of a secret.
std::uint32_t Publish(std::uint8_t* data, std::size_t length) {
  VALGRIND_MAKE_MEM_DEFINED(data, length);
  std::uint32_t folded = 0;
  for (std::size_t i = 0; i < length; ++i) folded = folded * 33 + data[i];
  return folded;
}

// AesEncryptEcb on a context of every key size, with one block, a whole
// number of passes and groups and a short last pass, on aligned and
// unaligned buffers.
std::uint32_t CheckEcb(machprint::AesPath path) {
  std::uint32_t folded = 0;
  const std::uint8_t key[32] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15,
                                0x88, 0x09, 0xcf, 0x4f, 0x3c, 0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca,
                                0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81};
  std::int32_t size = 0;
  machprint::AesContextSize(&size);
  for (int bits : {128, 192, 256}) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
    machprint::AesSetKey(key, bits, buffer.data(), path);
    MarkRoundKeysSecret(buffer.data());
    for (std::size_t length : {16u, 64u, 208u}) {
      for (std::size_t offset : {0u, 1u}) {
        std::vector<std::uint8_t> message = SecretMessage(length + offset);
        std::vector<std::uint8_t> out(length + offset);
        machprint::AesEncryptEcb(message.data() + offset, out.data() + offset, static_cast<std::int32_t>(length),
                                 buffer.data());
        folded ^= Publish(out.data() + offset, length);
      }
    }
  }
  return folded;
}

// OCB as GetHwid runs it, from OcbSetup, over message lengths that take
// every path: empty, a single final block, a partial final block, a record
// of the header alone, and the largest record (many batches).
std::uint32_t CheckOcb(machprint::AesPath path) {
  std::uint32_t folded = 0;
  machprint::DigestHolder holder;
  machprint::OcbSetup(holder, path);  // std::bad_alloc ends the check
  MarkRoundKeysSecret(holder.context);
  for (std::uint32_t length : {0u, 16u, 17u, 383u, 8576u}) {
    std::vector<std::uint8_t> message = SecretMessage(length);
    std::vector<std::uint8_t> ciphertext(length);
    std::uint8_t nonce[16] = {};
    std::uint8_t tag[16];
    machprint::OcbEncrypt(nonce, message.data(), *holder.state, length, ciphertext.data(), tag);
    folded ^= Publish(ciphertext.data(), ciphertext.size());
    folded ^= Publish(tag, sizeof tag);
  }
  VALGRIND_MAKE_MEM_DEFINED(AesContextAt(holder.context), sizeof(AesContext));
  std::memset(holder.state, 0, sizeof *holder.state);
  machprint::OcbReleaseState(holder);
  machprint::OcbReleaseContext(holder);
  return folded;
}

}  // namespace

int main() {
  int paths = 0;
  struct Path {
    machprint::AesPath path;
    const char* name;
  };
  for (const Path& p :
       {Path{machprint::AesPath::Sliced, "bit-sliced, machine words"},
        Path{machprint::AesPath::SlicedSse2, "bit-sliced, SSE2"}, Path{machprint::AesPath::AesNi, "AES-NI"},
        Path{machprint::AesPath::ArmCe, "ARMv8 Cryptography Extensions"}}) {
    const machprint::AesPath path = p.path;
    const char* name = p.name;
    if (!machprint::AesPathOffered(path)) {
      std::printf("consttime_check: %s: not offered by the processor, skipped\n", name);
      continue;
    }
    // All paths give the same outputs, hence the same fold.
    const std::uint32_t folded = CheckEcb(path) ^ CheckOcb(path);
    std::printf("consttime_check: %s: done (%08x)\n", name, folded);
    ++paths;
  }
  return paths > 0 ? 0 : 2;
}
