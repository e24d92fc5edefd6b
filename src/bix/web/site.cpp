#include "bix/web/site.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "bix/core/unicode.h"
#include "bix/game/rules.h"
#include "bix/game/standings.h"
#include "bix/store/time_text.h"
#include "bix/web/chart.h"
#include "bix/web/escape.h"
#include "bix/web/history_page.h"
#include "bix/web/period_boards.h"

namespace bix::web {
namespace {

using store::Board;
using store::BoardInfo;
using store::Player;
using Json = nlohmann::json;

// A board's number for a player: coins and coins lost are unsigned, the
// others signed; both stay exact integers all the way to the page.
struct Value {
  bool Unsigned = false;
  uint64_t U = 0;
  int64_t S = 0;
  std::string Text() const { return Unsigned ? Grouped(U) : Grouped(S); }
  Json ToJson() const { return Unsigned ? Json(U) : Json(S); }
  uint64_t Length() const { return Unsigned ? U : (S > 0 ? static_cast<uint64_t>(S) : 0); }
};

Value BoardValue(Board board, const Player& p) {
  switch (board) {
    case Board::Richest:
      return {true, p.Coins, 0};
    case Board::Losers:
      return {true, p.CoinsLost, 0};
    case Board::Strongest:
      return {false, 0, p.Anarchy};
    case Board::Healthiest:
      return {false, 0, p.Health};
    case Board::Bankruptest:
      return {false, 0, p.Bankrupcy};
  }
  return {};
}

// What each board is called on the page.
std::string_view Heading(Board board) {
  switch (board) {
    case Board::Richest:
      return "Richest (coins)";
    case Board::Strongest:
      return "Strongest (strength)";
    case Board::Healthiest:
      return "Healthiest (health)";
    case Board::Losers:
      return "Losers (coins lost)";
    case Board::Bankruptest:
      return "Bankruptest (times bankrupt)";
  }
  return {};
}

// The order of the page: the richest first, as players look for it first.
constexpr std::array kPageOrder = {Board::Richest, Board::Strongest, Board::Healthiest,
                                   Board::Losers, Board::Bankruptest};

// A Unix time as "2026-12-20 19:37:03 UTC"; the number itself when it is no
// date.
std::string UtcText(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) {
    return std::to_string(unix_sec);
  }
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string Head(std::string_view title) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{}</title><link rel=\"stylesheet\" href=\"/style.css\"></head><body>\n",
      EscapeHtml(title));
}

constexpr std::string_view kFoot = "</body></html>\n";

std::string PlayerLink(const std::string& nick) {
  return fmt::format("<a href=\"/player/{}\">{}</a>", EncodePathSegment(nick), EscapeHtml(nick));
}

// Every board, ranked as the game ranks it, in one read transaction; the
// error text when the file could not be read.
struct Boards {
  std::array<std::vector<Player>, store::kBoards.size()> Lists;
  const std::vector<Player>& operator[](Board b) const { return Lists[static_cast<size_t>(b)]; }
};

Result<Boards> ReadBoards(store::ReadOnlyDb& db) {
  Boards out;
  auto begun = db.Begin();
  if (!begun) return Result<Boards>::Error(begun.error());
  auto me = db.OwnRecord();
  if (!me) {
    db.End();
    return Result<Boards>::Error(me.error());
  }
  for (const BoardInfo& b : store::kBoards) {
    auto listed = db.BoardPlayers(b.Which);
    if (!listed) {
      db.End();
      return Result<Boards>::Error(listed.error());
    }
    out.Lists[static_cast<size_t>(b.Which)] =
        game::RankedBoard(b.Which, std::move(*listed), me->value_or(Player{}));
  }
  db.End();
  return out;
}

struct PlayerView {
  Player P;
  std::vector<store::Action> Actions;
};

// The live player `nick` names (lower-cased as the game matches nicks), with
// the action log; nothing when there is none.
Result<std::optional<PlayerView>> ReadPlayer(store::ReadOnlyDb& db, std::string_view nick) {
  using R = Result<std::optional<PlayerView>>;
  auto begun = db.Begin();
  if (!begun) return R::Error(begun.error());
  auto found = db.UserByNick(LowerCase(nick));
  if (!found) {
    db.End();
    return R::Error(found.error());
  }
  if (!*found || (*found)->Nick.empty()) {
    db.End();
    return std::optional<PlayerView>();
  }
  auto actions = db.Actions((*found)->ID);
  db.End();
  if (!actions) return R::Error(actions.error());
  return std::optional<PlayerView>(PlayerView{std::move(**found), std::move(*actions)});
}

Response Unreadable(std::string_view error, bool json) {
  std::cerr << "bixbot-web: reading the file: " << error << std::endl;
  if (json) return {503, kJson, "{\"error\":\"the file could not be read just now\"}"};
  return ErrorPage(503);
}

std::string DumpJson(const Json& j) {
  // Bytes that are not UTF-8 (a hostile file) become U+FFFD rather than
  // an exception.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string TimeJson(const store::Time& t) { return store::FormatTimeText(t); }

constexpr std::string_view kStyle =
    R"(body{font-family:sans-serif;max-width:44rem;margin:0 auto;padding:0.5rem 1rem;color:#222;background:#fffdf7;line-height:1.4}
h1{font-size:1.5rem}h2{font-size:1.15rem;margin-top:1.5rem}
ol.board{padding-left:2rem}ol.board li{padding:0.1rem 0}
a{color:#1f5fa8}.n{font-variant-numeric:tabular-nums}
svg.chart{display:block;max-width:100%;height:auto}
dl{display:grid;grid-template-columns:max-content 1fr;gap:0.2rem 1rem}dt{font-weight:bold}dd{margin:0}
table{border-collapse:collapse}td,th{padding:0.2rem 0.8rem 0.2rem 0;text-align:left}
)";

}  // namespace

Site::Site(store::ReadOnlyDb& db, SiteSettings settings, Clock& clock)
    : db_(db), settings_(std::move(settings)), clock_(clock) {}

Response Site::Get(std::string_view target) {
  constexpr std::string_view kPlayer = "/player/", kApiPlayer = "/api/players/", kDotJson = ".json";
  // The query, when there is one, follows the path after a NUL.
  const size_t nul = target.find('\0');
  const std::string_view path = target.substr(0, nul);
  const std::string_view query = nul == std::string_view::npos ? "" : target.substr(nul + 1);
  if (path == "/") return Index();
  if (path == "/api/boards/week.json") return WeekBoardsJson(db_, clock_.NowUnix());
  if (constexpr std::string_view kHistory = "/history.json";
      path.starts_with(kApiPlayer) && path.ends_with(kHistory) &&
      path.size() > kApiPlayer.size() + kHistory.size()) {
    return HistoryJson(
        db_, path.substr(kApiPlayer.size(), path.size() - kApiPlayer.size() - kHistory.size()),
        query);
  }
  if (path == "/style.css") return {200, kCss, std::string(kStyle)};
  if (path == "/api/leaderboards.json") return BoardsJson();
  if (path.starts_with(kPlayer) && path.size() > kPlayer.size()) {
    return PlayerPage(path.substr(kPlayer.size()), query);
  }
  if (path.starts_with(kApiPlayer) && path.ends_with(kDotJson) &&
      path.size() > kApiPlayer.size() + kDotJson.size()) {
    return PlayerJson(
        path.substr(kApiPlayer.size(), path.size() - kApiPlayer.size() - kDotJson.size()));
  }
  if (path.starts_with("/api/")) return {404, kJson, "{\"error\":\"not found\"}\n"};
  return ErrorPage(404);
}

Response Site::Index() {
  auto boards = ReadBoards(db_);
  if (!boards) return Unreadable(boards.error(), false);
  std::string body = Head(kPageTitle);
  body += "<h1>bixbot standings</h1>\n";
  for (Board which : kPageOrder) {
    const BoardInfo& info = store::InfoOf(which);
    const std::vector<Player>& list = (*boards)[which];
    body += fmt::format("<section id=\"{0}\"><h2>{1}</h2>\n", info.Name, Heading(which));
    std::vector<Bar> bars;
    bars.reserve(list.size());
    std::string entries;
    for (const Player& p : list) {
      const Value v = BoardValue(which, p);
      bars.push_back({p.Nick, v.Text(), v.Length()});
      entries +=
          fmt::format("<li>{} <span class=\"n\">{}</span></li>\n", PlayerLink(p.Nick), v.Text());
    }
    body += BarsSvg(Heading(which), bars);
    if (list.empty()) {
      body += "<p>Nobody yet.</p>\n";
    } else {
      body += fmt::format("<ol class=\"board\" id=\"board-{}\">\n{}</ol>\n", info.Name, entries);
    }
    body += "</section>\n";
  }
  body += WeekBoardsSection(db_, clock_.NowUnix());
  body += "<p><a href=\"/api/leaderboards.json\">These boards as JSON</a></p>\n";
  body += kFoot;
  return {200, kHtml, std::move(body)};
}

Response Site::PlayerPage(std::string_view nick, std::string_view query) {
  auto found = ReadPlayer(db_, nick);
  if (!found) return Unreadable(found.error(), false);
  if (!*found) return ErrorPage(404);
  const Player& p = (*found)->P;
  const int64_t now = clock_.NowUnix();
  auto when = [](std::optional<int64_t> t) { return t ? UtcText(*t) : std::string("now"); };
  std::string body = Head(p.Nick + " - " + std::string(kPageTitle));
  body += fmt::format("<p><a href=\"/\">All boards</a></p>\n<h1>{}</h1>\n<dl id=\"player\">\n",
                      EscapeHtml(p.Nick));
  const std::pair<std::string_view, std::string> rows[] = {
      {"Coins", Grouped(p.Coins)},
      {"Strength", Grouped(p.Anarchy)},
      {"Level", Grouped(game::Level(p.Anarchy))},
      {"Health", Grouped(p.Health)},
      {"Coins lost", Grouped(p.CoinsLost)},
      {"Times bankrupt", Grouped(p.Bankrupcy)},
      {"May mine", when(game::NextMine(p, now))},
      {"May rest", when(game::NextRest(p, now))},
  };
  for (const auto& [name, value] : rows) {
    body += fmt::format("<dt>{}</dt><dd>{}</dd>\n", name, EscapeHtml(value));
  }
  body += "</dl>\n<h2>Recent actions</h2>\n";
  if ((*found)->Actions.empty()) {
    body += "<p>None yet.</p>\n";
  } else {
    body += "<table id=\"actions\"><tr><th>Action</th><th>Last done</th></tr>\n";
    for (const store::Action& a : (*found)->Actions) {
      std::string name(game::ActionName(a.Type));
      if (name.empty()) name = fmt::format("action {}", a.Type);
      body += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n", EscapeHtml(name),
                          EscapeHtml(UtcText(a.Performed)));
    }
    body += "</table>\n";
  }
  body += HistorySection(db_, p, query, now);
  body += kFoot;
  return {200, kHtml, std::move(body)};
}

Response Site::BoardsJson() {
  auto boards = ReadBoards(db_);
  if (!boards) return Unreadable(boards.error(), true);
  Json out = Json::object();
  for (const BoardInfo& b : store::kBoards) {
    Json list = Json::array();
    for (const Player& p : (*boards)[b.Which]) {
      list.push_back({{"nick", p.Nick}, {std::string(b.Column), BoardValue(b.Which, p).ToJson()}});
    }
    out[std::string(b.Name)] = std::move(list);
  }
  return {200, kJson, DumpJson(out)};
}

Response Site::PlayerJson(std::string_view nick) {
  auto found = ReadPlayer(db_, nick);
  if (!found) return Unreadable(found.error(), true);
  if (!*found) return {404, kJson, "{\"error\":\"not found\"}\n"};
  const Player& p = (*found)->P;
  const int64_t now = clock_.NowUnix();
  auto when = [](std::optional<int64_t> t) { return t ? Json(*t) : Json(nullptr); };
  Json actions = Json::array();
  for (const store::Action& a : (*found)->Actions) {
    actions.push_back({{"type", a.Type},
                       {"action", std::string(game::ActionName(a.Type))},
                       {"performed", a.Performed}});
  }
  // The columns by their names; the host stays private.
  Json out = {
      {"id", p.ID},
      {"created_at", TimeJson(p.CreatedAt)},
      {"updated_at", TimeJson(p.UpdatedAt)},
      {"deleted_at", p.DeletedAt ? Json(TimeJson(*p.DeletedAt)) : Json(nullptr)},
      {"nick", p.Nick},
      {"bixting", p.Bixting},
      {"anarchy", p.Anarchy},
      {"trickery", p.Trickery},
      {"coins", p.Coins},
      {"health", p.Health},
      {"last_mined", p.LastMined},
      {"last_rested", p.LastRested},
      {"coins_lost", p.CoinsLost},
      {"bankrupcy", p.Bankrupcy},
      {"level", game::Level(p.Anarchy)},
      {"next_mine", when(game::NextMine(p, now))},
      {"next_rest", when(game::NextRest(p, now))},
      {"actions", std::move(actions)},
  };
  return {200, kJson, DumpJson(out)};
}

Response ErrorPage(int status) {
  std::string_view what = "not found";
  if (status == 405) what = "method not allowed";
  if (status == 414) what = "request line too long";
  if (status == 431) what = "request header fields too large";
  if (status == 503) what = "the file could not be read just now; try again";
  std::string body = Head(kPageTitle);
  body += fmt::format("<h1>{}</h1>\n<p><a href=\"/\">All boards</a></p>\n", what);
  body += kFoot;
  return {status, kHtml, std::move(body)};
}

}  // namespace bix::web
