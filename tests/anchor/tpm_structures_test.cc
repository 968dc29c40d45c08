// What the Linux provider makes of the TPM's answers once tpm2-tss has
// unmarshalled them: the EK template check and the NV listing search.
#include "anchor/tpm_structures.h"

#include <gtest/gtest.h>

#include <vector>

namespace machprint::anchor {
namespace {

// Inside the loop each refusal follows from one change to a copy of the accepted template, so it
// cannot come from some other difference.
TEST(TpmStructures, OnlyTheStandardEkTemplateIsTakenAsTheEk) {
  for (const bool rsa : {true, false}) {
    const TPMT_PUBLIC standard = EkTemplate(rsa).publicArea;
    EXPECT_TRUE(MatchesEkTemplate(standard, rsa));
    EXPECT_FALSE(MatchesEkTemplate(standard, !rsa));
    TPMT_PUBLIC changed = standard;
    changed.objectAttributes |= TPMA_OBJECT_USERWITHAUTH;  // usable without the endorsement policy
    EXPECT_FALSE(MatchesEkTemplate(changed, rsa));
    changed = standard;
    // One flipped bit in the policy digest has to be enough, so the digest's content is compared
    // and not just its presence or size.
    changed.authPolicy.buffer[0] ^= 1;
    EXPECT_FALSE(MatchesEkTemplate(changed, rsa));
  }
  EXPECT_FALSE(MatchesEkTemplate(AkTemplate().publicArea, false));
}

TEST(TpmStructures, TheNvListingIsSearchedForwardOnly) {
  struct Case {
    const char* what;
    std::vector<TPM2_HANDLE> handles;
    bool more;
    bool listed;
    // The handle to ask from next, with 0 meaning that the search is over. In "more to ask" the
    // last handle, 0x01c00001, lies before the index and more are promised, so the search goes on
    // from 0x01c00001 + 1 = 0x01c00002.
    TPM2_HANDLE next;
  };
  const Case cases[] = {
      {"listed", {0x01c00001, kRsaEkCertIndex}, true, true, 0},
      {"more to ask", {0x01c00000, 0x01c00001}, true, false, 0x01c00002},
      {"no more", {0x01c00000, 0x01c00001}, false, false, 0},
      {"past the index", {0x01c00003}, true, false, 0},
      {"out of the NV range", {0x81010001}, true, false, 0},
      {"empty", {}, true, false, 0},
  };
  for (const Case& c : cases) {
    TPML_HANDLE list{};
    list.count = static_cast<std::uint32_t>(c.handles.size());
    for (std::size_t i = 0; i < c.handles.size(); ++i) list.handle[i] = c.handles[i];
    const NvListing scan = ScanNvHandles(list, c.more, kRsaEkCertIndex);
    EXPECT_EQ(scan.listed, c.listed) << c.what;
    EXPECT_EQ(scan.next, c.next) << c.what;
  }
}

}  // namespace
}  // namespace machprint::anchor
