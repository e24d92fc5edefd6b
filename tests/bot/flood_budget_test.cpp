// FloodBudget: who is ignored when, for how long, and what it keeps.
#include "bix/bot/flood_budget.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace bix {
namespace {

using V = FloodBudget::Verdict;

// The moment (ms) of the first command that is not run when one player sends
// one every `every_ms` for `for_ms`; -1 when every one runs.
int64_t FirstRefused(FloodBudget& b, int64_t every_ms, int64_t for_ms) {
  for (int64_t t = 0; t <= for_ms; t += every_ms) {
    if (b.Take(FloodKey{7, {}}, t) != V::Run) return t;
  }
  return -1;
}

TEST(FloodBudgetTest, SteadyPlayersRunFloodersAreIgnored) {
  const FloodSettings defaults;
  const struct {
    int64_t every_ms;
    int64_t refused_at;  // -1: never within an hour
  } cases[] = {
      {3000, -1},      // a keen player, for an hour
      {2500, -1},      // exactly the refill
      {1000, 19'000},  // the 20th: 12 at once and one more every 2.5 s
      {300, 3'900},    // the 14th
      {0, 0},          // all at once: the 13th, at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.every_ms);
    FloodBudget b(defaults);
    if (c.every_ms == 0) {
      for (int i = 0; i < 12; ++i) ASSERT_EQ(b.Take(FloodKey{7, {}}, 0), V::Run);
      EXPECT_EQ(b.Take(FloodKey{7, {}}, 0), V::Ignore);
      continue;
    }
    EXPECT_EQ(FirstRefused(b, c.every_ms, 3'600'000), c.refused_at);
  }
}

// The budget's verdicts over one ignoring: told once, silent after, whole
// again when the ignore time is over; other players are not touched; burst 0
// ignores nobody.
TEST(FloodBudgetTest, IgnoringIsToldOnceAndEnds) {
  FloodBudget b(FloodSettings{.Burst = 2, .IntervalMs = 1000, .IgnoreSeconds = 60});
  const FloodKey flooder{7, {}}, other{8, {}};
  EXPECT_EQ(b.Take(flooder, 0), V::Run);
  EXPECT_EQ(b.Take(flooder, 0), V::Run);
  EXPECT_EQ(b.Take(flooder, 0), V::Ignore);
  EXPECT_EQ(b.Take(flooder, 1), V::Ignored);
  EXPECT_EQ(b.Take(other, 1), V::Run);
  EXPECT_EQ(b.Take(flooder, 59'999), V::Ignored);  // ignored commands do not count
  EXPECT_EQ(b.Take(flooder, 60'000), V::Run);
  EXPECT_EQ(b.Take(flooder, 60'000), V::Run);
  EXPECT_EQ(b.Take(flooder, 60'000), V::Ignore);  // flooding again: told again

  FloodBudget off(FloodSettings{.Burst = 0});
  EXPECT_FALSE(off.On());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(off.Take(flooder, 0), V::Run);
  EXPECT_EQ(off.Tracked(), 0u);
}

// A sender without a record is counted by nick and host; the record made for
// them takes the count over, so their first command does not buy a new
// budget.
TEST(FloodBudgetTest, ANewcomersCountGoesToTheirRecord) {
  FloodBudget b(FloodSettings{.Burst = 3, .IntervalMs = 1000, .IgnoreSeconds = 60});
  EXPECT_EQ(b.Take(FloodKey{0, "bob bob.example.net"}, 0), V::Run);
  b.Adopt("bob bob.example.net", 42);
  EXPECT_EQ(b.Take(FloodKey{42, {}}, 0), V::Run);
  EXPECT_EQ(b.Take(FloodKey{42, {}}, 0), V::Run);
  EXPECT_EQ(b.Take(FloodKey{42, {}}, 0), V::Ignore);
  EXPECT_EQ(b.Take(FloodKey{0, "bob bob.example.net"}, 0), V::Run);  // no longer theirs
  EXPECT_EQ(b.Take(FloodKey{0, "eve eve.example.net"}, 0), V::Run);

  // Adopted by a record with a count of its own: neither count is lost, the
  // record keeps the later of the two.
  EXPECT_EQ(b.Take(FloodKey{7, {}}, 0), V::Run);
  EXPECT_EQ(b.Take(FloodKey{7, {}}, 0), V::Run);
  EXPECT_EQ(b.Take(FloodKey{0, "ann ann.example.net"}, 0), V::Run);
  b.Adopt("ann ann.example.net", 7);
  EXPECT_EQ(b.Take(FloodKey{7, {}}, 0), V::Run);
  EXPECT_EQ(b.Take(FloodKey{7, {}}, 0), V::Ignore);
}

// A million players passing by, each once, 100 a second: an entry is kept
// only until the player's budget is whole again (one refill, 2.5 s), and once
// everyone is quiet nothing is kept.
TEST(FloodBudgetTest, QuietPlayersAreForgotten) {
  FloodBudget b(FloodSettings{.Burst = 12, .IntervalMs = 2500, .IgnoreSeconds = 300});
  size_t most = 0;
  int64_t now = 0;
  for (uint64_t i = 1; i <= 1'000'000; ++i) {
    now = static_cast<int64_t>(i) * 10;
    if (i % 2 == 0) {
      b.Take(FloodKey{i, {}}, now);
    } else {
      b.Take(FloodKey{0, "p" + std::to_string(i) + " h"}, now);
    }
    most = std::max(most, b.Tracked());
  }
  EXPECT_LE(most, 2500u / 10 + 1);
  EXPECT_EQ(b.Forget(now), now + 10);  // the next oldest entry's budget is whole then
  EXPECT_GT(b.Tracked(), 0u);
  EXPECT_EQ(b.Forget(now + 2500), INT64_MAX);
  EXPECT_EQ(b.Tracked(), 0u);
}

// An ignored player is kept for the whole ignore time, whatever they send
// meanwhile, and forgotten after it.
TEST(FloodBudgetTest, AnIgnoredPlayerIsKeptUntilTheIgnoringEnds) {
  FloodBudget b(FloodSettings{.Burst = 1, .IntervalMs = 1000, .IgnoreSeconds = 60});
  const FloodKey flooder{7, {}};
  EXPECT_EQ(b.Take(flooder, 0), V::Run);
  EXPECT_EQ(b.Take(flooder, 0), V::Ignore);
  EXPECT_EQ(b.Forget(59'999), 60'000);
  EXPECT_EQ(b.Tracked(), 1u);
  EXPECT_EQ(b.Take(flooder, 59'999), V::Ignored);
  EXPECT_EQ(b.Forget(60'000), INT64_MAX);
  EXPECT_EQ(b.Tracked(), 0u);
}

}  // namespace
}  // namespace bix
