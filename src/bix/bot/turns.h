// Turns: the commands that wait for their turn to run, one short queue per
// player, the players served in turn.
//
// A key names whose commands wait (the bot keys a command by its sender);
// the queue gives it no meaning beyond telling keys apart. Next takes the
// front item of the first key in turn that is not busy (the bot: whose
// previous reply has not left yet) and puts that key at the back of the
// turn; a busy key keeps its place. Within a key, items keep their order.
// A key with nothing waiting has no turn and takes no memory.
//
// The bounds: at most PerKey items of one key wait, and at most Total in
// all. A Push beyond either drops the newest item of the key with the most
// waiting (the item just pushed when its key ties for the most), and hands
// it back: a dropped item was never taken, so the command it holds never
// runs. Items pushed outside the bounds (PushUnbounded: the bot's joins, a
// notice to a player) are never dropped and not counted.
//
// Time is the caller's: each Push takes the moment in milliseconds, and the
// longest wait is measured from it. Single-threaded, like the bot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace bix {

struct TurnLimits {
  size_t PerKey = 5;
  size_t Total = 1000;
};

template <class Item>
class Turns {
 public:
  struct Taken {
    std::string Key;
    Item What;
    int64_t ArrivedMs = 0;
  };
  struct Dropped {
    std::string Key;
    Item What;
  };

  explicit Turns(TurnLimits limits) : limits_(limits) {}

  // Adds `item` at the end of `key`'s items; what the bounds dropped, if
  // anything (`item` itself, or the newest of another key).
  std::optional<Dropped> Push(const std::string& key, Item item, int64_t now_ms) {
    Queue& q = Add(key, std::move(item), now_ms, true);
    std::string* loser = nullptr;
    if (q.bounded > limits_.PerKey) {
      loser = &q.self;
    } else if (bounded_ > limits_.Total) {
      // The longest queue loses its newest; the one just pushed to wins a
      // tie, then the key whose turn comes first.
      loser = &q.self;
      size_t most = q.bounded;
      for (const std::string& k : turn_) {
        const size_t n = queues_.find(k)->second.bounded;
        if (n > most) {
          loser = &queues_.find(k)->second.self;
          most = n;
        }
      }
    }
    if (loser == nullptr) return std::nullopt;
    return DropNewest(*loser);
  }

  // Adds `item` outside the bounds: never dropped, not counted.
  void PushUnbounded(const std::string& key, Item item, int64_t now_ms) {
    Add(key, std::move(item), now_ms, false);
  }

  // The front item of the first key in turn for which `busy(key)` is false;
  // nothing when every waiting key is busy or nothing waits.
  template <class Busy>
  std::optional<Taken> Next(Busy&& busy) {
    for (auto at = turn_.begin(); at != turn_.end(); ++at) {
      if (busy(*at)) continue;
      auto it = queues_.find(*at);
      Queue& q = it->second;
      Held front = std::move(q.items.front());
      q.items.pop_front();
      if (front.bounded) {
        --q.bounded;
        --bounded_;
      }
      Taken taken{*at, std::move(front.item), front.arrived};
      if (q.items.empty()) {
        turn_.erase(at);
        queues_.erase(it);
      } else {
        turn_.splice(turn_.end(), turn_, at);
      }
      return taken;
    }
    return std::nullopt;
  }

  bool empty() const { return queues_.empty(); }
  // Items the bounds count, of every key.
  size_t Waiting() const { return bounded_; }
  // Items the bounds count, of one key.
  size_t Waiting(const std::string& key) const {
    auto it = queues_.find(key);
    return it == queues_.end() ? 0 : it->second.bounded;
  }
  // Keys with an item that the bounds count.
  size_t KeysWaiting() const {
    size_t n = 0;
    for (const auto& [key, q] : queues_) n += q.bounded > 0 ? 1 : 0;
    return n;
  }
  // When the oldest counted item arrived; nothing when none waits.
  std::optional<int64_t> OldestArrival() const {
    std::optional<int64_t> oldest;
    for (const auto& [key, q] : queues_) {
      for (const Held& w : q.items) {
        if (!w.bounded) continue;
        if (!oldest || w.arrived < *oldest) oldest = w.arrived;
        break;  // a key's items are in arrival order
      }
    }
    return oldest;
  }
  // Everything waiting, counted or not.
  size_t size() const {
    size_t n = 0;
    for (const auto& [key, q] : queues_) n += q.items.size();
    return n;
  }
  void clear() {
    queues_.clear();
    turn_.clear();
    bounded_ = 0;
  }

 private:
  struct Held {
    Item item;
    int64_t arrived;
    bool bounded;
  };
  struct Queue {
    std::string self;  // the key, for handing back what is dropped
    std::deque<Held> items;
    size_t bounded = 0;
  };

  Queue& Add(const std::string& key, Item item, int64_t now_ms, bool bounded) {
    auto [it, made] = queues_.try_emplace(key);
    Queue& q = it->second;
    if (made) {
      q.self = key;
      turn_.push_back(key);
    }
    q.items.push_back(Held{std::move(item), now_ms, bounded});
    if (bounded) {
      ++q.bounded;
      ++bounded_;
    }
    return q;
  }

  Dropped DropNewest(const std::string& key) {
    auto it = queues_.find(key);
    Queue& q = it->second;
    auto newest = q.items.end();
    while (newest != q.items.begin()) {
      --newest;
      if (newest->bounded) break;
    }
    Dropped dropped{key, std::move(newest->item)};
    q.items.erase(newest);
    --q.bounded;
    --bounded_;
    if (q.items.empty()) {
      for (auto at = turn_.begin(); at != turn_.end(); ++at) {
        if (*at == key) {
          turn_.erase(at);
          break;
        }
      }
      queues_.erase(it);
    }
    return dropped;
  }

  TurnLimits limits_;
  std::unordered_map<std::string, Queue> queues_;  // keys with items waiting
  std::list<std::string> turn_;                    // each key once, next turn first
  size_t bounded_ = 0;
};

}  // namespace bix
