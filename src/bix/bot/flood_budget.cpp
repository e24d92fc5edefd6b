#include "bix/bot/flood_budget.h"

#include <algorithm>

namespace bix {

FloodBudget::Verdict FloodBudget::Take(const FloodKey& who, int64_t now_ms) {
  if (!On()) return Verdict::Run;
  Forget(now_ms);
  bool fresh = false;
  Entry& e =
      who.Record != 0 ? Find(records_, who.Record, fresh) : Find(newcomers_, who.NickHost, fresh);
  const Verdict v = Spend(e, now_ms);
  // One expiry per entry: a later command only moves the entry's quiet
  // moment on, and its expiry is put back for that moment when it comes.
  if (fresh) expiries_.push(Expiry{e.Quiet(), who});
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
  bool fresh = false;
  Entry& adopted = Find(records_, record, fresh);
  // A record counted already keeps the later of each moment: neither count
  // is given back.
  adopted.full_at = std::max(adopted.full_at, it->second.full_at);
  adopted.ignored_until = std::max(adopted.ignored_until, it->second.ignored_until);
  newcomers_.erase(it);
  if (fresh) expiries_.push(Expiry{adopted.Quiet(), FloodKey{record, {}}});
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

// Each entry has one expiry queued, at or before its quiet moment; each call
// looks at the expiries that are due, forgets the entries quiet by then and
// queues the others' again for their quiet moment. So an entry is forgotten
// at the first call after it went quiet, the heap holds one expiry an entry,
// and the work is a heap step per entry and refill or ignore time.
int64_t FloodBudget::Forget(int64_t now_ms) {
  bool forgot = false;
  while (!expiries_.empty() && expiries_.top().at <= now_ms) {
    FloodKey who = expiries_.top().who;
    expiries_.pop();
    forgot |= who.Record != 0 ? Expire(records_, who.Record, now_ms, std::move(who))
                              : Expire(newcomers_, who.NickHost, now_ms, std::move(who));
  }
  if (forgot) {
    Shrink(records_);
    Shrink(newcomers_);
    if (expiries_.empty()) expiries_ = {};
  }
  return NextForget();
}

}  // namespace bix
