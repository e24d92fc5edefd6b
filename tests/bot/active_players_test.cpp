// ActivePlayers: who counts as active when, and that a wave of players
// leaves nothing behind once its window has passed.
#include "bix/bot/active_players.h"

#include <gtest/gtest.h>

#include <climits>

namespace bix {
namespace {

TEST(ActivePlayersTest, APlayerCountsForOneWindowFromTheirLastCommand) {
  ActivePlayers a(1000);
  a.Saw(1, 0);
  a.Saw(2, 500);
  a.Saw(1, 900);                   // comes back: counted from now
  a.Saw(1, 900);                   // twice at one moment: once
  EXPECT_EQ(a.Forget(999), 1000);  // 1's first mark, now stale
  EXPECT_EQ(a.Forget(1000), 1500);
  EXPECT_EQ(a.Count(), 2u);
  EXPECT_EQ(a.Forget(1500), 1900);  // 2 is a window old
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.Forget(1899), 1900);
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.Forget(1900), INT64_MAX);
  EXPECT_EQ(a.Count(), 0u);
}

TEST(ActivePlayersTest, AWaveOfPlayersIsForgottenWhole) {
  ActivePlayers a(300'000);
  for (uint64_t id = 1; id <= 200'000; ++id) a.Saw(id, static_cast<int64_t>(id));
  EXPECT_EQ(a.Count(), 200'000u);
  EXPECT_EQ(a.Forget(200'000 + 300'000), INT64_MAX);
  EXPECT_EQ(a.Count(), 0u);
  a.Saw(7, 600'000);
  EXPECT_EQ(a.Count(), 1u);
}

}  // namespace
}  // namespace bix
