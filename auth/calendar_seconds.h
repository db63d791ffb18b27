// Calendar date and time to seconds since 1970-01-01 00:00:00, the one
// conversion behind the timestamps of authenticated writes and the validity
// times of certificates.
#pragma once

#include "platform/uefi_base.h"

// Valid when Year >= 1970, Month 1..12, Day 1..31 (not checked against the
// month: 2000-02-30 is 2000-03-01), Hour <= 23, Minute <= 59, Second <= 60
// (a leap second). EFI_INVALID_PARAMETER and *Seconds = 0 otherwise.
// Gregorian leap years: divisible by 4 and (not by 100, or by 400).
EFI_STATUS CalendarToSeconds(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second,
                             UINT64 *Seconds);
