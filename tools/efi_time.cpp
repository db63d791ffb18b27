/*
 * Converts between seconds since 1970 and the 16-byte EFI_TIME by walking whole years, then
 * months, on the Gregorian calendar. Both directions share the same leap-year and month-length
 * helpers, so they count days alike.
 */
#include "tools/efi_time.h"

#include <cstdio>

namespace varstore::tool {
namespace {

bool IsLeap(uint64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr uint8_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// month is zero-based here, so 1 is February; EFI_TIME months start at 1.
uint8_t DaysIn(uint64_t year, unsigned month) {
  return static_cast<uint8_t>(kDaysInMonth[month] + (month == 1 && IsLeap(year) ? 1 : 0));
}

}  // namespace

std::optional<EfiTimeBytes> SecondsToEfiTime(uint64_t seconds) {
  uint64_t days = seconds / 86400;
  const uint64_t rest = seconds % 86400;
  uint64_t year = 1970;
  while (days >= (IsLeap(year) ? 366u : 365u)) {
    days -= IsLeap(year) ? 366u : 365u;
    if (++year > 0xFFFF) return std::nullopt;
  }
  // Fewer days than the year's length remain, so month stays within 0..11. Day 11016 leaves 59 in
  // 2000; January takes 31, and 28 is below February's 29: 2000-02-29.
  unsigned month = 0;
  while (days >= DaysIn(year, month)) days -= DaysIn(year, month++);
  EfiTimeBytes t{};
  t[0] = static_cast<uint8_t>(year);
  t[1] = static_cast<uint8_t>(year >> 8);
  t[2] = static_cast<uint8_t>(month + 1);
  t[3] = static_cast<uint8_t>(days + 1);
  t[4] = static_cast<uint8_t>(rest / 3600);
  t[5] = static_cast<uint8_t>(rest / 60 % 60);
  t[6] = static_cast<uint8_t>(rest % 60);
  return t;
}

std::optional<uint64_t> EfiTimeToSeconds(const EfiTimeBytes &t) {
  const uint64_t year = t[0] | static_cast<uint64_t>(t[1]) << 8;
  const unsigned month = t[2], day = t[3], hour = t[4], minute = t[5], second = t[6];
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  uint64_t days = 0;
  // Linear in the year, which the 16-bit field bounds.
  for (uint64_t y = 1970; y < year; ++y) days += IsLeap(y) ? 366 : 365;
  for (unsigned m = 0; m + 1 < month; ++m) days += DaysIn(year, m);
  days += day - 1;
  return days * 86400 + hour * 3600u + minute * 60u + second;
}

// Fields are not range-checked; even all-255 bytes need only 25 characters and fit the buffer.
std::string EfiTimeText(const EfiTimeBytes &t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t[0] | t[1] << 8, t[2], t[3], t[4], t[5], t[6]);
  return text;
}

}  // namespace varstore::tool
