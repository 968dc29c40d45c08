// Timing of the digest's block cipher and OCB on each of its paths, beside
// other constant-time AES implementations and hardware-AES OCB, and of one
// whole GetHwid call beside its floor (the same platform work done bare).
// See README.md for how to run it and the latest results.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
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

#include "cap_tree.h"
#include "collectors/linux/linux_platform.h"
#include "core/hardware_id.h"
#include "core/system_platform.h"
#include "digest/aes_block.h"
#include "digest/aes_block_aesni.h"
#include "digest/aes_block_armce.h"
#include "digest/aes_block_sliced.h"
#include "digest/aes_context.h"
#include "digest/digest_key.h"
#include "digest/ocb.h"
#include "linux_floor.h"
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
constexpr std::size_t kRecordBlocks = kRecordBytes / 16;

struct Context {
  explicit Context(const std::uint8_t* key = kKey, AesPath path = AesPath::Automatic) {
    std::int32_t size = 0;
    AesContextSize(&size);
    buffer.resize(static_cast<std::size_t>(size));
    AesSetKey(key, 128, buffer.data(), path);
  }
  const AesContext& record() const { return *AesContextAt(buffer.data()); }
  const std::uint8_t* roundKeys() const { return reinterpret_cast<const std::uint8_t*>(record().encryptionRoundKeys); }
  std::vector<std::uint8_t> buffer;
};

// Whether a case on `path` can run here (its contexts are made on it);
// skips it where the processor lacks the path.
bool PathOffered(benchmark::State& state, AesPath path) {
  if (AesPathOffered(path)) return true;
  state.SkipWithError("the processor lacks this path");
  return false;
}

using BlockRoutine = void (*)(const std::uint8_t*, std::uint8_t*, std::int32_t, const std::uint8_t*);
using BlocksRoutine = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t, std::int32_t, const std::uint8_t*);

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

void BM_Block_Reference(benchmark::State& state) { RunBlockRoutine(state, AesEncryptBlockReference); }
BENCHMARK(BM_Block_Reference);

void BM_Block_Sliced(benchmark::State& state) { RunBlockRoutine(state, AesEncryptBlockSliced); }
BENCHMARK(BM_Block_Sliced);

// A record's worth of independent blocks in one call: what the paths do
// with several blocks side by side. `offered` tells whether the processor
// has the routine's instructions.
void RunBlocksRoutine(benchmark::State& state, BlocksRoutine routine, bool offered = true) {
  if (!offered) {
    state.SkipWithError("the processor lacks this path");
    return;
  }
  const Context context;
  std::vector<std::uint8_t> blocks(kRecordBytes);
  for (std::size_t i = 0; i < kRecordBlocks; ++i) std::memcpy(&blocks[16 * i], kPlain, 16);
  routine(blocks.data(), blocks.data(), kRecordBlocks, 10, context.roundKeys());
  if (std::memcmp(&blocks[16 * (kRecordBlocks - 1)], kCipher, 16) != 0) {
    state.SkipWithError("wrong ciphertext");
    return;
  }
  for (auto _ : state) {
    routine(blocks.data(), blocks.data(), kRecordBlocks, 10, context.roundKeys());
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordBytes);
}

void BM_Blocks536_Sliced(benchmark::State& state) { RunBlocksRoutine(state, AesEncryptBlocksSliced); }
BENCHMARK(BM_Blocks536_Sliced);

void BM_Blocks536_SlicedSse2(benchmark::State& state) {
  RunBlocksRoutine(state, AesEncryptBlocksSlicedSse2, AesSlicedSse2Available());
}
BENCHMARK(BM_Blocks536_SlicedSse2);

void BM_Blocks536_AesNi(benchmark::State& state) { RunBlocksRoutine(state, AesEncryptBlocksAesNi, AesNiAvailable()); }
BENCHMARK(BM_Blocks536_AesNi);

void BM_Blocks536_ArmCe(benchmark::State& state) {
  RunBlocksRoutine(state, AesEncryptBlocksArmCe, AesArmCeAvailable());
}
BENCHMARK(BM_Blocks536_ArmCe);

// What one OCB cipher call pays: AesEncryptEcb with length 16, argument
// checks and dispatch included, on each path.
void RunEcbOneBlock(benchmark::State& state, AesPath path) {
  if (!PathOffered(state, path)) return;
  const Context context(kKey, path);
  alignas(16) std::uint8_t block[16];
  std::memcpy(block, kPlain, 16);
  for (auto _ : state) {
    AesEncryptEcb(block, block, 16, context.buffer.data());
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16);
}

void BM_Ecb_OneBlock_Sliced(benchmark::State& state) { RunEcbOneBlock(state, AesPath::Sliced); }
BENCHMARK(BM_Ecb_OneBlock_Sliced);

void BM_Ecb_OneBlock_SlicedSse2(benchmark::State& state) { RunEcbOneBlock(state, AesPath::SlicedSse2); }
BENCHMARK(BM_Ecb_OneBlock_SlicedSse2);

void BM_Ecb_OneBlock_AesNi(benchmark::State& state) { RunEcbOneBlock(state, AesPath::AesNi); }
BENCHMARK(BM_Ecb_OneBlock_AesNi);

void BM_Ecb_OneBlock_ArmCe(benchmark::State& state) { RunEcbOneBlock(state, AesPath::ArmCe); }
BENCHMARK(BM_Ecb_OneBlock_ArmCe);

#if MACHPRINT_BENCH_BEARSSL
// BearSSL has no ECB entry; CBC over one block with a zero IV is one block
// encryption.
template <typename Keys, void (*Init)(Keys*, const void*, size_t), void (*Run)(const Keys*, void*, void*, size_t)>
struct BearSslAes {
  explicit BearSslAes(const std::uint8_t* key = kKey) { Init(&keys, key, 16); }
  void operator()(const std::uint8_t* in, std::uint8_t* out) const {
    std::uint8_t iv[16] = {};
    if (out != in) std::memcpy(out, in, 16);
    Run(&keys, iv, out, 16);
  }
  Keys keys;
};
using BearSslCt = BearSslAes<br_aes_ct_cbcenc_keys, br_aes_ct_cbcenc_init, br_aes_ct_cbcenc_run>;
using BearSslCt64 = BearSslAes<br_aes_ct64_cbcenc_keys, br_aes_ct64_cbcenc_init, br_aes_ct64_cbcenc_run>;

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
void BM_BearSsl_AesCt64_OneBlock(benchmark::State& state) { BM_BearSsl_OneBlock<BearSslCt64>(state); }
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

// OCB over a full record: the library's OcbEncrypt on each path, then the
// same steps over other block routines. All of them must give the same tag
// under the digest key.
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
  OcbSetup(holder);
  OcbEncrypt(input.nonce, input.message.data(), *holder.state, kRecordBytes, input.ciphertext.data(), tag.data());
  OcbReleaseState(holder);
  OcbReleaseContext(holder);
  return tag;
}

template <typename EncryptBlock>
void RunOcb(benchmark::State& state, EncryptBlock&& encrypt) {
  OcbInput input;
  const std::vector<std::uint8_t> expected = LibraryTag(input);
  bench::OcbEncryptWith(encrypt, input.nonce, input.message.data(), kRecordBytes, input.ciphertext.data(), input.tag);
  if (std::memcmp(input.tag, expected.data(), 16) != 0) {
    state.SkipWithError("tag differs from OcbEncrypt");
    return;
  }
  for (auto _ : state) {
    bench::OcbEncryptWith(encrypt, input.nonce, input.message.data(), kRecordBytes, input.ciphertext.data(), input.tag);
    benchmark::DoNotOptimize(input.tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordBytes);
}

void RunOcbEncrypt(benchmark::State& state, AesPath path) {
  if (!PathOffered(state, path)) return;
  OcbInput input;
  DigestHolder holder;
  OcbSetup(holder, path);
  for (auto _ : state) {
    OcbEncrypt(input.nonce, input.message.data(), *holder.state, kRecordBytes, input.ciphertext.data(), input.tag);
    benchmark::DoNotOptimize(input.tag);
  }
  OcbReleaseState(holder);
  OcbReleaseContext(holder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordBytes);
}

void BM_Ocb8576_OcbEncrypt_Sliced(benchmark::State& state) { RunOcbEncrypt(state, AesPath::Sliced); }
BENCHMARK(BM_Ocb8576_OcbEncrypt_Sliced);

void BM_Ocb8576_OcbEncrypt_SlicedSse2(benchmark::State& state) { RunOcbEncrypt(state, AesPath::SlicedSse2); }
BENCHMARK(BM_Ocb8576_OcbEncrypt_SlicedSse2);

void BM_Ocb8576_OcbEncrypt_AesNi(benchmark::State& state) { RunOcbEncrypt(state, AesPath::AesNi); }
BENCHMARK(BM_Ocb8576_OcbEncrypt_AesNi);

void BM_Ocb8576_OcbEncrypt_ArmCe(benchmark::State& state) { RunOcbEncrypt(state, AesPath::ArmCe); }
BENCHMARK(BM_Ocb8576_OcbEncrypt_ArmCe);

// The same OCB steps, one block per call, over the block routines called
// directly.
struct DigestKeyRoutine {
  explicit DigestKeyRoutine(BlockRoutine r) : routine(r), context(kDigestKey) {}
  void operator()(const std::uint8_t* in, std::uint8_t* out) const { routine(in, out, 10, context.roundKeys()); }
  BlockRoutine routine;
  Context context;
};

void BM_Ocb8576_ReferenceBlock(benchmark::State& state) { RunOcb(state, DigestKeyRoutine(AesEncryptBlockReference)); }
BENCHMARK(BM_Ocb8576_ReferenceBlock);

void BM_Ocb8576_SlicedBlock(benchmark::State& state) { RunOcb(state, DigestKeyRoutine(AesEncryptBlockSliced)); }
BENCHMARK(BM_Ocb8576_SlicedBlock);

#if MACHPRINT_BENCH_BEARSSL
void BM_Ocb8576_BearSslAesCt(benchmark::State& state) { RunOcb(state, BearSslCt(kDigestKey)); }
BENCHMARK(BM_Ocb8576_BearSslAesCt);

void BM_Ocb8576_BearSslAesCt64(benchmark::State& state) { RunOcb(state, BearSslCt64(kDigestKey)); }
BENCHMARK(BM_Ocb8576_BearSslAesCt64);
#endif

#if MACHPRINT_BENCH_OPENSSL
// OpenSSL's AES-128-OCB (OCB3, RFC 7253: offsets from a precomputed table
// instead of a doubling per block, hardware AES where the processor has it)
// over the same 8576 bytes with a 16-byte tag, the key set up beforehand as
// OcbEncrypt's context is: the hardware-AES mark for our OCB.
void BM_Ocb8576_OpenSsl_Aes128Ocb(benchmark::State& state) {
  OcbInput input;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::uint8_t nonce[12] = {};
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ocb(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, kDigestKey, nullptr) == 1;
  for (auto _ : state) {
    int written = 0;
    int last = 0;
    ok = ok && EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_EncryptUpdate(ctx, input.ciphertext.data(), &written, input.message.data(),
                           static_cast<int>(kRecordBytes)) == 1 &&
         EVP_EncryptFinal_ex(ctx, input.ciphertext.data() + written, &last) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, input.tag) == 1;
    benchmark::DoNotOptimize(input.tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) state.SkipWithError("EVP AES-128-OCB failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordBytes);
}
BENCHMARK(BM_Ocb8576_OpenSsl_Aes128Ocb);
#endif

// The digest's whole share of one GetHwid call: key setup, OCB over the
// digested part of the record and release, at the smallest message (header
// only, empty inventory text) and the largest (the whole record).
void Digest(const OcbInput& input, std::uint32_t length, std::uint8_t* ciphertext, std::uint8_t* tag) {
  DigestHolder holder;
  OcbSetup(holder);
  OcbEncrypt(input.nonce, input.message.data(), *holder.state, length, ciphertext, tag);
  OcbReleaseState(holder);
  OcbReleaseContext(holder);
}

void RunDigest(benchmark::State& state, std::uint32_t length) {
  OcbInput input;
  for (auto _ : state) {
    Digest(input, length, input.ciphertext.data(), input.tag);
    benchmark::DoNotOptimize(input.tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

void BM_Digest_SetupEncryptRelease_384(benchmark::State& state) { RunDigest(state, 384); }
BENCHMARK(BM_Digest_SetupEncryptRelease_384);

void BM_Digest_SetupEncryptRelease_8576(benchmark::State& state) { RunDigest(state, kRecordBytes); }
BENCHMARK(BM_Digest_SetupEncryptRelease_8576);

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

// The same platform work done bare: the floor of a call.
void BM_Floor_LinuxBareReads(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = bench::LinuxBareReads();
    benchmark::DoNotOptimize(bytes);
    std::uint32_t cpuid = bench::CpuidLeaves();
    benchmark::DoNotOptimize(cpuid);
  }
}
BENCHMARK(BM_Floor_LinuxBareReads);

// The digested length of this machine's record, from one call.
class DigestedLength final : public RecordObserver {
 public:
  void OnRecord(const MachineRecord&, std::size_t digestedLength) override {
    length = static_cast<std::uint32_t>(digestedLength);
  }
  std::uint32_t length = 0;
};

// Processor time of the calling thread (user and system): unlike wall
// time, it does not grow when other processes share the processors.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double MedianMicroseconds(std::vector<double> seconds) {
  if (seconds.empty()) return 0;
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
  return seconds[seconds.size() / 2] * 1e6;
}

// The call beside its floor, interleaved in one process: every iteration
// runs the bare reads, the bare CPUID leaves, one whole call and the digest
// of a message of this machine's digested length, each timed on its own in
// the thread's processor time. Counters are medians in microseconds and
// their ratios.
void BM_Floor_LinuxInterleaved(benchmark::State& state) {
  DigestedLength observed;
  {
    LinuxPlatform platform("/");
    std::uint8_t status[2];
    std::uint8_t id[16];
    if (!ComputeHardwareId(platform, status, id, &observed)) {
      state.SkipWithError("the call failed on this machine");
      return;
    }
  }
  const OcbInput input;
  std::vector<std::uint8_t> ciphertext(kRecordBytes);
  std::vector<double> reads, cpuid, call, digest;
  std::uint8_t status[2];
  std::uint8_t id[16];
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    std::size_t bytes = bench::LinuxBareReads();
    const double t1 = ThreadSeconds();
    std::uint32_t leaves = bench::CpuidLeaves();
    const double t2 = ThreadSeconds();
    const bool ok = ComputeSystemHardwareId(status, id);
    const double t3 = ThreadSeconds();
    Digest(input, observed.length, ciphertext.data(), id);
    const double t4 = ThreadSeconds();
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(leaves);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(id);
    reads.push_back(t1 - t0);
    cpuid.push_back(t2 - t1);
    call.push_back(t3 - t2);
    digest.push_back(t4 - t3);
  }
  const double readsUs = MedianMicroseconds(reads);
  const double cpuidUs = MedianMicroseconds(cpuid);
  const double callUs = MedianMicroseconds(call);
  const double digestUs = MedianMicroseconds(digest);
  state.counters["reads_us"] = readsUs;
  state.counters["cpuid_us"] = cpuidUs;
  state.counters["call_us"] = callUs;
  state.counters["digest_us"] = digestUs;
  state.counters["digested_bytes"] = observed.length;
  state.counters["call_per_reads"] = callUs / readsUs;
  state.counters["call_per_floor"] = callUs / (readsUs + cpuidUs);
  state.counters["digest_share"] = digestUs / callUs;
}
BENCHMARK(BM_Floor_LinuxInterleaved);

// One whole call over a --root tree of `entries` interfaces and as many
// disks whose device links make every path resolution work up to the caps
// (40 links, 256 components), or far beyond them. The processor time
// includes the system's (Google Benchmark's CPU column): the work is system
// calls.
void RunRootWalk(benchmark::State& state, int entries, bench::LinkShape shape) {
  char pattern[] = "/tmp/machprint-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string root = bench::MakeCapTree(pattern, entries, shape);
  if (root.empty()) {
    state.SkipWithError("the tree could not be made");
    return;
  }
  std::uint8_t status[2];
  std::uint8_t id[16];
  bool ok = false;
  for (auto _ : state) {
    LinuxPlatform platform(root);
    ok = ComputeHardwareId(platform, status, id);
    benchmark::DoNotOptimize(id);
  }
  // A tree past the whole walk's step budget fails the call: the time is
  // then that of reaching the budget.
  state.counters["succeeded"] = ok ? 1 : 0;
  std::error_code error;
  std::filesystem::remove_all(pattern, error);
}

void BM_RootWalk_AtCaps_50(benchmark::State& state) { RunRootWalk(state, 50, bench::LinkShape::AtCaps); }
BENCHMARK(BM_RootWalk_AtCaps_50);

void BM_RootWalk_AtCaps_1000(benchmark::State& state) { RunRootWalk(state, 1000, bench::LinkShape::AtCaps); }
BENCHMARK(BM_RootWalk_AtCaps_1000);

void BM_RootWalk_LongPairs_50(benchmark::State& state) { RunRootWalk(state, 50, bench::LinkShape::LongPairs); }
BENCHMARK(BM_RootWalk_LongPairs_50);

}  // namespace
}  // namespace machprint

BENCHMARK_MAIN();
