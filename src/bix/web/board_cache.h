// BoardCache: the answers that show the boards ("/" and
// "/api/leaderboards.json") kept for a moment, so that a page loaded at full
// speed reads the file once per `keep_ms` rather than once per request: the
// bot's commits then almost never wait for the web server's read lock. Every
// other path goes to the site each time. Only a 200 answer is kept.
//
// Borrows the site, which must outlive it. Not thread-safe, like Site.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "bix/web/site.h"

namespace bix::web {

inline constexpr int64_t kBoardsKeepMs = 1000;

class BoardCache {
 public:
  // `now_ms`: a monotonic clock in milliseconds.
  BoardCache(Site& site, std::function<int64_t()> now_ms, int64_t keep_ms = kBoardsKeepMs);
  Response Get(std::string_view path);

 private:
  struct Kept {
    int64_t At = 0;
    Response Answer;
  };
  Site& site_;
  std::function<int64_t()> now_ms_;
  int64_t keep_ms_;
  std::array<std::optional<Kept>, 2> kept_;  // "/", "/api/leaderboards.json"
};

}  // namespace bix::web
