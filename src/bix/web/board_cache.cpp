/*
 * Gives each board path a slot, answers from it while its copy is fresh, and otherwise asks the
 * site again.
 */
#include "bix/web/board_cache.h"

namespace bix::web {

BoardCache::BoardCache(Site& site, std::function<int64_t()> now_ms, int64_t keep_ms)
    : site_(site), now_ms_(std::move(now_ms)), keep_ms_(keep_ms) {}

Response BoardCache::Get(std::string_view path) {
  size_t slot = 0;
  if (path == "/") {
    slot = 0;
  } else if (path == "/api/leaderboards.json") {
    slot = 1;
  } else {
    return site_.Get(path);
  }
  const int64_t now = now_ms_();
  std::optional<Kept>& kept = kept_[slot];
  // A clock that went back counts as stale; with 1000 ms kept, a copy from 5000 serves through
  // 5999.
  if (kept && now >= kept->At && now - kept->At < keep_ms_) return kept->Answer;
  Response answer = site_.Get(path);
  if (answer.Status == 200) {
    kept = Kept{now, answer};
  } else {
    kept.reset();
  }
  return answer;
}

}  // namespace bix::web
