// FloodBudget: how many commands each player may send, refilling like the
// output's own bucket: Burst commands at once and one more every IntervalMs.
// A command sent with the budget spent ignores its sender for IgnoreSeconds;
// while ignored, their commands are not run at all.
//
// A player is counted by their record id, so a nick change from the same
// host keeps the count; a sender the store does not know yet is counted by
// nick and host until the record made for them takes the count over (Adopt).
// Each entry is a few numbers; an entry whose budget is whole again and whose
// ignoring is over holds nothing and is forgotten at the next command after
// that moment, so memory follows the players active within the last refill
// or ignore time, not all who ever played.
//
// Time is the caller's: every call takes the moment in milliseconds of one
// monotonic clock. Single-threaded, like the bot.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace bix {

struct FloodSettings {
  int Burst = 12;  // 0: no budget, nobody is ever ignored
  int IntervalMs = 2500;
  int IgnoreSeconds = 300;
};

// Who sent a command: a stored player's record id, or (Record 0) the nick and
// host of a sender without a record.
struct FloodKey {
  uint64_t Record = 0;
  std::string NickHost;
};

class FloodBudget {
 public:
  enum class Verdict {
    Run,      // within the budget: the command runs
    Ignore,   // the budget is spent: ignored from now on, told once
    Ignored,  // already ignored: dropped without a word
  };

  explicit FloodBudget(FloodSettings settings) : settings_(settings) {}

  bool On() const { return settings_.Burst > 0; }
  const FloodSettings& settings() const { return settings_; }

  // Counts one command of `who` at `now_ms`.
  Verdict Take(const FloodKey& who, int64_t now_ms);
  // The count kept by nick and host becomes the record's (merged into the
  // record's own when it has one: the later of each moment).
  void Adopt(const std::string& nick_host, uint64_t record);
  // Forgets the entries quiet at `now_ms` (Take does so too); the moment
  // the next one may be, INT64_MAX when none is kept.
  int64_t Forget(int64_t now_ms);
  // When Forget may next forget an entry; INT64_MAX when none is kept.
  int64_t NextForget() const { return expiries_.empty() ? INT64_MAX : expiries_.top().at; }
  // Senders with an entry (for tests and memory checks).
  size_t Tracked() const { return records_.size() + newcomers_.size(); }

 private:
  struct Entry {
    // When the budget is whole again: each command moves it IntervalMs on
    // from now or from where it stood, whichever is later.
    int64_t full_at = 0;
    int64_t ignored_until = 0;
    int64_t Quiet() const { return full_at > ignored_until ? full_at : ignored_until; }
  };
  // When an entry may be quiet, and whose it is. An entry's moment only moves
  // later, so an expiry that comes before it is queued again.
  struct Expiry {
    int64_t at;
    FloodKey who;
    bool operator>(const Expiry& o) const { return at > o.at; }
  };
  Verdict Spend(Entry& e, int64_t now_ms) const;
  // The entry of `key` in `table` whose expiry `who` came at `now_ms`:
  // forgotten when quiet by then (true), else its expiry queued again for
  // its quiet moment; nothing when it is gone already.
  template <class Table, class Key>
  bool Expire(Table& table, const Key& key, int64_t now_ms, FloodKey&& who) {
    auto it = table.find(key);
    if (it == table.end()) return false;
    if (it->second.Quiet() <= now_ms) {
      table.erase(it);
      return true;
    }
    expiries_.push(Expiry{it->second.Quiet(), std::move(who)});
    return false;
  }
  // The entry of `key` in `table`, made when missing (`fresh` then true).
  template <class Table, class Key>
  static Entry& Find(Table& table, const Key& key, bool& fresh) {
    auto [it, made] = table.try_emplace(key);
    fresh = made;
    return it->second;
  }

  FloodSettings settings_;
  std::unordered_map<uint64_t, Entry> records_;
  std::unordered_map<std::string, Entry> newcomers_;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries_;
};

}  // namespace bix
