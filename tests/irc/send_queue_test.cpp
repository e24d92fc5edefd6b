// SendQueue: the order in which waiting lines leave, and which line the bound
// drops.
#include "bix/irc/send_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace bix::irc {
namespace {

using Owner = SendQueue::Owner;

QueuedLine Line(const std::string& text) { return QueuedLine{IrcMessage{{}, {}, "X", {text}}}; }

// Pushes "<owner>.<i>" lines as (owner, count) pairs say, owner after owner.
void Fill(SendQueue& q, const std::vector<std::pair<Owner, int>>& lines) {
  for (const auto& [owner, n] : lines) {
    for (int i = 0; i < n; ++i)
      q.Push(owner, Line(std::to_string(owner) + "." + std::to_string(i)));
  }
}

std::vector<std::string> Drain(SendQueue& q) {
  std::vector<std::string> out;
  while (!q.empty()) out.push_back(q.Pop().Message.Params[0]);
  return out;
}

TEST(SendQueueTest, OwnersAreServedInTurnEachInOrder) {
  SendQueue q(200);
  Fill(q, {{7, 10}, {8, 1}, {9, 1}});
  EXPECT_EQ(q.size(), 12u);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"7.0", "8.0", "9.0", "7.1", "7.2", "7.3", "7.4",
                                                "7.5", "7.6", "7.7", "7.8", "7.9"}));

  // An owner that comes while others wait takes the next free turn, and one
  // whose lines ran out and come again queues up behind the others.
  Fill(q, {{7, 3}, {8, 2}});
  EXPECT_EQ(q.Pop().Message.Params[0], "7.0");
  Fill(q, {{9, 1}});
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"8.0", "7.1", "9.0", "8.1", "7.2"}));
  q.Push(8, Line("8.x"));
  q.Push(7, Line("7.x"));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"8.x", "7.x"}));
  EXPECT_EQ(q.dropped(), 0u);
}

// Past the bound the owner with the most lines waiting loses their newest
// line, whoever pushed; the connection's own lines are never dropped and not
// counted.
TEST(SendQueueTest, TheBoundDropsTheNewestLineOfTheLongestQueue) {
  SendQueue q(4);
  Fill(q, {{7, 3}, {8, 1}});
  EXPECT_EQ(q.Push(9, Line("9.0")), std::optional<Owner>(7));  // 7.2 goes
  EXPECT_EQ(q.Push(7, Line("7.x")), std::optional<Owner>(7));  // its own newest
  // A tie for the most: the one pushing loses its new line.
  EXPECT_EQ(q.Push(8, Line("8.1")), std::optional<Owner>(8));
  EXPECT_EQ(q.Push(9, Line("9.1")), std::optional<Owner>(9));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(q.Push(SendQueue::kConnection, Line("join")), std::nullopt);
  EXPECT_EQ(q.Bounded(), 4u);
  EXPECT_EQ(q.Waiting(SendQueue::kConnection), 50u);
  EXPECT_EQ(q.dropped(), 4u);

  std::vector<std::string> out = Drain(q);
  out.erase(std::remove(out.begin(), out.end(), "join"), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"7.0", "8.0", "9.0", "7.1"}));

  // A player with one line, when every waiting player has one, loses it.
  SendQueue ones(2);
  Fill(ones, {{1, 1}, {2, 1}});
  EXPECT_EQ(ones.Push(3, Line("3.0")), std::optional<Owner>(3));
  EXPECT_EQ(ones.Waiting(3), 0u);
  EXPECT_EQ(Drain(ones), (std::vector<std::string>{"1.0", "2.0"}));
}

}  // namespace
}  // namespace bix::irc
