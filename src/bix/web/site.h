// Site: what the web server answers, as values: the path of a GET in, the
// status, content type and body out. It knows nothing of HTTP connections
// (http_server.h does that) and reads the file only through ReadOnlyDb, one
// read transaction per answer.
//
//   /                        the five leaderboards, each with a picture
//   /player/<nick>           one player's page (404 "not found")
//   /api/leaderboards.json   the five boards as JSON
//   /api/players/<nick>.json one player as JSON (404)
//   /api/players/<nick>/history.json  the player's coin history (history_page.h)
//   /api/boards/week.json    this week's winners and losers (period_boards.h)
//   /style.css               the page's style sheet
//
// Site borrows the store and the clock, which must outlive it. Not
// thread-safe: the server calls it from its one thread.
#pragma once

#include <string>
#include <string_view>

#include "bix/core/clock.h"
#include "bix/store/read_only.h"

namespace bix::web {

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kCss = "text/css; charset=utf-8";
inline constexpr std::string_view kPageTitle = "bixbot standings";

struct Response {
  int Status = 200;
  std::string_view ContentType = kHtml;
  std::string Body;
};

struct SiteSettings {
  // The bot's nick, which the richest board leaves out as the game does
  // (with the bot's own record, which the file remembers).
  std::string BotNick;
};

class Site {
 public:
  Site(store::ReadOnlyDb& db, SiteSettings settings, Clock& clock);
  // The answer to GET `target`: the path (percent-decoded) and, when the
  // request has a query, a NUL and the query as sent (a decoded path holds
  // no NUL, so the two never mix).
  Response Get(std::string_view target);

 private:
  Response Index();
  Response PlayerPage(std::string_view nick, std::string_view query);
  Response BoardsJson();
  Response PlayerJson(std::string_view nick);

  store::ReadOnlyDb& db_;
  SiteSettings settings_;
  Clock& clock_;
};

// The error page's answer for a status (404 "not found", 405, 414, 431, 503).
Response ErrorPage(int status);

}  // namespace bix::web
