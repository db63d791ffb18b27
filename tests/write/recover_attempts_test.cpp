// SetVariableCore's two lookup attempts around RecoverStore, driven by a
// store whose StoreOps report flash as changed a given number of times.
#include <gtest/gtest.h>

#include "tests/write/write_fixture.h"

using namespace writetest;

namespace {

// Memory semantics, except that CheckArea claims flash changed for the first
// Failures calls (so every write first sees RecoverStore rebuild the store).
int gCheckFailures = 0;
int gChecks = 0;
StoreOps gFlakyOps;

EFI_STATUS FlakyCheckArea(const StoreOps *, UINT8 *) {
  gChecks++;
  if (gCheckFailures > 0) {
    gCheckFailures--;
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

TEST(RecoverAttempts, OneRebuildIsRetriedTwoInARowAreADeviceError) {
  struct Case {
    int Failures;
    EFI_STATUS Want;
    int Checks;
  } cases[] = {
      {0, EFI_SUCCESS, 1},
      {1, EFI_SUCCESS, 2},       // rebuilt in the first attempt, 0 in the second: written
      {2, EFI_DEVICE_ERROR, 2},  // rebuilt in both attempts
  };
  for (const Case &c : cases) {
    Driver d(DriverOptions{.Flash = false});
    ASSERT_EQ(d.Set("Old", {1}), EFI_SUCCESS);
    gFlakyOps = MemoryStoreOps;
    gFlakyOps.CheckArea = FlakyCheckArea;
    d.Main()->Ops = &gFlakyOps;
    gCheckFailures = c.Failures;
    gChecks = 0;
    EXPECT_EQ(StatusName(d.Set("New", {2})), StatusName(c.Want)) << c.Failures;
    EXPECT_EQ(gChecks, c.Checks) << c.Failures;
    std::vector<uint8_t> v;
    EXPECT_EQ(d.Get("Old", &v), EFI_SUCCESS) << c.Failures;  // the rebuild re-applied it
    EXPECT_EQ(d.Get("New", &v) == EFI_SUCCESS, c.Want == EFI_SUCCESS) << c.Failures;
  }
}

}  // namespace
