// Site: what the web server answers, as values: a GET's path and query in,
// the status, content type and body out. It knows nothing of HTTP
// connections (http_server.h does that) and reads the file only through
// LiveFile, one read transaction per answer.
//
//   /                        the five leaderboards, how to join, what each
//                            stat means, the search form
//   /players?by=&page=&q=    every player by a board's column, in pages;
//                            q finds players by name
//   /player/<nick>           one player's page (404 "not found")
//   /api/leaderboards.json   the five boards as JSON
//   /api/players/<nick>.json one player as JSON (404)
//   /api/players/<nick>/history.json  the player's coin history (history_page.h)
//   /api/boards/week.json    this week's winners and losers (period_boards.h)
//   /style.css               the page's style sheet
//
// Site borrows the file and the clock, which must outlive it. Not
// thread-safe: the server's reader calls it from its one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bix/core/clock.h"
#include "bix/store/read_only.h"
#include "bix/web/live_file.h"

namespace bix::web {

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kCss = "text/css; charset=utf-8";
inline constexpr std::string_view kPageTitle = "bixbot standings";

struct Request {
  std::string Path;                                      // percent-decoded, without the query
  std::map<std::string, std::string, std::less<>> Args;  // the query's
};

struct Response {
  int Status = 200;
  std::string_view ContentType = kHtml;
  std::string Body;
  // The file could not be read for another program's lock (a 503).
  bool Locked = false;
};

struct SiteSettings {
  // The bot's nick, which the richest board leaves out as the game does
  // (with the bot's own record, which the file remembers).
  std::string BotNick;
  // How to join the game, for the front page (plain text); none when
  // empty.
  std::string JoinText;
};

// How long a read waits for another program's lock: a page with no copy to
// fall back on, and a board that has one.
inline constexpr int kWaitMs = 2000;
inline constexpr int kBoardWaitMs = 100;

class Site {
 public:
  Site(LiveFile& file, SiteSettings settings, Clock& clock);
  // The answer to GET `path` (percent-decoded, without the query).
  Response Get(std::string_view path);
  Response Get(const Request& request);
  // The answer to a request that needs no file (the style sheet, a path
  // that names nothing); nothing for the others.
  static std::optional<Response> WithoutFile(const Request& request);
  // Looks at the file (LiveFile::Get), answering nothing.
  void LookAtFile() { file_.Get(); }
  // How long the next reads wait for another program's lock.
  void SetWaitMs(int ms) { wait_ms_ = ms; }
  int WaitMs() const { return wait_ms_; }
  Clock& clock() { return clock_; }

 private:
  // One read of the file for a request that needs it.
  Response Read(const Request& request);
  Response Index(store::ReadOnlyDb& db);
  Response BoardsJson(store::ReadOnlyDb& db);
  Response PlayerJson(store::ReadOnlyDb& db, std::string_view nick);

  LiveFile& file_;
  SiteSettings settings_;
  Clock& clock_;
  int wait_ms_ = kWaitMs;
  // A lock outlasted the whole wait: the next reads give up at once until
  // one gets through, so that queued pages do not each wait it out.
  bool long_lock_ = false;
  // The last read was of a file opened as unchanging that is no longer so.
  bool read_outdated_ = false;
};

// The error page's answer for a status (404 "not found", 405, 414, 431,
// 503), with `why` in place of the status's own text where given.
Response ErrorPage(int status, std::string_view why = {});

// What a read of the file that failed answers: 503, saying why, as HTML or
// JSON; Locked when another program's lock was the cause.
Response Unreadable(std::string_view why, bool json, bool locked);

}  // namespace bix::web
