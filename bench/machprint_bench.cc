// Timing of the digest's block cipher and OCB, beside other constant-time AES
// implementations and the hardware-AES floor, and of one whole GetHwid call.
// See README.md for how to run it and the latest results.

#include <cstdint>
#include <cstring>
#include <vector>

#if MACHPRINT_BENCH_GOOGLE
#include <benchmark/benchmark.h>
#else
#include "mini_benchmark.h"
#endif

#if MACHPRINT_BENCH_BEARSSL
#include <bearssl.h>
#endif
#if MACHPRINT_BENCH_OPENSSL
#include <openssl/evp.h>
#endif
#if MACHPRINT_BENCH_SYSTEM
#include "export/system_platform.h"
#endif

#include "digest/aes_block.h"
#include "digest/aes_block_sliced.h"
#include "digest/aes_context.h"
#include "digest/digest_key.h"
#include "digest/ocb.h"
#include "ocb_reference.h"

namespace machprint {
namespace {

// FIPS-197 Appendix C.1.
constexpr std::uint8_t kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                   0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr std::uint8_t kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr std::uint8_t kCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                      0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// The largest message GetHwid digests: the whole 8576-byte record.
constexpr std::uint32_t kRecordBytes = 8576;

struct Context {
  Context() {
    std::int32_t size = 0;
    AesContextSize(&size);
    buffer.resize(static_cast<std::size_t>(size));
    AesSetKey(kKey, 128, buffer.data());
  }
  const AesContext& record() const { return *AesContextAt(buffer.data()); }
  const std::uint8_t* roundKeys() const {
    return reinterpret_cast<const std::uint8_t*>(record().encryptionRoundKeys);
  }
  std::vector<std::uint8_t> buffer;
};

using BlockRoutine = void (*)(const std::uint8_t*, std::uint8_t*, std::int32_t,
                              const std::uint8_t*);

// One block, fed back so that every call depends on the one before (as in
// OCB, where each offset and checksum step waits for the cipher).
void RunBlockRoutine(benchmark::State& state, BlockRoutine routine) {
  const Context context;
  alignas(16) std::uint8_t block[16];
  routine(kPlain, block, 10, context.roundKeys());
  if (std::memcmp(block, kCipher, 16) != 0) {
    state.SkipWithError("wrong ciphertext");
    return;
  }
  for (auto _ : state) {
    routine(block, block, 10, context.roundKeys());
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}

void BM_Block_Reference(benchmark::State& state) {
  RunBlockRoutine(state, AesEncryptBlockReference);
}
BENCHMARK(BM_Block_Reference);

void BM_Block_Sliced(benchmark::State& state) { RunBlockRoutine(state, AesEncryptBlockSliced); }
BENCHMARK(BM_Block_Sliced);

// What OCB pays per block: AesEncryptEcb with length 16, argument checks included.
void BM_Ecb_OneBlock(benchmark::State& state) {
  const Context context;
  alignas(16) std::uint8_t block[16];
  std::memcpy(block, kPlain, 16);
  for (auto _ : state) {
    AesEncryptEcb(block, block, 16, context.buffer.data());
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_Ecb_OneBlock);

#if MACHPRINT_BENCH_BEARSSL
// BearSSL has no ECB entry; CBC over one block with a zero IV is one block
// encryption.
template <typename Keys, void (*Init)(Keys*, const void*, size_t),
          void (*Run)(const Keys*, void*, void*, size_t)>
struct BearSslAes {
  BearSslAes() { Init(&keys, kKey, sizeof kKey); }
  void operator()(const std::uint8_t* in, std::uint8_t* out) const {
    std::uint8_t iv[16] = {};
    if (out != in) std::memcpy(out, in, 16);
    Run(&keys, iv, out, 16);
  }
  Keys keys;
};
using BearSslCt = BearSslAes<br_aes_ct_cbcenc_keys, br_aes_ct_cbcenc_init, br_aes_ct_cbcenc_run>;
using BearSslCt64 =
    BearSslAes<br_aes_ct64_cbcenc_keys, br_aes_ct64_cbcenc_init, br_aes_ct64_cbcenc_run>;

template <typename Cipher>
void BM_BearSsl_OneBlock(benchmark::State& state) {
  const Cipher cipher;
  alignas(16) std::uint8_t block[16];
  cipher(kPlain, block);
  if (std::memcmp(block, kCipher, 16) != 0) {
    state.SkipWithError("wrong ciphertext");
    return;
  }
  for (auto _ : state) {
    cipher(block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
void BM_BearSsl_AesCt_OneBlock(benchmark::State& state) { BM_BearSsl_OneBlock<BearSslCt>(state); }
BENCHMARK(BM_BearSsl_AesCt_OneBlock);
void BM_BearSsl_AesCt64_OneBlock(benchmark::State& state) {
  BM_BearSsl_OneBlock<BearSslCt64>(state);
}
BENCHMARK(BM_BearSsl_AesCt64_OneBlock);
#endif

#if MACHPRINT_BENCH_OPENSSL
// Hardware AES where the processor has it: the floor for one block.
void BM_OpenSsl_Aes128Ecb_OneBlock(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  alignas(16) std::uint8_t block[16];
  std::memcpy(block, kPlain, 16);
  int written = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, block, &written, block, 16);
    benchmark::DoNotOptimize(block);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_OpenSsl_Aes128Ecb_OneBlock);
#endif

// OCB over a full record: the library's OcbEncrypt, then the same steps over
// other block routines. All of them must give the same tag under the digest key.
struct OcbInput {
  OcbInput() : message(kRecordBytes), ciphertext(kRecordBytes) {
    for (std::uint32_t i = 0; i < kRecordBytes; ++i) {
      message[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
  }
  std::uint8_t nonce[16] = {};
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> ciphertext;
  std::uint8_t tag[16] = {};
};

std::vector<std::uint8_t> LibraryTag(OcbInput& input) {
  DigestHolder holder;
  std::vector<std::uint8_t> tag(16);
  if (OcbSetup(holder)) {
    OcbEncrypt(input.nonce, input.message.data(), *holder.state, kRecordBytes,
               input.ciphertext.data(), tag.data());
  }
  OcbReleaseState(holder);
  OcbReleaseContext(holder);
  return tag;
}

template <typename EncryptBlock>
void RunOcb(benchmark::State& state, EncryptBlock&& encrypt) {
  OcbInput input;
  const std::vector<std::uint8_t> expected = LibraryTag(input);
  bench::OcbEncryptWith(encrypt, input.nonce, input.message.data(), kRecordBytes,
                        input.ciphertext.data(), input.tag);
  if (std::memcmp(input.tag, expected.data(), 16) != 0) {
    state.SkipWithError("tag differs from OcbEncrypt");
    return;
  }
  for (auto _ : state) {
    bench::OcbEncryptWith(encrypt, input.nonce, input.message.data(), kRecordBytes,
                          input.ciphertext.data(), input.tag);
    benchmark::DoNotOptimize(input.tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordBytes);
}

void BM_Ocb8576_OcbEncrypt(benchmark::State& state) {
  OcbInput input;
  DigestHolder holder;
  if (!OcbSetup(holder)) {
    state.SkipWithError("OcbSetup failed");
    return;
  }
  for (auto _ : state) {
    OcbEncrypt(input.nonce, input.message.data(), *holder.state, kRecordBytes,
               input.ciphertext.data(), input.tag);
    benchmark::DoNotOptimize(input.tag);
  }
  OcbReleaseState(holder);
  OcbReleaseContext(holder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordBytes);
}
BENCHMARK(BM_Ocb8576_OcbEncrypt);

// The same OCB steps over the block routines called directly.
struct DigestKeyRoutine {
  explicit DigestKeyRoutine(BlockRoutine r) : routine(r) {
    std::int32_t size = 0;
    AesContextSize(&size);
    buffer.resize(static_cast<std::size_t>(size));
    AesSetKey(kDigestKey, 128, buffer.data());
  }
  void operator()(const std::uint8_t* in, std::uint8_t* out) const {
    routine(in, out, 10,
            reinterpret_cast<const std::uint8_t*>(AesContextAt(buffer.data())->encryptionRoundKeys));
  }
  BlockRoutine routine;
  std::vector<std::uint8_t> buffer;
};

void BM_Ocb8576_ReferenceBlock(benchmark::State& state) {
  RunOcb(state, DigestKeyRoutine(AesEncryptBlockReference));
}
BENCHMARK(BM_Ocb8576_ReferenceBlock);

void BM_Ocb8576_SlicedBlock(benchmark::State& state) {
  RunOcb(state, DigestKeyRoutine(AesEncryptBlockSliced));
}
BENCHMARK(BM_Ocb8576_SlicedBlock);

#if MACHPRINT_BENCH_BEARSSL
template <typename Keys, void (*Init)(Keys*, const void*, size_t),
          void (*Run)(const Keys*, void*, void*, size_t)>
struct BearSslDigestKey {
  BearSslDigestKey() { Init(&keys, kDigestKey, sizeof kDigestKey); }
  void operator()(const std::uint8_t* in, std::uint8_t* out) const {
    std::uint8_t iv[16] = {};
    if (out != in) std::memcpy(out, in, 16);
    Run(&keys, iv, out, 16);
  }
  Keys keys;
};

void BM_Ocb8576_BearSslAesCt(benchmark::State& state) {
  RunOcb(state, BearSslDigestKey<br_aes_ct_cbcenc_keys, br_aes_ct_cbcenc_init,
                                 br_aes_ct_cbcenc_run>());
}
BENCHMARK(BM_Ocb8576_BearSslAesCt);

void BM_Ocb8576_BearSslAesCt64(benchmark::State& state) {
  RunOcb(state, BearSslDigestKey<br_aes_ct64_cbcenc_keys, br_aes_ct64_cbcenc_init,
                                 br_aes_ct64_cbcenc_run>());
}
BENCHMARK(BM_Ocb8576_BearSslAesCt64);
#endif

// The digest's whole share of one GetHwid call: key setup, OCB over the
// digested part of the record and release, at the smallest message (header
// only, empty inventory text) and the largest (the whole record).
void RunDigest(benchmark::State& state, std::uint32_t length) {
  OcbInput input;
  for (auto _ : state) {
    DigestHolder holder;
    if (OcbSetup(holder)) {
      OcbEncrypt(input.nonce, input.message.data(), *holder.state, length,
                 input.ciphertext.data(), input.tag);
    }
    OcbReleaseState(holder);
    OcbReleaseContext(holder);
    benchmark::DoNotOptimize(input.tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

void BM_Digest_SetupEncryptRelease_384(benchmark::State& state) { RunDigest(state, 384); }
BENCHMARK(BM_Digest_SetupEncryptRelease_384);

void BM_Digest_SetupEncryptRelease_8576(benchmark::State& state) {
  RunDigest(state, kRecordBytes);
}
BENCHMARK(BM_Digest_SetupEncryptRelease_8576);

#if MACHPRINT_BENCH_SYSTEM
// One whole call on this machine with the real fact sources.
void BM_GetHwid_EndToEnd(benchmark::State& state) {
  std::uint8_t status[2];
  std::uint8_t id[16];
  for (auto _ : state) {
    const bool ok = ComputeSystemHardwareId(status, id);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_GetHwid_EndToEnd);
#endif

}  // namespace
}  // namespace machprint

BENCHMARK_MAIN();
