// Inputs found by fuzz/tuning_handler_fuzz.cpp, replayed through the fuzz
// target itself: its checks trap on a fault.
#define LLVMFuzzerTestOneInput TuningHandlerFuzzOneInput
#include "../../fuzz/tuning_handler_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

#include "tests/fuzz_regressions/checked_in_inputs.h"

namespace {

// FUZZ REGRESSION. A first SMI ended with EFI_TIMEOUT by a processor that
// never runs its procedure, with the second SMM pool allocation armed to
// fail: the run ended before that allocation, and the armed fault, left over,
// failed the second SMI's settings buffer, which the target then took for a
// handler that cannot recover. The first SMI's faults now end with it.
TEST(TuningHandlerFuzzReplay, CampaignFindingsRunClean) {
  fuzzreplay::ReplayCheckedInInputs("tuning_handler_fuzz", TuningHandlerFuzzOneInput);
}

}  // namespace
