/*
 * Routes each request to the page or JSON document it names and turns failures into error
 * responses. Get first lets WithoutFile answer whatever needs no database, then calls Read, which
 * opens the file, picks the handler and keeps two pieces of state: whether the read was outdated,
 * and whether the file has been locked for long. The path tests in WithoutFile and the branches in
 * Read must be kept in step, because Read's last branch takes any path that got through as a
 * player's JSON. ErrorPage and Unreadable are shared with the other pages, so that errors look
 * alike.
 */
#include "bix/web/site.h"

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "bix/core/utf8_valid.h"
#include "bix/game/rules.h"
#include "bix/game/standings.h"
#include "bix/store/time_text.h"
#include "bix/web/board_read.h"
#include "bix/web/escape.h"
#include "bix/web/history_page.h"
#include "bix/web/page_parts.h"
#include "bix/web/period_boards.h"
#include "bix/web/player_page.h"
#include "bix/web/players_page.h"
#include "bix/web/style.h"

namespace bix::web {
namespace {

using store::Board;
using store::BoardInfo;
using store::Player;
using Json = nlohmann::json;

std::string DumpJson(const Json& j) {
  // Bytes that are not UTF-8 (a hostile file) become U+FFFD rather than
  // an exception.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string TimeJson(const store::Time& t) { return store::FormatTimeText(t); }

// Decides the form of an error: paths under /api/ get a JSON object, the rest an HTML page.
bool IsJson(std::string_view path) { return path.starts_with("/api/"); }

// What each stat means, one line each, as the game plays it.
constexpr std::pair<std::string_view, std::string_view> kMeanings[] = {
    {"Coins",
     "what #mine pays for the time since your last mining; bets, heals and thefts "
     "spend and move them"},
    {"Strength", "strength points from #bench, #riot and won fights; your level grows with them"},
    {"Health", "0 or below and you are unconscious: #rest (once every 12 hours) brings you back"},
    {"Coins lost", "every coin you have lost, to bets, thieves and fights"},
    {"Times bankrupt", "how often #bankrupt paid you the 50 coins of pity money"},
};

}  // namespace

Site::Site(LiveFile& file, SiteSettings settings, Clock& clock)
    : file_(file), settings_(std::move(settings)), clock_(clock) {}

// An empty result means that the path needs the file and Read should go on. A new page has to be
// let through here as well as handled in Read, or it ends as a 404.
std::optional<Response> Site::WithoutFile(const Request& request) {
  const std::string_view path = request.Path;
  if (path == "/style.css") return Response{200, kCss, std::string(kStyle)};
  if (path == "/" || path == "/players" || path == "/api/leaderboards.json") return std::nullopt;
  // "/player/" has 8 characters, so a longer path has at least one character of a nick.
  if (path.starts_with("/player/") && path.size() > 8) return std::nullopt;
  if (path == "/api/boards/week.json") return std::nullopt;
  // 13 characters of "/api/players/" and 5 of ".json" make 18, so there is at least one character
  // between them. Read depends on this when it cuts the nick out. The history paths also end in
  // ".json" and pass here too.
  if (path.starts_with("/api/players/") && path.ends_with(".json") && path.size() > 18) {
    return std::nullopt;
  }
  if (IsJson(path)) return Response{404, kJson, "{\"error\":\"not found\"}\n"};
  return ErrorPage(404);
}

Response Site::Get(std::string_view path) { return Get(Request{std::string(path), {}}); }

Response Site::Get(const Request& request) {
  if (auto now = WithoutFile(request)) return *now;
  Response r = Read(request);
  // A file read as unchanging (WAL, no log beside it) that the bot began to
  // write meanwhile may have changed under the read: read it again, opened
  // as the bot now has it.
  if (read_outdated_) r = Read(request);
  return r;
}

Response Site::Read(const Request& request) {
  // Cleared at the start so that an early return below does not leave an old value, which would
  // make Get read a second time.
  read_outdated_ = false;
  const std::string_view path = request.Path;
  const bool json = IsJson(path);
  LiveFile::Got got = file_.Get();
  if (got.Is != LiveFile::State::Open) {
    // LiveFile has logged it, once.
    if (json) return {503, kJson, DumpJson(Json{{"error", got.Why}})};
    return ErrorPage(503, got.Why);
  }
  store::ReadOnlyDb& db = *got.Db;
  // After a long lock the next request does not wait at all, so requests do not each sit through
  // the full wait while the other program holds the file.
  db.SetWaitMs(long_lock_ ? 0 : wait_ms_);
  const int64_t now = clock_.NowUnix();
  constexpr std::string_view kPlayer = "/player/", kApiPlayer = "/api/players/", kDotJson = ".json";
  Response r;
  if (path == "/") {
    r = Index(db);
  } else if (path == "/api/leaderboards.json") {
    r = BoardsJson(db);
  } else if (path == "/players") {
    r = PlayersPage(db, request.Args, now);
  } else if (path.starts_with(kPlayer)) {
    r = PlayerPage(db, path.substr(kPlayer.size()), request.Args, now);
  } else if (path == "/api/boards/week.json") {
    r = WeekBoardsJson(db, now);
  } else if (constexpr std::string_view kHistory = "/history.json";
             path.ends_with(kHistory) && path.size() > kApiPlayer.size() + kHistory.size()) {
    r = HistoryJson(
        db, path.substr(kApiPlayer.size(), path.size() - kApiPlayer.size() - kHistory.size()),
        request.Args);
  } else {
    // Cuts the nick out from between prefix and ending: "/api/players/ann.json" has 21 characters,
    // and 21 - 13 - 5 leaves the 3 of "ann".
    r = PlayerJson(
        db, path.substr(kApiPlayer.size(), path.size() - kApiPlayer.size() - kDotJson.size()));
  }
  // Only a 503 caused by a lock, after a wait longer than kBoardWaitMs, turns the waiting off. A
  // locked answer after a shorter wait leaves the flag as it was, and any other answer, even a
  // 404, clears it.
  if (r.Status == 503 && r.Locked) {
    if (wait_ms_ > kBoardWaitMs) long_lock_ = true;
  } else {
    long_lock_ = false;
  }
  // Asked once the handler is done, because the file may change at any moment up to then. Get acts
  // on it once: the second read's answer is returned whatever this says.
  read_outdated_ = db.Outdated();
  return r;
}

Response Site::Index(store::ReadOnlyDb& db) {
  auto boards = ReadBoards(db);
  if (!boards) return Unreadable(boards.error(), false, db.Locked());
  const int64_t now = clock_.NowUnix();
  std::string body = Head(kPageTitle);
  body += "<h1>bixbot standings</h1>\n";
  // Without a join text in the settings the paragraph is left out altogether.
  if (!settings_.JoinText.empty()) {
    body += fmt::format("<p id=\"join\">{}</p>\n", EscapeHtml(settings_.JoinText));
  }
  body +=
      "<form id=\"search\" action=\"/players\" method=\"get\"><label>Find a player "
      "<input type=\"search\" name=\"q\" maxlength=\"100\"></label> <button>Find</button> "
      "<a href=\"/players\">Every player</a></form>\n";
  for (Board which : kPageOrder) {
    const BoardInfo& info = store::InfoOf(which);
    body += fmt::format("<section id=\"{0}\"><h2>{1}</h2>\n", info.Name, Heading(which));
    body += BoardList(which, (*boards)[which], 1, info.Name);
    body += fmt::format("<p><a href=\"/players?by={}\">All by {}</a></p>\n", info.Name, info.Name);
    body += "</section>\n";
  }
  // Read in a transaction of its own after the five boards, so it may show a slightly newer state.
  // If it fails, the rest of the page still goes out with status 200.
  body += WeekBoardsSection(db, now);
  body += "<h2>What the numbers mean</h2>\n<dl id=\"meanings\">\n";
  for (const auto& [name, meaning] : kMeanings) {
    body += fmt::format("<dt>{}</dt><dd>{}</dd>\n", name, EscapeHtml(meaning));
  }
  body += "</dl>\n";
  body += "<p><a href=\"/api/leaderboards.json\">These boards as JSON</a></p>\n";
  body += ReadAtLine(now, now, false);
  body += Foot();
  return {200, kHtml, std::move(body)};
}

Response Site::BoardsJson(store::ReadOnlyDb& db) {
  auto boards = ReadBoards(db);
  if (!boards) return Unreadable(boards.error(), true, db.Locked());
  Json out = Json::object();
  for (const BoardInfo& b : store::kBoards) {
    Json list = Json::array();
    for (const Player& p : (*boards)[b.Which]) {
      // The signedness is carried into the JSON number, so a coin count above INT64_MAX, such as
      // 9223372036854775808, is not written as a negative one.
      const Value v = BoardValue(b.Which, p);
      list.push_back(
          {{"nick", p.Nick}, {std::string(b.Column), v.Unsigned ? Json(v.U) : Json(v.S)}});
    }
    out[std::string(b.Name)] = std::move(list);
  }
  // Stands beside the boards in the same object, so no board may be named "read_at".
  out["read_at"] = clock_.NowUnix();
  return {200, kJson, DumpJson(out)};
}

Response Site::PlayerJson(store::ReadOnlyDb& db, std::string_view nick) {
  auto found = ReadPlayer(db, nick);
  // A failed read gives 503; a good read that found nobody gives the 404 on the next line.
  if (!found) return Unreadable(found.error(), true, db.Locked());
  if (!*found) return {404, kJson, "{\"error\":\"not found\"}\n"};
  const Player& p = (*found)->P;
  const int64_t now = clock_.NowUnix();
  // A cooldown with nothing left to wait for becomes null, so a reader can tell "now" from a time.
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
      {"read_at", now},
  };
  return {200, kJson, DumpJson(out)};
}

// `why`, when given, replaces the standard text for the status. A status not listed below gets
// "not found".
Response ErrorPage(int status, std::string_view why) {
  std::string_view what = "not found";
  if (status == 400) what = "bad request";
  if (status == 405) what = "method not allowed";
  if (status == 414) what = "request line too long";
  if (status == 431) what = "request header fields too large";
  if (status == 503) what = "the file could not be read just now; try again";
  if (!why.empty()) what = why;
  // For a 503 the title is just "unavailable", while the heading carries the full reason. The
  // title is passed raw because Head escapes it; the heading is escaped here.
  std::string body = Head(fmt::format("{} - {}", status == 503 ? "unavailable" : what, kPageTitle));
  body += fmt::format("<h1>{}</h1>\n<p><a href=\"/\">All boards</a></p>\n", EscapeHtml(what));
  body += Foot();
  return {status, kHtml, std::move(body)};
}

// A lock is treated as a passing state: the reader gets a fixed sentence and nothing is logged.
// For other failures `why` goes both to the reader and, with its control characters escaped, to
// the log.
Response Unreadable(std::string_view why, bool json, bool locked) {
  const std::string text =
      locked ? std::string("the file is locked by another program just now; try again in a moment")
             : std::string(why);
  if (!locked) std::cerr << "bixbot-web: reading the file: " << EscapeControls(why) << std::endl;
  Response r;
  if (json) {
    r = {503, kJson, DumpJson(Json{{"error", text}})};
  } else {
    r = ErrorPage(503, text);
  }
  // Read looks at this mark to tell a lock from other 503 answers, so a handler that meets a lock
  // has to return through here for the shortened waiting to work.
  r.Locked = locked;
  return r;
}

}  // namespace bix::web
