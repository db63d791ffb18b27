// EFI_TIME for the tool's readers of authenticated variables. A time-based
// authenticated variable keeps its timestamp in the store as the seconds
// since 1970-01-01 00:00:00 (UTC, no time zone, no nanoseconds); the tool
// shows and exports it as the 16-byte EFI_TIME the writer signed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace varstore::tool {

// EFI_TIME layout: Year u16, Month, Day, Hour, Minute, Second, Pad1 (u8
// each), Nanosecond u32, TimeZone i16, Daylight, Pad2.
using EfiTimeBytes = std::array<uint8_t, 16>;

// The EFI_TIME of a stored timestamp (Nanosecond, TimeZone, Daylight and the
// pads zero, as a timestamp that the driver accepts carries them). Seconds
// beyond the year 65535 have no EFI_TIME: none.
std::optional<EfiTimeBytes> SecondsToEfiTime(uint64_t seconds);

// The seconds since 1970 of an EFI_TIME; none when a field is out of range
// (year before 1970, month 1..12, day 1..31, hour <= 23, minute <= 59,
// second <= 60). Nanosecond, TimeZone and Daylight are ignored.
std::optional<uint64_t> EfiTimeToSeconds(const EfiTimeBytes &time);

// "YYYY-MM-DD hh:mm:ss" of an EFI_TIME.
std::string EfiTimeText(const EfiTimeBytes &time);

}  // namespace varstore::tool
