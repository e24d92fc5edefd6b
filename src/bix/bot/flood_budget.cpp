#include "bix/bot/flood_budget.h"

#include <algorithm>

namespace bix {

FloodBudget::Verdict FloodBudget::Take(const FloodKey& who, int64_t now_ms) {
  if (!On()) return Verdict::Run;
  Forget(now_ms);
  Entry& e = who.Record != 0 ? records_[who.Record] : newcomers_[who.NickHost];
  return Spend(e, now_ms);
}

FloodBudget::Verdict FloodBudget::Spend(Entry& e, int64_t now_ms) const {
  if (now_ms < e.ignored_until) return Verdict::Ignored;
  const int64_t interval = settings_.IntervalMs;
  const int64_t next = std::max(e.full_at, now_ms) + interval;
  if (next - now_ms > int64_t{settings_.Burst} * interval) {
    e.ignored_until = now_ms + int64_t{settings_.IgnoreSeconds} * 1000;
    return Verdict::Ignore;
  }
  e.full_at = next;
  return Verdict::Run;
}

void FloodBudget::Adopt(const std::string& nick_host, uint64_t record) {
  auto it = newcomers_.find(nick_host);
  if (it == newcomers_.end() || record == 0) return;
  records_[record] = it->second;
  newcomers_.erase(it);
}

// Every entry lives at most one refill or ignore time after its last command,
// and each sweep waits that long, so a sweep looks at no more entries than
// commands came in the two spans before it.
void FloodBudget::Forget(int64_t now_ms) {
  if (now_ms < next_sweep_) return;
  auto quiet = [now_ms](const auto& kv) {
    return kv.second.full_at <= now_ms && kv.second.ignored_until <= now_ms;
  };
  std::erase_if(records_, quiet);
  std::erase_if(newcomers_, quiet);
  const int64_t refill = int64_t{settings_.Burst} * settings_.IntervalMs;
  next_sweep_ = now_ms + std::max<int64_t>({refill, int64_t{settings_.IgnoreSeconds} * 1000, 1});
}

}  // namespace bix
