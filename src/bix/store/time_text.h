// The time text of the player table: local time, the nanosecond fraction with
// trailing zeros trimmed (left out at a whole second), and a "+hh:mm" offset.
#pragma once

#include <string>
#include <string_view>

#include "bix/core/clock.h"
#include "bix/store/player.h"

namespace bix::store {

// "2026-12-20 13:04:05.5+01:00"
std::string FormatTimeText(const Time& t);

// Reads every accepted form (stored form, "T" separator, no offset = UTC, to
// the second, to the minute, date alone; a final "Z" removed first). Text that
// fits no form reads as the zero time.
Time ParseTimeText(std::string_view text);

// `now` in the process's local zone (TZ), with that zone's offset.
Time LocalTime(WallTime now);

// "2026/12/20 13:04:05": the console log's date and time, in local time.
std::string LogDateTime(WallTime now);

// Local date and time to the millisecond, for times written into logged
// statements: "2026-12-20 13:04:05.500".
std::string LogTimeValue(const Time& t);

}  // namespace bix::store
