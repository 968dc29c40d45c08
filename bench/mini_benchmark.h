#ifndef MACHPRINT_BENCH_MINI_BENCHMARK_H_
#define MACHPRINT_BENCH_MINI_BENCHMARK_H_

// A stand-in for the small part of the Google Benchmark API that
// machprint_bench.cc uses, the fallback for builds where the library is not
// available: the static 32-bit cross build, bench-i686-static, for machines
// whose kernel cannot run 32-bit programs (where bench-i686 links Debian's
// i386 Google Benchmark), and the static ARM64 build, bench-aarch64-static.
// Each case runs with a growing iteration count until one run lasts at
// least 0.5 s of processor time and reports processor time per iteration
// (std::clock, so that other processes on the machine do not count). The
// numbers are comparable between cases of one run, not with Google
// Benchmark's output.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

class State {
 public:
  explicit State(std::uint64_t iterations) : iterations_(iterations) {}

  // What `for (auto _ : state)` binds; the user-provided destructor keeps
  // compilers from reporting the unused loop variable.
  struct Value {
    ~Value() {}
  };
  struct Iterator {
    std::uint64_t left;
    bool operator!=(const Iterator&) const { return left != 0; }
    void operator++() { --left; }
    Value operator*() const { return Value{}; }
  };
  Iterator begin() {
    start_ = std::clock();
    return Iterator{iterations_};
  }
  Iterator end() { return Iterator{0}; }

  std::uint64_t iterations() const { return iterations_; }
  void SetBytesProcessed(std::int64_t bytes) { bytes_ = bytes; }
  void SetLabel(const std::string& label) { label_ = label; }
  void SkipWithError(const char* message) { error_ = message; }

  // Values a case reports besides its time, printed as they are.
  std::map<std::string, double> counters;

  // Called by the runner once the loop has finished.
  double Finish() { return static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC; }
  std::int64_t bytes() const { return bytes_; }
  const std::string& label() const { return label_; }
  const char* error() const { return error_; }

 private:
  std::uint64_t iterations_;
  std::clock_t start_ = 0;
  std::int64_t bytes_ = 0;
  std::string label_;
  const char* error_ = nullptr;
};

template <typename T>
inline void DoNotOptimize(T&& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

inline void ClobberMemory() { asm volatile("" : : : "memory"); }

using Function = void (*)(State&);

inline std::vector<std::pair<const char*, Function>>& Registry() {
  static std::vector<std::pair<const char*, Function>> cases;
  return cases;
}

struct Registrar {
  Registrar(const char* name, Function function) { Registry().emplace_back(name, function); }
};

inline int RunAll() {
  std::printf("mini_benchmark (stand-in harness, processor time per iteration)\n");
  std::printf("%-40s %14s %12s %15s\n", "Benchmark", "CPU", "Iterations", "Bytes/s");
  for (const auto& [name, function] : Registry()) {
    std::uint64_t iterations = 1;
    for (;;) {
      State state(iterations);
      function(state);
      const double seconds = state.Finish();
      if (state.error() != nullptr) {
        std::printf("%-40s ERROR: %s\n", name, state.error());
        break;
      }
      if (seconds >= 0.5 || iterations >= (1ull << 40)) {
        const double ns = seconds * 1e9 / static_cast<double>(iterations);
        const double rate = state.bytes() > 0 ? static_cast<double>(state.bytes()) / seconds : 0;
        std::printf("%-40s %11.1f ns %12llu %11.1f M/s %s", name, ns, static_cast<unsigned long long>(iterations),
                    rate / 1048576.0, state.label().c_str());
        for (const auto& [counter, value] : state.counters) {
          std::printf(" %s=%g", counter.c_str(), value);
        }
        std::printf("\n");
        break;
      }
      iterations *= seconds < 0.05 ? 10 : 2;
    }
  }
  return 0;
}

}  // namespace benchmark

#define MINI_BENCHMARK_CAT2(a, b) a##b
#define MINI_BENCHMARK_CAT(a, b) MINI_BENCHMARK_CAT2(a, b)
#define BENCHMARK(fn) static ::benchmark::Registrar MINI_BENCHMARK_CAT(registrar_, __LINE__)(#fn, fn)
#define BENCHMARK_MAIN() \
  int main() { return ::benchmark::RunAll(); }

#endif  // MACHPRINT_BENCH_MINI_BENCHMARK_H_
