#include "bix/bot/flood_budget.h"

#include <algorithm>

namespace bix {

FloodBudget::Verdict FloodBudget::Take(const FloodKey& who, int64_t now_ms) {
  if (!On()) return Verdict::Run;
  Forget(now_ms);
  Entry& e = who.Record != 0 ? records_[who.Record] : newcomers_[who.NickHost];
  const int64_t quiet = e.Quiet();
  const Verdict v = Spend(e, now_ms);
  if (e.Quiet() != quiet) expiries_.push(Expiry{e.Quiet(), who});
  return v;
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
  Entry& adopted = records_[record];
  adopted = it->second;
  newcomers_.erase(it);
  expiries_.push(Expiry{adopted.Quiet(), FloodKey{record, {}}});
}

namespace {

// After a wave of players has gone quiet, the tables give their buckets back
// (an unordered map keeps them otherwise).
template <class Map>
void Shrink(Map& m) {
  if (m.bucket_count() > 64 && m.size() < m.bucket_count() / 8) {
    Map fresh(m.begin(), m.end());
    m.swap(fresh);
  }
}

}  // namespace

// Each entry has one or more expiries queued, the latest at its quiet moment;
// each command looks at the expiries that are due, so an entry is forgotten at
// the first command after it went quiet, and the work is a heap step per
// command that moved an entry.
int64_t FloodBudget::Forget(int64_t now_ms) {
  bool forgot = false;
  while (!expiries_.empty() && expiries_.top().at <= now_ms) {
    const FloodKey who = expiries_.top().who;
    expiries_.pop();
    if (who.Record != 0) {
      auto it = records_.find(who.Record);
      if (it != records_.end() && it->second.Quiet() <= now_ms) records_.erase(it), forgot = true;
    } else {
      auto it = newcomers_.find(who.NickHost);
      if (it != newcomers_.end() && it->second.Quiet() <= now_ms) newcomers_.erase(it), forgot = true;
    }
  }
  if (forgot) {
    Shrink(records_);
    Shrink(newcomers_);
    if (expiries_.empty()) expiries_ = {};
  }
  return NextForget();
}

}  // namespace bix
