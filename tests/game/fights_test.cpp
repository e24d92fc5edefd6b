// punch and leech: checks in order, both outcomes of each, damage by level,
// the bot's own record as a target, and health at the 64-bit limits.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "game_fixture.h"

namespace bix::testing {
namespace {

constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();

// Outcomes are scripted: each test pushes the draws a command will take, in the order it takes
// them, then checks the reply, the rows and which rows were saved. Bounds shows the draws that
// were asked for and Remaining those left unused, so an extra or missing draw is noticed too.
class FightsTest : public GameTest {
 protected:
  // MakePlayer is given no Anarchy, so it is set and saved in a second step, and the returned copy
  // carries it. Tests call this again for the same nick inside loops and rely on it to put the row
  // back to the given values.
  store::Player Make(const std::string& nick, uint64_t coins, int64_t health, int64_t anarchy = 0) {
    store::Player p = MakePlayer(nick, coins, health);
    p.Anarchy = anarchy;
    db->Update(p);
    return p;
  }
};

// No draws are pushed, and the empty Bounds shows that every refusal comes before the dice. Health
// of exactly 0 already counts as unconscious for a target.
TEST_F(FightsTest, PunchRefusalsComeBeforeAnyDraw) {
  Make("alice", 100, 10);
  Make("sleepy", 100, 0);
  Mark();
  const struct {
    std::string text, reply;
  } cases[] = {
      {"punch", "punch <target> pls"},
      {"punch nobody", "Who? bix?"},
      {"punch alice", "You can't do that to yourself, silly."},
      {"punch ALICE", "You can't do that to yourself, silly."},
      {"punch sleepy", "bix? you're punching someone who is already unconscious. u crazy?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
  }
  EXPECT_TRUE(random.Bounds().empty());
  EXPECT_EQ(Load("alice").Health, 10);
  EXPECT_EQ(Load("sleepy").Health, 0);
  EXPECT_TRUE(Saved({"alice", "sleepy", "vudo"}).empty());
}

// Draws of 3 to 5 hit. Damage is die + 1 + level, never below 0: at 100 Anarchy the level is 11,
// so a die of 5 deals 5 + 1 + 11 = 17, and at 900 it is 99, which gives 105. Without the floor at
// 0, a weak attacker would heal the target. Health may fall well below 0, as 50 - 105 = -55 shows,
// and exactly 0 is already unconscious.
TEST_F(FightsTest, PunchHitDamageGrowsWithLevelAndNeverGoesNegative) {
  const struct {
    int64_t anarchy;
    uint64_t hit_draw, die;
    int64_t target_health;
    int64_t dmg, health_after;
    std::string tail;
  } cases[] = {
      {0, 3, 2, 10, 3, 7, "bob has 7HP left"},
      {9, 4, 0, 10, 1, 9, "bob has 9HP left"},
      {0, 5, 2, 3, 3, 0, "bob has fallen unconscious."},  // exactly 0
      {100, 3, 5, 200, 17, 183, "bob has 183HP left"},
      {900, 3, 5, 50, 105, -55, "bob has fallen unconscious."},
      {-10, 3, 0, 10, 0, 10, "bob has 10HP left"},  // level -1 deals 0
      {-20, 3, 0, 10, 0, 10, "bob has 10HP left"},  // level -2 would deal -1
      {kMinI, 3, 5, 10, 0, 10, "bob has 10HP left"},
  };
  for (const auto& c : cases) {
    store::Player alice = Make("alice", 100, 10, c.anarchy);
    Make("bob", 100, c.target_health);
    // The hit roll is pushed before the damage die because the punch takes them in that order.
    random.Push(c.hit_draw);
    random.Push(c.die);
    Mark();
    EXPECT_EQ(Run(alice, "punch Bob"), "alice rolls a d6... alice hits bob for " +
                                           std::to_string(c.dmg) + " points of damage! " + c.tail)
        << c.anarchy;
    EXPECT_EQ(Load("bob").Health, c.health_after) << c.anarchy;
    // A hit saves the target alone; the attacker's health and strength stay as they were.
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), std::vector<std::string>{"bob"});
    store::Player after = Load("alice");
    EXPECT_EQ(after.Health, 10);
    EXPECT_EQ(after.Anarchy, c.anarchy);
  }
  // Every punch took exactly the two draws pushed for it, even where the damage came out as 0.
  EXPECT_EQ(random.Remaining(), 0u);
}

// Both draws have a bound of 6, so Bounds alone cannot tell them apart. The unequal values can:
// read the other way round, 0 would be the hit roll, alice would fumble and bob would stay at 10
// instead of dropping to 9.
TEST_F(FightsTest, PunchDrawsHitRollThenDamageDie) {
  store::Player alice = Make("alice", 100, 10);
  Make("bob", 100, 10);
  random.Push(3);  // hit roll 4
  random.Push(0);  // die 0
  Run(alice, "punch bob");
  EXPECT_EQ(random.Bounds(), (std::deque<uint64_t>{6, 6}));
  EXPECT_EQ(Load("bob").Health, 9);
}

// Draws of 0 to 2 fumble. The reply names the single damage while health loses twice that: die 2
// at level 0 is 3 points, so 10 falls to 4. An Anarchy of -1 still gives level 0, as the division
// rounds toward zero, and so 1 point of damage. At -25 the level is -2 and the damage would be -1;
// it is raised to 0 before doubling, or the fumble would heal. Anarchy already at the lowest value
// stays there instead of wrapping.
TEST_F(FightsTest, PunchFumbleCostsDoubleDamageAndAPointOfStrength) {
  const struct {
    int64_t anarchy, health;
    uint64_t hit_draw, die;
    int64_t dmg, health_after, anarchy_after;
    std::string tail;
  } cases[] = {
      {0, 10, 0, 2, 3, 4, -1, "alice has 4HP left"},
      {0, 6, 2, 2, 3, 0, -1, "alice has fallen unconscious."},  // exactly 0
      {-1, 10, 1, 0, 1, 8, -2, "alice has 8HP left"},
      {-25, 5, 0, 0, 0, 5, -26, "alice has 5HP left"},  // no healing
      {kMinI, 5, 0, 5, 0, 5, kMinI, "alice has 5HP left"},
  };
  for (const auto& c : cases) {
    store::Player alice = Make("alice", 100, c.health, c.anarchy);
    Make("bob", 100, 10);
    random.Push(c.hit_draw);
    random.Push(c.die);
    Mark();
    EXPECT_EQ(Run(alice, "punch bob"),
              "alice rolls a d6... alice fumbles, and punches themselves in confusion! " +
                  std::to_string(c.dmg) + " self-damage. " + c.tail)
        << c.anarchy;
    store::Player after = Load("alice");
    EXPECT_EQ(after.Health, c.health_after);
    EXPECT_EQ(after.Anarchy, c.anarchy_after);
    EXPECT_EQ(Load("bob").Health, 10);
    // The intended target is not saved at all when the punch goes astray.
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), std::vector<std::string>{"alice"});
  }
}

// Six health is chosen so that the doubled 3 points land on exactly 0, the highest value the gate
// still blocks.
TEST_F(FightsTest, FumbledIntoUnconsciousnessBlocksLifeCommands) {
  Make("alice", 100, 6);
  Make("bob", 100, 10);
  random.Push(0);
  random.Push(2);  // dmg 3, self-damage 6
  Cmd("alice", "punch bob");
  for (const char* text : {"punch bob", "steal bob 1", "frame bob 1", "bench", "riot"}) {
    EXPECT_EQ(Cmd("alice", text), game::unconscious) << text;
  }
  EXPECT_EQ(random.Remaining(), 0u);
  // The two bounds are those of the fumble itself, so none of the five blocked commands reached
  // its dice.
  EXPECT_EQ(random.Bounds().size(), 2u);
}

// The game keeps its own copy of the bot's record beside the stored row, and a punch has to change
// both. Health is set through the store only, so a result of 7 also shows that the punch starts
// from the row and not from the copy.
TEST_F(FightsTest, PunchingTheBotHurtsItsRowAndItsRecord) {
  Make("alice", 100, 10);
  Make("carol", 100, 10);
  store::Player bot = Load("vudo");
  bot.Health = 10;
  db->Update(bot);
  random.Push(3);
  random.Push(2);
  EXPECT_EQ(Cmd("alice", "punch vudo"),
            "alice rolls a d6... alice hits vudo for 3 points of damage! vudo has 7HP left");
  EXPECT_EQ(Load("vudo").Health, 7);
  EXPECT_EQ(game->me().Health, 7);
  // A later fine paid to the bot keeps the damage.
  random.Push(5);
  Cmd("carol", "steal alice 10");
  EXPECT_EQ(Load("vudo").Health, 7);
  EXPECT_EQ(Load("vudo").Coins, 120u);
}

// The price check comes first, then the sender's balance, then the target. An amount that is not a
// number, or is negative, counts as below the minimum of 10. Digits too long for 64 bits count as
// more than the sender owns, unlike in send, which rejects them as a number. "leech nobody 9"
// therefore hears about the price, and "leech nobody 10" about the nick.
TEST_F(FightsTest, LeechRefusalsInOrder) {
  Make("alice", 100, 10);
  Make("bob", 100, 10);
  const std::string usage =
      "leech <nick> <bixcoin> - using your wealth, you steal the life force of another player";
  const std::string price = "bix? its 10 bixcoin for 1 hp";
  const std::string poor =
      "bix great fortune do you think you have? poor bixs shouldn't be doing this, bix a waste...";
  Mark();
  const struct {
    std::string text, reply;
  } cases[] = {
      {"leech", usage},
      {"leech bob", usage},
      {"leech bob 9", price},
      {"leech nobody 9", price},
      {"leech bob lots", price},
      {"leech bob -50", price},
      {"leech bob 101", poor},
      {"leech bob 18446744073709551615", poor},
      {"leech bob 99999999999999999999999", poor},  // overflowing digits
      {"leech nobody 10", "Who? bix?"},
      {"leech alice 10", "You can't do that to yourself, silly."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
  }
  EXPECT_TRUE(random.Bounds().empty());
  EXPECT_EQ(Load("alice").Coins, 100u);
  EXPECT_TRUE(Saved({"alice", "bob", "vudo"}).empty());
}

// The single draw has a bound of 10, and 4 is the lowest value that fails, since draws 0 to 3
// succeed in the next test. The 30 coins leave the sender but go nowhere: they are not counted in
// CoinsLost, and the bot gets nothing despite the wording of the reply.
TEST_F(FightsTest, LeechFailureBurnsThePayment) {
  Make("alice", 100, 10, 3);
  Make("bob", 100, 10);
  random.Push(4);  // draw 5
  Mark();
  EXPECT_EQ(Cmd("alice", "leech bob 30"),
            "You muster your wealth and feed it to vudo. The gods do not smile upon you this "
            "bixurday. Your money vanishes and nothing happens.");
  EXPECT_EQ(random.Bounds(), (std::deque<uint64_t>{10}));
  store::Player alice = Load("alice");
  EXPECT_EQ(alice.Coins, 70u);
  EXPECT_EQ(alice.CoinsLost, 0u);
  EXPECT_EQ(alice.Health, 10);
  EXPECT_EQ(alice.Anarchy, 3);
  EXPECT_EQ(Load("bob").Health, 10);
  EXPECT_EQ(Load("vudo").Coins, 100u);
  EXPECT_EQ(Saved({"alice", "bob", "vudo"}), std::vector<std::string>{"alice"});
}

// The payment is divided by 10 and rounded down, but charged in full: 19 coins move 1 point, and
// 25 move 2 and leave the sender with 75. Each success also adds one point of Anarchy, whatever
// the amount.
TEST_F(FightsTest, LeechSuccessMovesOnePointPerTenCoins) {
  const struct {
    int64_t sender_health, target_health;
    uint64_t pay, draw;
    int64_t moved;
  } cases[] = {
      {10, 10, 10, 0, 1}, {10, 10, 19, 3, 1},
      {10, 10, 25, 1, 2}, {0, 10, 50, 2, 5},  // an unconscious sender may leech
      {10, 1, 25, 0, 2},                      // the target may drop below 0, nothing said
  };
  for (const auto& c : cases) {
    store::Player alice = Make("alice", 100, c.sender_health);
    Make("bob", 100, c.target_health);
    random.Push(c.draw);
    Mark();
    const int64_t sender = c.sender_health + c.moved, target = c.target_health - c.moved;
    EXPECT_EQ(Run(alice, "leech bob " + std::to_string(c.pay)),
              "You muster your wealth and feed it to vudo. The deal is done, you took " +
                  std::to_string(c.moved) + " HP from bob. They now have " +
                  std::to_string(target) + " HP, you have " + std::to_string(sender) + ".");
    store::Player a = Load("alice");
    EXPECT_EQ(a.Coins, 100 - c.pay);
    EXPECT_EQ(a.Health, sender);
    EXPECT_EQ(a.Anarchy, 1);
    EXPECT_EQ(a.CoinsLost, 0u);
    EXPECT_EQ(Load("bob").Health, target);
    // The target is written before the sender, the reverse of send. The nicks passed in start with
    // alice, so the result follows the order of the writes and not that of the argument.
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), (std::vector<std::string>{"bob", "alice"}));
  }
  EXPECT_EQ(Load("vudo").Coins, 100u);
}

// The 100 coins would move 10 points, yet bob is only 2 above the lowest value and alice 1 below
// the highest. Each side stops at its own limit, Anarchy included, and the reply shows the capped
// figures while still claiming 10 HP.
TEST_F(FightsTest, LeechHealthStopsAtTheSignedLimits) {
  store::Player alice = Make("alice", 100, kMaxI - 1, kMaxI);
  Make("bob", 100, kMinI + 2);
  random.Push(0);
  EXPECT_EQ(Run(alice, "leech bob 100"),
            "You muster your wealth and feed it to vudo. The deal is done, you took 10 HP from "
            "bob. They now have " +
                std::to_string(kMinI) + " HP, you have " + std::to_string(kMaxI) + ".");
  EXPECT_EQ(Load("alice").Health, kMaxI);
  EXPECT_EQ(Load("alice").Anarchy, kMaxI);
  EXPECT_EQ(Load("bob").Health, kMinI);
}

// As with a punch, the stored row and the game's own copy must both end at 7, after 30 coins took
// 3 points. The bot's coins stay at 100 because the payment is lost even when the bot is the
// target.
TEST_F(FightsTest, LeechingTheBotDrainsItsRowAndItsRecord) {
  Make("alice", 100, 10);
  store::Player bot = Load("vudo");
  bot.Health = 10;
  db->Update(bot);
  random.Push(0);
  Cmd("alice", "leech vudo 30");
  EXPECT_EQ(Load("vudo").Health, 7);
  EXPECT_EQ(Load("vudo").Coins, 100u);
  EXPECT_EQ(game->me().Health, 7);
  EXPECT_EQ(Load("alice").Health, 13);
}

}  // namespace
}  // namespace bix::testing
