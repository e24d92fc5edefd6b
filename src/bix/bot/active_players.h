// ActivePlayers: the distinct players who sent a command within the last
// window (the metrics' gauge). A player is kept from their last command
// until the window has passed over it, so memory follows the players of the
// last window, not all who ever played. Time is the caller's, in
// milliseconds of one monotonic clock; single-threaded, like the bot.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace bix {

class ActivePlayers {
 public:
  explicit ActivePlayers(int64_t window_ms) : window_ms_(window_ms) {}

  // The record `id` sent a command at `now_ms`.
  void Saw(uint64_t id, int64_t now_ms);
  // Forgets the players whose last command is a window old at `now_ms`; the
  // moment the next one may be, INT64_MAX when none is kept.
  int64_t Forget(int64_t now_ms);
  // When Forget may next forget a player; INT64_MAX when none is kept.
  int64_t NextForget() const {
    return seen_.empty() ? INT64_MAX : seen_.front().first + window_ms_;
  }
  // The players kept (call Forget first for the count at a moment).
  size_t Count() const { return last_.size(); }

 private:
  int64_t window_ms_;
  std::unordered_map<uint64_t, int64_t> last_;     // id -> the time of their last command
  std::deque<std::pair<int64_t, uint64_t>> seen_;  // (time, id), oldest first
};

}  // namespace bix
