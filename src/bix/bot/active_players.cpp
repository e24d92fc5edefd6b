#include "bix/bot/active_players.h"

namespace bix {

void ActivePlayers::Saw(uint64_t id, int64_t now_ms) {
  Forget(now_ms);
  auto [it, fresh] = last_.try_emplace(id, now_ms);
  if (!fresh && it->second == now_ms) return;  // queued at this moment already
  it->second = now_ms;
  seen_.emplace_back(now_ms, id);
}

int64_t ActivePlayers::Forget(int64_t now_ms) {
  bool forgot = false;
  // Times come in order, so the oldest are in front; an entry whose player
  // came back later is only a stale mark.
  while (!seen_.empty() && now_ms - seen_.front().first >= window_ms_) {
    const auto [at, id] = seen_.front();
    seen_.pop_front();
    auto it = last_.find(id);
    if (it != last_.end() && it->second == at) last_.erase(it), forgot = true;
  }
  if (forgot && last_.bucket_count() > 64 && last_.size() < last_.bucket_count() / 8) {
    // A wave of players has gone: give the buckets back.
    std::unordered_map<uint64_t, int64_t> fresh(last_.begin(), last_.end());
    last_.swap(fresh);
  }
  if (seen_.empty()) seen_.shrink_to_fit();
  return NextForget();
}

}  // namespace bix
