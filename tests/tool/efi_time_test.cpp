// Stored timestamps (seconds since 1970) and the EFI_TIME the tool shows and
// exports for them: known dates across leap days and century rules, and the
// round trip both ways.
#include <gtest/gtest.h>

#include "tools/efi_time.h"

namespace varstore::tool {
namespace {

TEST(EfiTime, KnownDates) {
  struct Case {
    uint64_t seconds;
    const char *text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},   // 2000 is a leap year (divisible by 400)
      {951868800, "2000-03-01 00:00:00"},
      {4107542400, "2100-03-01 00:00:00"},  // 2100 is not (divisible by 100)
      {1798200000, "2026-12-25 12:00:00"},
      {1798243199, "2026-12-25 23:59:59"},
  };
  for (const Case &c : cases) {
    auto t = SecondsToEfiTime(c.seconds);
    ASSERT_TRUE(t) << c.seconds;
    EXPECT_EQ(EfiTimeText(*t), c.text) << c.seconds;
    EXPECT_EQ(EfiTimeToSeconds(*t), c.seconds) << c.text;
    for (int i = 7; i < 16; ++i) EXPECT_EQ((*t)[i], 0) << "nanosecond, zone, daylight and pads stay zero";
  }
}

TEST(EfiTime, OutOfRangeFieldsHaveNoSeconds) {
  EfiTimeBytes t = *SecondsToEfiTime(0);
  EfiTimeBytes bad = t;
  bad[0] = 0xB1, bad[1] = 0x07;  // 1969
  EXPECT_FALSE(EfiTimeToSeconds(bad));
  bad = t, bad[2] = 13;
  EXPECT_FALSE(EfiTimeToSeconds(bad));
  bad = t, bad[3] = 0;
  EXPECT_FALSE(EfiTimeToSeconds(bad));
  bad = t, bad[4] = 24;
  EXPECT_FALSE(EfiTimeToSeconds(bad));
  EXPECT_FALSE(SecondsToEfiTime(UINT64_MAX));
}

}  // namespace
}  // namespace varstore::tool
