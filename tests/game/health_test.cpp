// rest (sleep) and heal: the first rest, the 12-hour wait, the beaten-up
// rule, heal's checks in order, healing oneself as one record, the bot as
// the one healed, and health at the 64-bit limits.
#include <cstdint>
#include <limits>
#include <string>

#include "game_fixture.h"
#include "support/test_random.h"

namespace bix::testing {
namespace {

using store::Player;

// Runs rest and heal against stored rows under a fixed clock, and checks the reply, the changed
// fields and which rows were saved. Rest depends on LastRested: 0 gives the first-rest cure, less
// than 43200 seconds ago gives a refusal, and anything older draws a gain from 1 to 10. Heal turns
// coins into health at 30 a point and saves the one healed before the one paying. Cases rebuild
// their rows before Mark(), so that only the command's own saves are counted.
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();

const std::string kFirstRest =
    "you've never slept before - you sleep so well, your injuries are cured and your health is "
    "restored to 10";
const std::string kBeatUp = "wow ur beat up. i pity u, ur health is now 1.";
const std::string kHealUsage =
    "#heal <player> <coins> - sacrifice your money to me, peasant! i might heal someone!";

// The gain is the draw plus one, and health is the value after the rest, so a draw of 0 at health
// 4 reads Nap(1, 5).
std::string Nap(int64_t gain, int64_t health) {
  return "bix a nap - have back a random amount of hitpoints (this time it's " +
         std::to_string(gain) + ", you've got " + std::to_string(health) + " hp)";
}

// The seconds still to wait, LastRested + 43200 - now, and not the seconds already passed.
std::string Wait(int64_t seconds) {
  return "bix were you thinking, sleeping at a time like this (" + std::to_string(seconds) +
         " until next rest)";
}

class HealthTest : public GameTest {
 protected:
  // A rested value of 0 stands for a player who has not slept yet. The row is saved twice because
  // MakePlayer does not set LastRested.
  void MakeRested(const std::string& nick, int64_t health, int64_t rested) {
    Player p = MakePlayer(nick, 100, health);
    p.LastRested = rested;
    db->Update(p);
  }
};

// This rest sets the health and does not add to it, so 50 and even kMaxI come down to 10.
TEST_F(HealthTest, FirstRestSetsTenWhateverTheHealth) {
  for (int64_t health : {int64_t{0}, int64_t{50}, int64_t{-20}, kMaxI}) {
    MakeRested("alice", health, 0);
    Mark();
    EXPECT_EQ(Cmd("alice", "rest"), kFirstRest);
    Player after = Load("alice");
    EXPECT_EQ(after.Health, 10);
    EXPECT_EQ(after.LastRested, kNow);
    EXPECT_EQ(Saved({"alice", "vudo"}), (std::vector<std::string>{"alice"}));
  }
  // The first rest is a fixed cure and must leave the random source untouched.
  EXPECT_EQ(random.Bounds().size(), 0u);
}

// A refusal must keep LastRested as it was; moving it to now would restart the wait at each
// attempt. One second short of 12 hours is still refused, with a wait of 1.
TEST_F(HealthTest, RefusedRestChangesNothing) {
  const struct {
    int64_t rested;
    int64_t wait;
  } cases[] = {
      {kNow - 43199, 1},
      {kNow - 1, 43199},
      {kNow, 43200},
      {kNow + 100, 43300},  // a rest in the future: more than 12 hours to go
      {kMaxI, kMaxI - kNow + 43200},
  };
  for (const auto& c : cases) {
    MakeRested("alice", 4, c.rested);
    Mark();
    EXPECT_EQ(Cmd("alice", "rest"), Wait(c.wait)) << c.rested;
    EXPECT_EQ(Load("alice").LastRested, c.rested);
    EXPECT_TRUE(Saved({"alice"}).empty());
  }
  // The wait shown falls as the clock runs.
  MakeRested("alice", 4, kNow - 100);
  // 43200 - 100 leaves 43100. After the clock moves on by 43000, 100 remain, which shows that the
  // refused attempt did not extend the wait.
  EXPECT_EQ(Cmd("alice", "sleep"), Wait(43100));
  clock.Advance(43000);
  EXPECT_EQ(Cmd("alice", "sleep"), Wait(100));
  EXPECT_EQ(random.Bounds().size(), 0u);
}

// The true wait spans nearly the whole 64-bit range and does not fit a signed value, so it is held
// at kMaxI where plain subtraction would overflow.
TEST_F(HealthTest, RestWaitStopsAtTheSignedLimit) {
  MakeRested("alice", 4, kMaxI);
  clock.Set(kMinI + 5);
  EXPECT_EQ(Cmd("alice", "rest"), Wait(kMaxI));
}

// The beaten-up rule looks at the health before the rest: at -5 the gain is added, below that the
// health becomes 1. So -6 with a gain of 10 ends at 1 and not at 4. A wait of exactly 43200
// seconds is already enough.
TEST_F(HealthTest, GrantedRest) {
  const struct {
    int64_t health, rested;
    uint64_t draw;
    std::string reply;
    int64_t after;
  } cases[] = {
      {4, kNow - 43200, 0, Nap(1, 5), 5},
      {4, kNow - 43200, 9, Nap(10, 14), 14},
      {-5, kNow - 50000, 0, Nap(1, -4), -4},  // may stay unconscious
      {-5, kNow - 50000, 9, Nap(10, 5), 5},
      {-6, kNow - 50000, 9, kBeatUp, 1},  // the draw is still made
      {kMinI, kNow - 50000, 3, kBeatUp, 1},
      {kMaxI - 2, kNow - 43200, 4, Nap(5, kMaxI), kMaxI},  // stops at the limit
      {0, kMinI, 0, Nap(1, 1), 1},                         // the longest possible wait
  };
  for (const auto& c : cases) {
    MakeRested("alice", c.health, c.rested);
    random = ScriptedRandom{c.draw};
    Mark();
    EXPECT_EQ(Cmd("alice", "rest"), c.reply) << c.health;
    // One draw from a bound of 10 in each case, including those whose reply does not show the
    // gain.
    EXPECT_EQ(random.Bounds(), std::deque<uint64_t>{10}) << c.health;
    Player after = Load("alice");
    EXPECT_EQ(after.Health, c.after);
    EXPECT_EQ(after.LastRested, kNow);
    EXPECT_EQ(Saved({"alice", "vudo"}), (std::vector<std::string>{"alice"}));
  }
}

TEST_F(HealthTest, SleepIsRest) {
  MakeRested("alice", 3, 0);
  EXPECT_EQ(Cmd("alice", "SLEEP"), kFirstRest);
  // Exactly 12 hours after the first rest, the earliest moment at which a second is granted.
  // Health goes from the 10 of the first rest to 13.
  clock.Advance(43200);
  random.Push(2);
  EXPECT_EQ(Cmd("alice", "Sleep"), Nap(3, 13));
  EXPECT_EQ(Load("alice").LastRested, kNow + 43200);
}

// The order is usage, target, number, balance, minimum. The largest 64-bit amount parses and is
// refused as too much for the balance, while one more is refused as no number.
TEST_F(HealthTest, HealRefusalsInOrder) {
  MakePlayer("alice", 100, 0);  // unconscious players may heal
  MakePlayer("bob", 100, 5);
  const struct {
    std::string text, reply;
  } cases[] = {
      {"heal", kHealUsage},
      {"heal bob", kHealUsage},
      // The target before the number, the balance before the minimum.
      {"heal nobody x", "Who? bix?"},
      {"heal bob x", "bix kinda number is x"},
      {"heal bob 101", "u poor lol"},
      {"heal bob 18446744073709551615", "u poor lol"},
      {"heal bob 18446744073709551616", "bix kinda number is 18446744073709551616"},
      {"heal bob 29", "too cheap lol at least 30"},
      {"heal bob 0", "too cheap lol at least 30"},
  };
  Mark();
  for (const auto& c : cases) EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
  EXPECT_TRUE(Saved({"alice", "bob", "vudo"}).empty());
  // Poor and cheap at once: poor.
  MakePlayer("carl", 10, 1);
  EXPECT_EQ(Cmd("carl", "heal bob 20"), "u poor lol");
}

// Health gained is amount / 30 in whole numbers, and the remainder is not given back: 59 buys one
// point, and 100 buys three and still costs 100. The last case stops at kMaxI instead of wrapping.
TEST_F(HealthTest, HealAnotherPlayerTargetSavedFirst) {
  const struct {
    uint64_t amount;
    int64_t health_before, health_after;
  } cases[] = {
      {30, 5, 6}, {59, 5, 6}, {60, 5, 7}, {100, -3, 0}, {100, kMaxI - 1, kMaxI},
  };
  for (const auto& c : cases) {
    MakePlayer("alice", 100, 10);
    MakePlayer("bob", 100, c.health_before);
    Mark();
    // The target is typed in capitals, but the reply uses the nick as stored.
    EXPECT_EQ(Cmd("alice", "heal BOB " + std::to_string(c.amount)),
              "alice throws " + std::to_string(c.amount) +
                  " on the dirt. vudo picks it up and waves their hand across bob, healing them. "
                  "bob now has " +
                  std::to_string(c.health_after) + " health.");
    EXPECT_EQ(Load("alice").Coins, 100 - c.amount);
    EXPECT_EQ(Load("alice").Health, 10);
    EXPECT_EQ(Load("bob").Health, c.health_after);
    EXPECT_EQ(Load("bob").Coins, 100u);
    EXPECT_EQ(Load("vudo").Coins, 100u);  // the coins leave the game
    EXPECT_EQ(Load("alice").CoinsLost, 0u);
    // The one healed is written first, then the payer; the bot is named in the reply but its row
    // is not saved.
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), (std::vector<std::string>{"bob", "alice"}));
  }
}

// Payer and target are the same row here. Saving two separate copies would keep either the 60
// coins paid or the 2 points gained, but not both.
TEST_F(HealthTest, HealOneselfStoresBothChangesInOneRecord) {
  MakePlayer("alice", 100, -2);
  Mark();
  EXPECT_EQ(Cmd("alice", "heal alice 60"),
            "alice throws 60 on the dirt. vudo picks it up and waves their hand across alice, "
            "healing them. alice now has 0 health.");
  Player after = Load("alice");
  EXPECT_EQ(after.Coins, 40u);
  EXPECT_EQ(after.Health, 0);
  EXPECT_EQ(Saved({"alice", "vudo"}), (std::vector<std::string>{"alice"}));
}

TEST_F(HealthTest, HealingTheBotChangesItsStoredRow) {
  MakePlayer("alice", 100, 10);
  EXPECT_EQ(Cmd("alice", "heal vudo 90"),
            "alice throws 90 on the dirt. vudo picks it up and waves their hand across vudo, "
            "healing them. vudo now has 3 health.");
  EXPECT_EQ(Load("vudo").Health, 3);
  EXPECT_EQ(Load("vudo").Coins, 100u);
  // A later change to the bot's record keeps the healed health.
  random.Push(90);
  // Alice has 10 coins left after paying 90, so this stakes her whole balance. The draw of 90
  // shows 91 and loses, which makes the game save the bot's record.
  Cmd("alice", "roll 10");
  EXPECT_EQ(Load("vudo").Health, 3);
  // The stake is added to the stored 100; the 90 paid for the healing never reached the bot.
  EXPECT_EQ(Load("vudo").Coins, 110u);
}

}  // namespace
}  // namespace bix::testing
