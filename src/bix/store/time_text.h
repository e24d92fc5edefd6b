// The time text of the player table: local time, the nanosecond fraction with
// trailing zeros trimmed (left out at a whole second), and a "+hh:mm" offset.
// Pure functions; the ones named "local" read the process's zone (TZ).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "bix/core/clock.h"
#include "bix/store/player.h"

namespace bix::store {

// Room for any text FormatTimeTo writes, including years far outside 1..9999.
inline constexpr size_t kTimeTextCapacity = 64;

// "2026-12-20 13:04:05.5+01:00": the time as seen at its own offset. An offset
// with a seconds part is written to the minute (toward zero).
std::string FormatTimeText(const Time& t);
// The same text into `out` (kTimeTextCapacity bytes); returns its length.
size_t FormatTimeTo(const Time& t, char* out);

// Reads every accepted form (stored form, "T" separator, no offset = UTC, to
// the second, to the minute, date alone; a final "Z" removed first). Text that
// fits no form, or names no real date or time of day, reads as the zero time.
Time ParseTimeText(std::string_view text);

// `now` in the process's local zone (TZ), with that zone's offset.
Time LocalTime(WallTime now);

// "2026/12/20 13:04:05": the console log's date and time, in local time.
std::string LogDateTime(WallTime now);

// The time's local date and time (the process's zone, whatever offset the
// time was read with) to the millisecond (truncated), for times written into
// logged statements: "2026-12-20 13:04:05.500".
std::string LogTimeValue(const Time& t);

}  // namespace bix::store
