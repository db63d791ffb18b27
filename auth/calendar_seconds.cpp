// Calendar date and time to seconds (see calendar_seconds.h).
#include "auth/calendar_seconds.h"

namespace {

BOOLEAN IsLeapYear(UINT32 Year) { return (Year % 4 == 0) && (Year % 100 != 0 || Year % 400 == 0); }

// Days before the first of each month in a year that is not a leap year.
constexpr UINT16 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

}  // namespace

EFI_STATUS CalendarToSeconds(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second,
                             UINT64 *Seconds) {
  *Seconds = 0;
  if (Year < 1970 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Days = 0;
  for (UINT32 Y = 1970; Y < Year; ++Y) Days += IsLeapYear(Y) ? 366 : 365;
  Days += kDaysBeforeMonth[Month - 1];
  if (Month > 2 && IsLeapYear(Year)) Days += 1;
  Days += static_cast<UINT64>(Day - 1);
  *Seconds = Days * 86400ull + static_cast<UINT64>(Hour) * 3600ull + static_cast<UINT64>(Minute) * 60ull + Second;
  return EFI_SUCCESS;
}
