// BoardCache: the site as the server's two threads call it. The answers
// that show the boards ("/" and "/api/leaderboards.json") are kept: a copy
// under `keep_ms` old is served again at once, so a page loaded at full
// speed reads the file once per `keep_ms` and the bot's commits almost never
// wait for the web server's read lock.
//
// When another program holds the file's lock, or the reader is held up on
// another request for kBusyMs, a board is served from its last good copy,
// saying its age ("as of 14:02:11, 9 s ago"): at once on the server's
// thread, while one request per `keep_ms` goes on to the reader to see
// whether the lock is gone. Everything that needs no file (the style
// sheet, a path that names nothing) is answered at once too. A copy goes
// when the file is found missing or unreadable.
//
// Borrows the site, which must outlive it. AtOnce may run on one thread
// while Slow runs on another.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "bix/web/site.h"

namespace bix::web {

inline constexpr int64_t kBoardsKeepMs = 1000;
// A reader held up this long on one request: boards are served from their
// copy meanwhile.
inline constexpr int64_t kBusyMs = 100;

class BoardCache {
 public:
  // `now_ms`: a monotonic clock in milliseconds.
  BoardCache(Site& site, std::function<int64_t()> now_ms, int64_t keep_ms = kBoardsKeepMs);
  // On the server's thread: the answer now, or nothing to pass the request
  // to Slow.
  std::optional<Response> AtOnce(const Request& request);
  // For a board request queued behind the reader: its copy once the reader
  // has been held up by another request for kBusyMs; nothing (it stays in
  // the queue) otherwise. Any thread.
  std::optional<Response> Waiting(const Request& request);
  // On the reader's thread.
  Response Slow(const Request& request);
  Response Get(std::string_view path) { return Slow(Request{std::string(path), {}}); }
  // On the reader's thread while no request comes: the file is looked at,
  // so a replaced or deleted one is let go (and logged) within a second
  // even when nobody asks.
  void Idle() { site_.LookAtFile(); }

 private:
  struct Kept {
    int64_t At = 0;      // monotonic ms
    int64_t ReadAt = 0;  // Unix seconds
    Response Answer;
  };
  // The kept copy of `slot` as an answer now; `locked`: the lock's wording.
  Response Serve(const Kept& kept, bool locked) const;
  Response Read(const Request& request);
  Site& site_;
  std::function<int64_t()> now_ms_;
  int64_t keep_ms_;
  std::mutex mu_;
  std::array<std::optional<Kept>, 2> kept_;  // "/", "/api/leaderboards.json"
  bool locked_ = false;                      // the last board read found the file locked
  int64_t next_try_ms_ = 0;                  // while locked: when a request goes to the file again
  int64_t busy_since_ms_ = 0;                // the reader's request in hand began; 0: none
};

}  // namespace bix::web
