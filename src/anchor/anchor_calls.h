#ifndef MACHPRINT_ANCHOR_ANCHOR_CALLS_H_
#define MACHPRINT_ANCHOR_ANCHOR_CALLS_H_

#include <cstddef>
#include <cstdint>

#include "anchor/anchor_provider.h"
#include "machprint/anchor.h"

namespace machprint::anchor {

// The two calls of machprint/anchor.h over a given provider: the C entry
// points (anchor_api.cc) pass the system's, the tests a fake. Same contract
// as the C calls; nothing thrown leaves them.
machprint_anchor_status ReadAnchor(Provider& provider, const machprint_anchor_options* options,
                                   machprint_anchor_info* info);
machprint_anchor_status ActivateAnchor(Provider& provider, const machprint_anchor_options* options,
                                       const std::uint8_t* challenge, std::size_t challenge_size, std::uint8_t* secret,
                                       std::size_t* secret_size);

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_ANCHOR_CALLS_H_
