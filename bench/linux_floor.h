#ifndef MACHPRINT_BENCH_LINUX_FLOOR_H_
#define MACHPRINT_BENCH_LINUX_FLOOR_H_

// The floor of one Linux GetHwid call: the platform work the Linux sources
// cannot avoid, done bare. Benchmark code only.

#include <cstddef>
#include <cstdint>

namespace machprint::bench {

// Reads every file, lists every directory, resolves every link and makes
// every permanent-address ioctl that the Linux sources need for one call on
// this machine (root "/"), each exactly once, with plain POSIX calls into
// fixed buffers. Nothing is parsed beyond what picks the next path (the
// disk's major:minor for its udev record, whether an interface has a
// device). Returns the number of bytes read, so no read can be optimised
// away.
std::size_t LinuxBareReads();

// The CPUID leaves one call reads (the virtual-machine probe's and the host
// facts'), each once. Returns a fold of the registers.
std::uint32_t CpuidLeaves();

}  // namespace machprint::bench

#endif  // MACHPRINT_BENCH_LINUX_FLOOR_H_
