// A player's coin history on the web page, from the ledger (store/ledger.h):
// the last movements with "older" pages by a cursor, a chart of the balance
// over the last 30 days, and the JSON twin
//
//   /api/players/<nick>/history.json?before=<id>&limit=<n>
//
// newest first, limit 1 to 500 (default 50): {"player": nick, "rows": [{"id",
// "at" (Unix seconds), "command_id", "command", "change", "balance", "other"
// (a nick, or null)}], "before": the id for the next page, or null}, every
// number an exact integer. Each answer reads in one read transaction of its
// own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/result.h"
#include "bix/store/ledger.h"
#include "bix/store/read_only.h"
#include "bix/web/site.h"

namespace bix::web {

inline constexpr int kHistoryRows = 50;      // rows of a page, and the JSON's default
inline constexpr int kMaxHistoryRows = 500;  // the JSON's largest limit
inline constexpr int64_t kChartDays = 30;
inline constexpr int kBalanceChartWidth = 640, kBalanceChartHeight = 240;

struct HistoryQuery {
  int64_t Before = 0;  // 0: from the newest
  int Limit = kHistoryRows;
};

// The query's arguments (Request::Args).
using QueryArgs = std::map<std::string, std::string, std::less<>>;

// The arguments "before" and "limit" (either; others are ignored): before a
// whole number from 1, limit from 1 to `max_limit`. The error text says
// which is wrong.
Result<HistoryQuery> ParseHistoryQuery(const QueryArgs& args, int max_limit);

// The player page's history section: the movements (before the cursor of
// `args`, if any), the "older" link, and the chart of the last 30 days up
// to `now`.
std::string HistorySection(store::ReadOnlyDb& db, const store::Player& player,
                           const QueryArgs& args, int64_t now);

// The JSON twin; 404 for an unknown player, 400 for a bad query.
Response HistoryJson(store::ReadOnlyDb& db, std::string_view nick, const QueryArgs& args);

// The balance from `from` to `to` (Unix seconds) as a step line: `before` is
// the balance at `from` (nothing: the first row's balance before it), then
// each row's. Axes labelled with the dates and the balances; no script.
std::string BalanceSvg(std::optional<int64_t> before, const std::vector<store::LedgerRow>& rows,
                       int64_t from, int64_t to);

}  // namespace bix::web
