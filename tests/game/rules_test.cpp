// The shared rules: levels, consciousness, reading numbers, finding targets,
// scripted random draws and the saturating arithmetic (the kernel's draws:
// tests/core).
#include <cstdint>
#include <limits>
#include <string>

#include "game_fixture.h"

namespace bix::testing {
namespace {

using game::BixGame;
using game::CanAct;
using game::Conscious;
using game::Level;
using store::Player;

// Checks the shared rules mostly through tables whose rows sit on either side of a boundary.
// Levels, consciousness, number reading and the saturating arithmetic are called directly, with no
// database. Target lookup, random draws and the action log run on the fixture, which GoogleTest
// builds anew for each test, so no stored row, scripted draw or clock change carries over. CanAct
// is checked both with bare times and with times read back from the action log.
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();

// The rows fit three bands: below 100 xp / 10, from 100 to 899 10 + xp / 100, and from 900 a flat
// 99. So 199 gives 10 + 1 = 11 and 899 gives 10 + 8 = 18. Division truncates toward zero, which is
// why -9 is level 0 and -11 is level -1.
TEST(LevelTest, Table) {
  const struct {
    int64_t xp, level;
  } cases[] = {
      {kMinI, kMinI / 10},
      {-20, -2},
      {-11, -1},
      {-10, -1},
      {-9, 0},
      {0, 0},
      {9, 0},
      {10, 1},
      {99, 9},
      {100, 11},
      {199, 11},
      {200, 12},
      {899, 18},
      {900, 99},
      {kMaxI, 99},
  };
  for (const auto& c : cases) EXPECT_EQ(Level(c.xp), c.level) << c.xp;
}

TEST(ConsciousTest, HealthAboveZero) {
  const struct {
    int64_t health;
    bool conscious;
  } cases[] = {{1, true}, {kMaxI, true}, {0, false}, {-5, false}, {kMinI, false}};
  for (const auto& c : cases) {
    Player p;
    p.Health = c.health;
    EXPECT_EQ(Conscious(p), c.conscious) << c.health;
  }
}

// Digits are read left to right, and whichever problem comes first decides the value:
// 99999999999999999999x has already overflowed when the x is reached and keeps the maximum, while
// 1844674407370955161x still fits in 64 bits at the x and gives 0. Leading zeros do not count
// toward overflow.
TEST(IntTest, ValuesAndErrors) {
  const struct {
    std::string word;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, kMaxU},
      {"000000000000000000000018446744073709551615", true, kMaxU},
      // Overflow before anything else: the largest value, the rest unread.
      {"18446744073709551616", false, kMaxU},
      {"99999999999999999999x", false, kMaxU},
      // A non-digit before any overflow: 0.
      {"", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {"1_000", false, 0},
      {"12a", false, 0},
      {"0x10", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"\xEF\xBC\x95", false, 0},  // a full-width digit five
      {"1844674407370955161x", false, 0},
  };
  for (const auto& c : cases) {
    game::IntResult r = BixGame::Int(c.word);
    EXPECT_EQ(r.Ok, c.ok) << c.word;
    EXPECT_EQ(r.Value, c.value) << c.word;
    if (!c.ok) {
      // The error quotes the word unchanged, for overflow and non-digits alike.
      EXPECT_EQ(r.Err.Error(), "bix kinda number is " + c.word);
    }
  }
}

// The cap is the store's limit, not that of uint64_t. The sum of two kMaxU values would wrap, and
// must still come out as the cap.
TEST(SaturatingTest, CoinsStopAtTheStoreLimit) {
  constexpr uint64_t kMax = store::kMaxStoredCoins;
  const struct {
    uint64_t coins, add, sum;
  } cases[] = {
      {0, 0, 0},       {100, 50, 150},     {kMax - 1, 1, kMax}, {kMax - 1, 2, kMax},
      {kMax, 0, kMax}, {kMax, kMax, kMax}, {0, kMaxU, kMax},    {kMaxU, kMaxU, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(game::AddCoins(c.coins, c.add), c.sum) << c.coins;
}

// Subtraction needs its own limit checks, since -kMinI does not fit in int64_t and d cannot simply
// be negated. 0 - kMinI is one past the maximum and is clamped, while -1 - kMinI is exactly kMaxI.
TEST(SaturatingTest, SignedStopAtTheLimits) {
  const struct {
    int64_t v, d, sum, diff;
  } cases[] = {
      {5, 3, 8, 2},
      {-5, -3, -8, -2},
      {kMaxI, 1, kMaxI, kMaxI - 1},
      {kMaxI - 2, 5, kMaxI, kMaxI - 7},
      {kMinI, -1, kMinI, kMinI + 1},
      {kMinI, 1, kMinI + 1, kMinI},
      {0, kMinI, kMinI, kMaxI},
      {-1, kMinI, kMinI, kMaxI},
      {1, kMinI, kMinI + 1, kMaxI},
      {kMaxI, kMinI, -1, kMaxI},
      {kMinI, kMaxI, -1, kMinI},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game::AddSigned(c.v, c.d), c.sum) << c.v << " + " << c.d;
    EXPECT_EQ(game::SubSigned(c.v, c.d), c.diff) << c.v << " - " << c.d;
  }
}

using RulesTest = GameTest;

TEST_F(RulesTest, GetTargetAnswers) {
  MakePlayer("bob");
  MakePlayer("\xC3\xA9mile");  // émile
  const struct {
    std::string actor, word, nick, text;
  } cases[] = {
      {"", "bob", "bob", ""},
      {"alice", "BOB", "bob", ""},
      {"", "\xC3\x89MILE", "\xC3\xA9mile", ""},  // ÉMILE
      {"bob", "bob", "", "You can't do that to yourself, silly."},
      {"bob", "Bob", "", "You can't do that to yourself, silly."},
      {"", "nobody", "", "Who? bix?"},
      {"", "", "", "Who? bix?"},
  };
  for (const auto& c : cases) {
    Result<Player> r = game->GetTarget(c.actor, c.word);
    EXPECT_EQ(r.ok(), !c.nick.empty()) << c.word;
    // A found target carries an empty error text, so this holds for the successful rows too.
    EXPECT_EQ(r.error(), c.text) << c.word;
    if (r) {
      EXPECT_EQ(r->Nick, c.nick);
      EXPECT_EQ(*r, Load(c.nick));
    }
  }
}

TEST_F(RulesTest, GetTargetFindsNoRecordByItsEmptyHostOrEmptyNick) {
  Player hostless = db->User("hostless", "");
  // Without a stored row the failed lookups below would prove nothing.
  ASSERT_NE(hostless.ID, 0u);
  Player nameless = db->User("", "nameless.host");
  ASSERT_NE(nameless.ID, 0u);
  EXPECT_EQ(game->GetTarget("", "nobody").error(), "Who? bix?");
  EXPECT_EQ(game->GetTarget("", "").error(), "Who? bix?");
  Result<Player> r = game->GetTarget("", "hostless");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, hostless.ID);
}

TEST_F(RulesTest, RandIntAsksTheSourceForTheBound) {
  random.Push(5);
  random.Push(0);
  // The largest draw that a bound of kMaxI allows.
  random.Push(kMaxI - 1);
  EXPECT_EQ(game->RandInt(6), 5u);
  EXPECT_EQ(game->RandInt(1), 0u);
  EXPECT_EQ(game->RandInt(kMaxI), static_cast<uint64_t>(kMaxI - 1));
  // No range to draw from: 0, and the source is not asked.
  EXPECT_EQ(game->RandInt(0), 0u);
  EXPECT_EQ(game->RandInt(-1), 0u);
  EXPECT_EQ(game->RandInt(kMinI), 0u);
  // Three bounds for six calls: zero and negative ranges never reached the source.
  EXPECT_EQ(random.Bounds(), (std::deque<uint64_t>{6, 1, static_cast<uint64_t>(kMaxI)}));
}

TEST_F(RulesTest, RandIntOfNoRangeIsZeroWithoutADraw) {
  OsRandom os;
  BixGame real("vudo", *db, clock, os, game::GameSettings{"bot.example.org", ""});
  EXPECT_EQ(real.RandInt(1), 0u);
  EXPECT_EQ(real.RandInt(0), 0u);
  EXPECT_EQ(real.RandInt(-7), 0u);
}

TEST_F(RulesTest, AMinimumOfZeroAlwaysAllows) {
  for (int64_t last : {int64_t{0}, kNow, kNow + 3600, std::numeric_limits<int64_t>::max()}) {
    EXPECT_TRUE(CanAct(last, kNow, 0)) << last;
  }
}

// A time ahead of the clock counts as too recent: kNow + 3600 gives -3600 seconds elapsed, below
// the minimum. For the lowest int64_t the plain subtraction would overflow, yet the action must be
// allowed.
TEST_F(RulesTest, StoredTimesDecideEvenWhenFarOff) {
  struct Case {
    int64_t performed;
    int64_t min_time;
    bool can;
  } cases[] = {
      {0, 172800, true},                                     // never performed
      {kNow + 3600, 172800, false},                          // clock set back an hour
      {std::numeric_limits<int64_t>::min(), 172800, true},   // difference past int64
      {std::numeric_limits<int64_t>::max(), 172800, false},  // far future
      {kNow - 10, -5, true},                                 // negative minimum
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanAct(c.performed, kNow, c.min_time), c.can) << c.performed;
  }
}

TEST_F(RulesTest, CanActFollowsTheActionLog) {
  Player p = MakePlayer("alice");
  auto can = [&](game::ActionType kind, int64_t min_time) {
    return CanAct(db->LastActed(p, kind), clock.NowUnix(), min_time);
  };
  EXPECT_TRUE(can(game::ActionPity, 7200));
  db->Act(p, game::ActionPity);
  clock.Advance(7199);
  EXPECT_FALSE(can(game::ActionPity, 7200));
  EXPECT_TRUE(can(game::ActionPity, 0));
  // Each kind has its own last time, so the logged pity does not hold back the bench.
  EXPECT_TRUE(can(game::ActionBench, 115200));
  clock.Advance(1);
  // The minimum is inclusive: 7199 seconds were too few, exactly 7200 are enough.
  EXPECT_TRUE(can(game::ActionPity, 7200));
}

}  // namespace
}  // namespace bix::testing
