// Inputs found by fuzz/store_scan_fuzz.cpp, replayed through the fuzz target
// itself: its checks trap on a fault.
#define LLVMFuzzerTestOneInput StoreScanFuzzOneInput
#include "../../fuzz/store_scan_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include "tests/fuzz_regressions/checked_in_inputs.h"

namespace {

// FUZZ REGRESSION. The scan's GUID count did not cover a head the reader's
// walk reaches (A4): a damaged container behind a gap, whose nested records
// the resumed walk took for the store's own; and a small store whose area
// walk, judged against its provisional bound, stepped over a head that the
// walk against the final free pointer reaches. And the driver's enumeration
// listed a main-store variable twice: stepping past a head a default store
// holds, it named a second head of a variable listed before it in the main
// store (a copy the in-store walk passes over).
TEST(StoreScanFuzzReplay, CampaignFindingsRunClean) {
  fuzzreplay::ReplayCheckedInInputs("store_scan_fuzz", StoreScanFuzzOneInput);
}

}  // namespace
