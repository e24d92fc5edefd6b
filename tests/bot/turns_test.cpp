#include "bix/bot/turns.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace bix {
namespace {

using Queue = Turns<std::string>;

// Takes everything, in order, treating the keys in `busy` as busy.
std::vector<std::string> TakeAll(Queue& q, const std::set<std::string>& busy = {}) {
  std::vector<std::string> out;
  while (auto t = q.Next([&](const std::string& k) { return busy.contains(k); })) {
    out.push_back(t->Key + ":" + t->What);
  }
  return out;
}

// Keys are served in turn, each one's items in order; a busy key keeps its
// place and is served when it is free again.
TEST(TurnsTest, KeysTakeTurnsAndBusyKeysKeepTheirPlace) {
  Queue q({.PerKey = 10, .Total = 100});
  for (const char* item : {"1", "2", "3"}) q.Push("a", item, 0);
  q.Push("b", "1", 0);
  q.Push("c", "1", 0);
  q.Push("b", "2", 0);
  EXPECT_EQ(TakeAll(q, {"a"}), (std::vector<std::string>{"b:1", "c:1", "b:2"}));
  q.Push("c", "2", 0);
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"a:1", "c:2", "a:2", "a:3"}));
  EXPECT_TRUE(q.empty());
}

// Beyond a key's few or the total, the newest item of the key with the most
// waiting is handed back unserved (the one just pushed on a tie); items
// outside the bounds are never dropped nor counted.
TEST(TurnsTest, TheBoundsDropTheNewestOfTheLongest) {
  Queue q({.PerKey = 3, .Total = 5});
  std::vector<std::string> dropped;
  auto push = [&](const std::string& key, const std::string& item) {
    if (auto d = q.Push(key, item, 0)) dropped.push_back(d->Key + ":" + d->What);
  };
  for (int i = 0; i < 100; ++i) push("a", std::to_string(i));
  EXPECT_EQ(q.Waiting("a"), 3u);
  q.PushUnbounded("a", "notice", 0);
  q.PushUnbounded("", "join", 0);
  push("b", "0");
  push("b", "1");
  push("c", "0");  // the total: a has the most
  push("c", "1");  // the total again: a, b and c tie, so c's own
  EXPECT_EQ(dropped.size(), 97u + 2);
  EXPECT_EQ(dropped[97], "a:2");
  EXPECT_EQ(dropped[98], "c:1");
  EXPECT_EQ(q.Waiting(), 5u);
  EXPECT_EQ(q.size(), 7u);
  EXPECT_EQ(TakeAll(q),
            (std::vector<std::string>{"a:0", ":join", "b:0", "c:0", "a:1", "b:1", "a:notice"}));
}

// A tie at the total: the key just pushed to loses its own newest.
TEST(TurnsTest, AtieDropsThePushedItem) {
  Queue q({.PerKey = 5, .Total = 2});
  q.Push("a", "0", 0);
  q.Push("b", "0", 0);
  auto d = q.Push("c", "0", 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Key, "c");
  EXPECT_EQ(TakeAll(q), (std::vector<std::string>{"a:0", "b:0"}));
}

// The longest wait is the oldest counted item's; what a key holds stays a
// few items however much it sends, and a key with nothing left is gone.
TEST(TurnsTest, OldestArrivalAndMemoryPerKey) {
  Queue q({.PerKey = 5, .Total = 1000});
  EXPECT_FALSE(q.OldestArrival());
  q.PushUnbounded("", "join", 10);
  EXPECT_FALSE(q.OldestArrival());
  for (int i = 0; i < 100'000; ++i) q.Push("flood", "x", 20 + i);
  q.Push("b", "y", 30);
  EXPECT_EQ(q.OldestArrival(), 20);
  EXPECT_EQ(q.size(), 7u);
  EXPECT_EQ(q.KeysWaiting(), 2u);
  auto first = q.Next([](const std::string&) { return false; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ArrivedMs, 10);
  q.Next([](const std::string&) { return false; });
  EXPECT_EQ(q.OldestArrival(), 21);
}

}  // namespace
}  // namespace bix
