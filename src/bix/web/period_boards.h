// The boards by period, from the coin ledger (store/ledger.h): this week's
// biggest winners and biggest losers, by their net change over the last 7
// days (the opening rows left out, and the bot's own record, as the richest
// board leaves it out). On the boards page beside the five boards, and as
// JSON at /api/boards/week.json: {"since": Unix seconds, "winners": [{"nick",
// "change"}], "losers": [...]}, exact integers.
#pragma once

#include <cstdint>
#include <string>

#include "bix/store/read_only.h"
#include "bix/web/site.h"

namespace bix::web {

inline constexpr int64_t kWeekSeconds = 7 * 86400;

// The two boards' section of the boards page, read in a transaction of its
// own.
std::string WeekBoardsSection(store::ReadOnlyDb& db, int64_t now);
Response WeekBoardsJson(store::ReadOnlyDb& db, int64_t now);

}  // namespace bix::web
