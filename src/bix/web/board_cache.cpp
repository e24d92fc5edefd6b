#include "bix/web/board_cache.h"

#include <algorithm>

#include "bix/web/page_parts.h"

namespace bix::web {
namespace {

// The kept slot of a board's path; nothing for every other path.
std::optional<size_t> SlotOf(std::string_view path) {
  if (path == "/") return 0;
  if (path == "/api/leaderboards.json") return 1;
  return std::nullopt;
}

}  // namespace

BoardCache::BoardCache(Site& site, std::function<int64_t()> now_ms, int64_t keep_ms)
    : site_(site), now_ms_(std::move(now_ms)), keep_ms_(keep_ms) {}

Response BoardCache::Serve(const Kept& kept, bool locked) const {
  Response r = kept.Answer;
  if (r.ContentType == kHtml) {
    r.Body = WithReadAt(r.Body, kept.ReadAt, site_.clock().NowUnix(), locked);
  }
  return r;
}

std::optional<Response> BoardCache::AtOnce(const Request& request) {
  if (auto now = Site::WithoutFile(request)) return now;
  const std::optional<size_t> slot = SlotOf(request.Path);
  if (!slot) return std::nullopt;
  const int64_t now = now_ms_();
  std::lock_guard lock(mu_);
  const std::optional<Kept>& kept = kept_[*slot];
  if (!kept) return std::nullopt;
  if (!locked_ && now >= kept->At && now - kept->At < keep_ms_) return Serve(*kept, false);
  // The reader is held up (by a lock, most likely): no waiting in line
  // behind it.
  if (busy_since_ms_ != 0 && now - busy_since_ms_ >= kBusyMs) return Serve(*kept, true);
  if (locked_) {
    if (now < next_try_ms_) return Serve(*kept, true);
    next_try_ms_ = now + keep_ms_;  // this one goes to the file
  }
  return std::nullopt;
}

std::optional<Response> BoardCache::Waiting(const Request& request) {
  const std::optional<size_t> slot = SlotOf(request.Path);
  if (!slot) return std::nullopt;
  const int64_t now = now_ms_();
  std::lock_guard lock(mu_);
  const std::optional<Kept>& kept = kept_[*slot];
  if (!kept || busy_since_ms_ == 0 || now - busy_since_ms_ < kBusyMs) return std::nullopt;
  return Serve(*kept, true);
}

Response BoardCache::Slow(const Request& request) {
  {
    std::lock_guard lock(mu_);
    busy_since_ms_ = std::max<int64_t>(now_ms_(), 1);
  }
  Response r = Read(request);
  std::lock_guard lock(mu_);
  busy_since_ms_ = 0;
  return r;
}

Response BoardCache::Read(const Request& request) {
  const std::optional<size_t> slot = SlotOf(request.Path);
  if (!slot) return site_.Get(request);
  bool have_copy = false;
  {
    std::lock_guard lock(mu_);
    const std::optional<Kept>& kept = kept_[*slot];
    const int64_t now = now_ms_();
    // Several requests queued behind one read: the first one's copy serves.
    if (kept && !locked_ && now >= kept->At && now - kept->At < keep_ms_) {
      return Serve(*kept, false);
    }
    have_copy = kept.has_value();
  }
  // With a copy to fall back on, a board waits only a moment for a lock.
  const int full_wait = site_.WaitMs();
  if (have_copy) site_.SetWaitMs(std::min(full_wait, kBoardWaitMs));
  Response answer = site_.Get(request);
  site_.SetWaitMs(full_wait);
  std::lock_guard lock(mu_);
  std::optional<Kept>& kept = kept_[*slot];
  if (answer.Status == 200) {
    kept = Kept{now_ms_(), site_.clock().NowUnix(), answer};
    locked_ = false;
    return answer;
  }
  if (answer.Locked) {
    if (!locked_) next_try_ms_ = now_ms_() + keep_ms_;
    locked_ = true;
    if (kept) return Serve(*kept, true);
    return answer;
  }
  // Missing or unreadable: no copy of a file that is not there.
  kept_ = {};
  locked_ = false;
  return answer;
}

}  // namespace bix::web
