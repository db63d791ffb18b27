// Inputs found by fuzz/nvram_merge_fuzz.cpp, replayed through the fuzz
// target itself: its checks trap on a fault.
#define LLVMFuzzerTestOneInput NvramMergeFuzzOneInput
#include "../../fuzz/nvram_merge_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include "tests/fuzz_regressions/checked_in_inputs.h"

namespace {

// FUZZ REGRESSION. A merge with Commit answered EFI_SUCCESS and left a store
// whose GUID count did not cover a head the walk reaches (audit A4): the
// scan raised the count only when the highest index any head uses fitted
// above the free pointer, so one head whose index lay out of reach kept the
// count from covering another head's that lay within it.
TEST(NvramMergeFuzzReplay, CampaignFindingsRunClean) {
  fuzzreplay::ReplayCheckedInInputs("nvram_merge_fuzz", NvramMergeFuzzOneInput);
}

}  // namespace
