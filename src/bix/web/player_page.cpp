/*
 * Builds one player's HTML page from a single database read followed by pure formatting.
 * PlayerPage begins a transaction, looks up the record, has ReadRanks work out the places while
 * that transaction is still open, and ends it before any HTML is written. The small section
 * functions then each turn the record, its actions or the ranks into a piece of the body. The
 * history section is the exception: it is given the database again after the transaction has
 * ended.
 */
#include "bix/web/player_page.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "bix/game/rules.h"
#include "bix/game/standings.h"
#include "bix/web/board_read.h"
#include "bix/web/escape.h"
#include "bix/web/history_page.h"
#include "bix/web/page_parts.h"

namespace bix::web {
namespace {

using store::Board;
using store::Player;

// A player's place on each board, read in the page's transaction.
struct Rank {
  Board Which;
  int64_t Place = 0;  // 0: not on this board (the bot on the richest)
  int64_t Of = 0;
};

// Relies on the caller's open transaction, so that the counts and places agree with the record
// `p`. The first failed query ends the whole read; no partial list is returned.
Result<std::vector<Rank>> ReadRanks(store::ReadOnlyDb& db, const Player& p) {
  using R = Result<std::vector<Rank>>;
  auto me = db.OwnRecord();
  if (!me) return R::Error(me.error());
  const uint64_t own_id = *me ? (*me)->ID : 0;
  // Every board ranks the live players; the richest without the bot's rows.
  auto live = db.LiveCount();
  if (!live) return R::Error(live.error());
  auto bot = db.BotRowCount(own_id);
  if (!bot) return R::Error(bot.error());
  std::vector<Rank> out;
  for (Board which : kPageOrder) {
    const bool richest = which == Board::Richest;
    // With 120 live players and 2 rows of the bot, the richest board is "of 118" and the others
    // are "of 120".
    Rank r{which, 0, richest ? *live - *bot : *live};
    // The bot is known by its nick or by being the same row as its own record. Its Place then
    // stays 0, which Ranks turns into a sentence without a link.
    const bool the_bot = richest && (p.Nick == db.BotNick() || (*me && game::SameRow(p, **me)));
    if (!the_bot) {
      auto place = db.BoardRank(which, p, own_id);
      if (!place) return R::Error(place.error());
      r.Place = *place;
    }
    out.push_back(r);
  }
  return out;
}

std::string Stats(const Player& p) {
  const std::pair<std::string_view, std::string> rows[] = {
      {"Coins", Grouped(p.Coins)},
      {"Strength", Grouped(p.Anarchy)},
      {"Level", Grouped(game::Level(p.Anarchy))},
      {"Health", Grouped(p.Health)},
      {"Coins lost", Grouped(p.CoinsLost)},
      {"Times bankrupt", Grouped(p.Bankrupcy)},
  };
  std::string out = "<dl id=\"player\">\n";
  for (const auto& [name, value] : rows) {
    out += fmt::format("<dt>{}</dt><dd class=\"n\">{}</dd>\n", name, value);
  }
  return out + "</dl>\n";
}

std::string Ranks(const std::vector<Rank>& ranks) {
  std::string out = "<h2>Where they stand</h2>\n<ul id=\"ranks\">\n";
  for (const Rank& r : ranks) {
    const std::string_view name = store::InfoOf(r.Which).Name;
    if (r.Place == 0) {
      out += fmt::format("<li>not on the {} board (the bot's own record)</li>\n", name);
    } else {
      // The link leads to the page that holds this place: 50 gives 49 / 50 + 1 = 1, and 51 gives
      // 50 / 50 + 1 = 2. The 50 has to equal kPlayersPage, the page length of /players, or the
      // links land on the wrong page. Place is at least 1 here, as 0 was handled above.
      out +=
          fmt::format("<li><a href=\"/players?by={}&amp;page={}\">{} {}</a> of {}</li>\n", name,
                      (r.Place - 1) / 50 + 1, Ordinal(r.Place), RankWord(r.Which), Grouped(r.Of));
    }
  }
  return out + "</ul>\n";
}

std::string Seen(const Player& p, int64_t now) {
  auto when = [&](const store::Time& t) {
    return t.IsZero() ? std::string("unknown") : TimeHtml(t.UnixSec, now);
  };
  return fmt::format(
      "<dl id=\"seen\">\n<dt>First seen</dt><dd>{}</dd>\n"
      "<dt>Last seen</dt><dd>{}</dd>\n</dl>\n",
      when(p.CreatedAt), when(p.UpdatedAt));
}

// Takes the first action of that type in the list's order, so if a type occurs twice the earlier
// entry decides. 0 stands for never done.
int64_t LastDone(const std::vector<store::Action>& actions, int64_t type) {
  for (const store::Action& a : actions) {
    if (a.Type == type) return a.Performed;
  }
  return 0;
}

std::string Cooldowns(const Player& p, const std::vector<store::Action>& actions, int64_t now) {
  // An empty `next` means there is nothing to wait for. The note in `first` is shown only in that
  // case; while a time is still to come, the time alone is printed.
  auto when = [&](std::optional<int64_t> next, std::string_view first) {
    if (next) return TimeHtml(*next, now);
    return first.empty() ? std::string("now") : "now: " + std::string(first);
  };
  const int64_t bench = LastDone(actions, game::ActionBench),
                riot = LastDone(actions, game::ActionRiot),
                pity = LastDone(actions, game::ActionPity);
  const std::pair<std::string_view, std::string> rows[] = {
      {"#mine", when(game::NextMine(p, now),
                     p.LastMined == 0 ? "the first #mine hands you a pickaxe and starts the clock "
                                        "(no coins yet)"
                                      : "")},
      {"#rest",
       when(game::NextRest(p, now), p.LastRested == 0 ? "the first rest sets health to 10" : "")},
      {"#bench", when(game::NextTimed(bench, now, game::kBenchWait), "")},
      {"#riot", when(game::NextTimed(riot, now, game::kRiotWait), "")},
      {"#bankrupt (pity money)", when(game::NextTimed(pity, now, game::kPityCooldown),
                                      p.Coins > 10 ? "once down to 10 coins or fewer" : "")},
  };
  std::string out = "<h2>Cooldowns</h2>\n<dl id=\"cooldowns\">\n";
  for (const auto& [name, value] : rows) {
    out += fmt::format("<dt>{}</dt><dd>{}</dd>\n", name, value);
  }
  return out + "</dl>\n";
}

std::string RecentActions(const std::vector<store::Action>& actions, int64_t now) {
  std::string out = "<h2>Recent actions</h2>\n";
  if (actions.empty()) return out + "<p>None yet.</p>\n";
  out += "<table id=\"actions\"><tr><th>Action</th><th>Last done</th></tr>\n";
  for (const store::Action& a : actions) {
    std::string name(game::ActionName(a.Type));
    // A type that has no name still gets a row, for example "action 42".
    if (name.empty()) name = fmt::format("action {}", a.Type);
    out += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n", EscapeHtml(name),
                       TimeHtml(a.Performed, now));
  }
  return out + "</table>\n";
}

}  // namespace

Response PlayerPage(store::ReadOnlyDb& db, std::string_view nick, const QueryArgs& args,
                    int64_t now) {
  // One read transaction: the record and its places are of one state.
  auto begun = db.Begin();
  if (!begun) return Unreadable(begun.error(), false, db.Locked());
  auto found = FindPlayer(db, nick);
  // Two different outcomes: a failed result is a read error and gives 503, while a good result
  // holding nothing means no such player and gives 404. The transaction is ended on both paths.
  if (!found || !*found) {
    db.End();
    if (!found) return Unreadable(found.error(), false, db.Locked());
    return ErrorPage(404);
  }
  // `p` refers into `found`, which therefore has to stay alive and unmoved until the last section
  // is written.
  const Player& p = (*found)->P;
  Result<std::vector<Rank>> ranks = ReadRanks(db, p);
  // Ended before `ranks` is checked, so the error return below needs no End of its own.
  db.End();
  if (!ranks) return Unreadable(ranks.error(), false, db.Locked());

  // Head escapes its title, so the nick goes in raw here; the heading below uses NameHtml instead.
  std::string body = Head(p.Nick + " - " + std::string(kPageTitle));
  body += fmt::format("<p><a href=\"/\">All boards</a></p>\n<h1>{}</h1>\n", NameHtml(p.Nick));
  body += Stats(p);
  body += Ranks(*ranks);
  body += Seen(p, now);
  body += Cooldowns(p, (*found)->Actions, now);
  body += RecentActions((*found)->Actions, now);
  body += HistorySection(db, p, args, now);
  body += ReadAtLine(now, now, false);
  body += Foot();
  return {200, kHtml, std::move(body)};
}

}  // namespace bix::web
