#ifndef MACHPRINT_COLLECTORS_ADAPTER_FACTS_H_
#define MACHPRINT_COLLECTORS_ADAPTER_FACTS_H_

#include <cstdint>
#include <vector>

namespace machprint {

// What the adapter filters read of one network interface.
struct AdapterInfo {
  std::uint32_t addressLength = 0;
  std::uint8_t address[8] = {};
  // IANA interface type: 6 Ethernet, 9 token ring, 15 FDDI, 23 PPP,
  // 24 software loopback, 71 IEEE 802.11.
  std::uint32_t type = 0;
};

// The system's adapter list, in the system's list order. A list that cannot
// be had is the empty list: the table then stays zero.
struct AdapterFacts {
  std::vector<AdapterInfo> adapters;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_ADAPTER_FACTS_H_
