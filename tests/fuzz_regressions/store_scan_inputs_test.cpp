// Inputs found by fuzz/store_scan_fuzz.cpp, replayed through the fuzz target
// itself: its checks trap on a fault.
#define LLVMFuzzerTestOneInput StoreScanFuzzOneInput
#include "../../fuzz/store_scan_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include "tests/fuzz_regressions/checked_in_inputs.h"

namespace {

// FUZZ REGRESSION. A damaged container (its Size leads nowhere, its data a
// store without free space) behind a gap: the walk resumed behind the gap at
// a record nested in the container's data, so the scan's GUID count (from
// the records it stepped over) did not cover the nested records' indexes.
TEST(StoreScanFuzzReplay, CampaignFindingsRunClean) {
  const auto inputs = fuzzreplay::CheckedInInputs("store_scan_fuzz");
  ASSERT_FALSE(inputs.empty());
  for (const auto &[name, input] : inputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(StoreScanFuzzOneInput(input.data(), input.size()), 0);
  }
}

}  // namespace
