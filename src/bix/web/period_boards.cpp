/*
 * Turns the last week of ledger entries into a winners list and a losers list, given out as HTML
 * or as JSON. Both public functions subtract kWeekSeconds from the caller's `now` and pass the
 * result to ReadWeek, which begins and ends its own transaction, so callers need not hold one. A
 * failed read becomes a short paragraph inside the surrounding page in the HTML form, and a 503 in
 * the JSON form.
 */
#include "bix/web/period_boards.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "bix/store/ledger.h"
#include "bix/web/escape.h"
#include "bix/web/page_parts.h"

namespace bix::web {
namespace {

using Json = nlohmann::ordered_json;
using store::PeriodEntry;

struct Week {
  std::vector<PeriodEntry> Winners, Losers;
};

// Both boards in one read transaction, without the bot's own record; the
// error text when the file could not be read. A file without a ledger has
// empty boards.
Result<Week> ReadWeek(store::ReadOnlyDb& db, int64_t since) {
  using R = Result<Week>;
  if (auto b = db.Begin(); !b) return R::Error(b.error());
  Week w;
  store::LedgerReader reader = db.Ledger();
  Result<bool> exists = reader.Exists();
  auto own = db.OwnRecord();
  // One more than shown, for the bot's own record that is left out.
  auto winners = exists && *exists ? reader.PeriodBoard(since, true, store::kBoardSize + 1)
                                   : Result<std::vector<PeriodEntry>>(std::vector<PeriodEntry>{});
  auto losers = exists && *exists ? reader.PeriodBoard(since, false, store::kBoardSize + 1)
                                  : Result<std::vector<PeriodEntry>>(std::vector<PeriodEntry>{});
  // Errors are looked at only after End, so a failed read in between does not leave the
  // transaction open.
  db.End();
  if (!exists) return R::Error(exists.error());
  if (!own) return R::Error(own.error());
  if (!winners) return R::Error(winners.error());
  if (!losers) return R::Error(losers.error());
  const uint64_t bot = *own ? (**own).ID : 0;
  // The pairs hold pointers, so the loop fills `w` itself and not a copy. The size test drops the
  // spare row when the bot was not among those read.
  for (auto [from, to] : {std::pair{&*winners, &w.Winners}, std::pair{&*losers, &w.Losers}}) {
    for (const PeriodEntry& e : *from) {
      if (e.PlayerId != bot && to->size() < store::kBoardSize) to->push_back(e);
    }
  }
  return w;
}

std::string List(std::string_view id, const std::vector<PeriodEntry>& entries) {
  if (entries.empty()) return "<p>Nobody this week.</p>\n";
  std::string out = fmt::format("<ol class=\"board\" id=\"board-{}\">\n", id);
  for (const PeriodEntry& e : entries) {
    // Only a gain gets a plus sign here; a change of 0 is shown without one.
    out += fmt::format("<li>{} <span class=\"n\">{}{}</span></li>\n", PlayerLink(e.Nick),
                       e.Change > 0 ? "+" : "", Grouped(e.Change));
  }
  return out + "</ol>\n";
}

}  // namespace

std::string WeekBoardsSection(store::ReadOnlyDb& db, int64_t now) {
  Result<Week> w = ReadWeek(db, now - kWeekSeconds);
  if (!w)
    return "<section id=\"week\"><p>This week's boards could not be read just now.</p></section>\n";
  return "<section id=\"week-winners\"><h2>This week's biggest winners</h2>\n" +
         List("week-winners", w->Winners) +
         "</section>\n<section id=\"week-losers\"><h2>This week's biggest losers</h2>\n" +
         List("week-losers", w->Losers) +
         "<p><a href=\"/api/boards/week.json\">This week's boards as JSON</a></p>\n</section>\n";
}

Response WeekBoardsJson(store::ReadOnlyDb& db, int64_t now) {
  const int64_t since = now - kWeekSeconds;
  Result<Week> w = ReadWeek(db, since);
  if (!w) {
    return {503, kJson, "{\"error\":\"the file could not be read just now; try again\"}\n"};
  }
  auto list = [](const std::vector<PeriodEntry>& entries) {
    Json out = Json::array();
    for (const PeriodEntry& e : entries) out.push_back({{"nick", e.Nick}, {"change", e.Change}});
    return out;
  };
  Json out = {{"since", since}, {"winners", list(w->Winners)}, {"losers", list(w->Losers)}};
  // With `replace`, a nick that is not valid UTF-8 yields U+FFFD, where the default handler would
  // throw. The ordered Json type keeps the keys as written: since, winners, losers.
  return {200, kJson, out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"};
}

}  // namespace bix::web
