// steal and frame: checks in order, the money flows of both outcomes, the
// bot's own record as the one who collects (and as the victim), and balances
// at the largest storable value.
#include <cstdint>
#include <string>
#include <vector>

#include "game_fixture.h"

namespace bix::testing {
namespace {

// Each test sets up balances in the database, queues the d6 result with random.Push, runs one chat
// command and compares the reply, the stored rows and the order of saves. A queued draw is the
// roll minus one, so draws 0 and 1 win and 2 to 5 lose. Mark comes after the setup writes, so that
// Saved reports just what the command itself wrote. The bot exists twice, as a row and as the
// game's in-memory record, and the tests that move its coins check that both agree. Balances near
// kMaxCoins exercise the cap on every party.
constexpr uint64_t kMaxCoins = store::kMaxStoredCoins;

class CrimeTest : public GameTest {
 protected:
  // Writes the row and returns the same record, so a test can pass it straight to Run. Calling it
  // again for a nick resets coins and losses but leaves Anarchy alone, which lets the counter add
  // up across loop rounds.
  store::Player Make(const std::string& nick, uint64_t coins, uint64_t lost = 0) {
    store::Player p = MakePlayer(nick, coins, 10);
    p.CoinsLost = lost;
    db->Update(p);
    return p;
  }
  // Changes the row alone. The game's in-memory record still holds the old balance until a command
  // brings it up to date.
  void SetBotCoins(uint64_t coins) {
    store::Player bot = Load("vudo");
    bot.Coins = coins;
    db->Update(bot);
  }
  // The bot's record in memory and its row agree.
  void ExpectBotInStep() {
    store::Player row = Load("vudo");
    EXPECT_EQ(game->me().Coins, row.Coins);
    EXPECT_EQ(game->me().Health, row.Health);
  }
};

// The order is usage, number, double the sum, unknown nick, self, then the target's balance. Cases
// that break two rules at once pin it: "steal nobody 51" with 100 coins fails on 102 > 100 before
// the nick is looked up, while 50 needs exactly 100 and gets through to "Who?".
TEST_F(CrimeTest, StealRefusalsInOrder) {
  Make("bob", 40);
  const std::string usage =
      "steal <nick> <bixcoin> - d6 roll. If you fail, you pay double the bixcoin to vudo";
  const std::string twice = "bix? you need double what ur trying 2 steal or you'll go bankrupt...";
  const struct {
    uint64_t coins;
    std::string text, reply;
  } cases[] = {
      {100, "steal", usage},
      {100, "steal bob", usage},
      {100, "steal bob x1", "bix kinda number is x1"},
      {100, "steal nobody x1", "bix kinda number is x1"},
      {100, "steal bob 99999999999999999999", "bix kinda number is 99999999999999999999"},
      {99, "steal bob 50", twice},
      {100, "steal nobody 51", twice},
      // 2 * 2^63 would wrap to 0 and pass a plain comparison.
      {100, "steal bob 9223372036854775808", twice},
      {kMaxCoins, "steal bob 9223372036854775808", twice},
      {100, "steal bob 18446744073709551615", twice},
      {100, "steal nobody 50", "Who? bix?"},
      {100, "steal alice 50", "You can't do that to yourself, silly."},
      {100, "steal bob 50", "bix? bob is poor and doesn't have that much to steal. (40 bixcoin)"},
      {100, "steal bob 41", "bix? bob is poor and doesn't have that much to steal. (40 bixcoin)"},
  };
  for (const auto& c : cases) {
    store::Player alice = Make("alice", c.coins);
    Mark();
    EXPECT_EQ(Run(alice, c.text), c.reply) << c.coins << " " << c.text;
    EXPECT_EQ(Load("alice").Coins, c.coins);
    EXPECT_TRUE(Saved({"alice", "bob", "vudo"}).empty());
  }
  // A refused steal must not use up a die roll.
  EXPECT_TRUE(random.Bounds().empty());
  EXPECT_EQ(Load("bob").Coins, 40u);
  EXPECT_EQ(Load("vudo").Coins, 100u);
}

// The fine is twice the sum: alice goes from 100 to 100 - 60 = 40, her losses from 7 to 67, and
// the bot from 100 to 160. Bob is neither changed nor saved. Draws 2 and 5 are the two ends of the
// losing range.
TEST_F(CrimeTest, StealCaughtPaysDoubleToTheBot) {
  for (uint64_t draw : {2, 5}) {  // rolls 3 and 6
    store::Player alice = Make("alice", 100, 7);
    Make("bob", 100);
    SetBotCoins(100);
    random.Push(draw);
    Mark();
    EXPECT_EQ(Run(alice, "steal bob 30"),
              "alice is trying to steal 30 bixcoin from bob... You were caught and I took 60 "
              "bixcoin from your pocket.");
    store::Player a = Load("alice");
    EXPECT_EQ(a.Coins, 40u);
    EXPECT_EQ(a.CoinsLost, 67u);
    EXPECT_EQ(a.Anarchy, 0);
    EXPECT_EQ(Load("bob").Coins, 100u);
    EXPECT_EQ(Load("vudo").Coins, 160u);
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), (std::vector<std::string>{"vudo", "alice"}));
    ExpectBotInStep();
  }
  // One draw below 6 for each of the two steals, and no other use of the random source.
  EXPECT_EQ(random.Bounds(), (std::deque<uint64_t>{6, 6}));
}

TEST_F(CrimeTest, StealSuccessTakesTheSum) {
  for (uint64_t draw : {0, 1}) {  // rolls 1 and 2
    store::Player alice = Make("alice", 100);
    Make("bob", 70);
    random.Push(draw);
    Mark();
    EXPECT_EQ(Run(alice, "steal bob 50"),
              "alice is trying to steal 50 bixcoin from bob... You did it! Sneaky bastard!");
    EXPECT_EQ(Load("alice").Coins, 150u);
    EXPECT_EQ(Load("bob").Coins, 20u);
    // Being robbed does not count towards the victim's CoinsLost; only fines do.
    EXPECT_EQ(Load("bob").CoinsLost, 0u);
    EXPECT_EQ(Load("vudo").Coins, 100u);
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), (std::vector<std::string>{"bob", "alice"}));
  }
  // One point for each of the two successful rounds, since Make does not reset it.
  EXPECT_EQ(Load("alice").Anarchy, 2);
}

// A sum of 0 passes the balance checks even against a target with no coins. Anarchy ends at 2
// because the won steal and the won frame count, while the caught steal does not.
TEST_F(CrimeTest, ZeroSumMovesNothingButCountsAsACrime) {
  Make("alice", 100);
  Make("bob", 0);
  random.Push(0);
  EXPECT_EQ(Cmd("alice", "steal bob 0"),
            "alice is trying to steal 0 bixcoin from bob... You did it! Sneaky bastard!");
  random.Push(3);
  EXPECT_EQ(Cmd("alice", "steal bob 0"),
            "alice is trying to steal 0 bixcoin from bob... You were caught and I took 0 bixcoin "
            "from your pocket.");
  random.Push(1);
  EXPECT_EQ(Cmd("alice", "frame bob 0"),
            "alice rolls a d6 to frame bob with 0 bixcoin: It's a 2! (<3 wins). You frame bob for "
            "a minor crime. They pay me 0.");
  store::Player a = Load("alice");
  EXPECT_EQ(a.Coins, 100u);
  EXPECT_EQ(a.CoinsLost, 0u);
  EXPECT_EQ(a.Anarchy, 2);
  EXPECT_EQ(Load("bob").Coins, 0u);
  EXPECT_EQ(Load("vudo").Coins, 100u);
}

// Unlike steal, frame asks the sender to hold the sum just once: with 100 coins, 101 is refused
// and 100 goes on to the nick lookup.
TEST_F(CrimeTest, FrameRefusalsInOrder) {
  Make("alice", 100);
  Make("bob", 40);
  Mark();
  const struct {
    std::string text, reply;
  } cases[] = {
      {"frame",
       "frame <nick> <bixcoin> - d6 roll. Sneaky? You force the target to pay me. "
       "Clumsy? You pay a fine to the target and myself."},
      {"frame bob",
       "frame <nick> <bixcoin> - d6 roll. Sneaky? You force the target to pay me. "
       "Clumsy? You pay a fine to the target and myself."},
      {"frame nobody 1e3", "bix kinda number is 1e3"},
      {"frame nobody 101", "bix? you too poor for that."},
      {"frame nobody 100", "Who? bix?"},
      {"frame alice 10", "You can't do that to yourself, silly."},
      {"frame bob 41", "bix? bob is too poor for this."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
  }
  EXPECT_TRUE(random.Bounds().empty());
  EXPECT_EQ(Load("alice").Coins, 100u);
  EXPECT_EQ(Load("bob").Coins, 40u);
  EXPECT_TRUE(Saved({"alice", "bob", "vudo"}).empty());
}

// Target and bot each get the sum divided by two, rounded down, while alice pays and records the
// full sum. For 5 she drops to 95 and the others rise to 102, so one coin disappears; for 1 both
// shares are 0 and the coin is simply gone.
TEST_F(CrimeTest, FrameCaughtSplitsTheFineAndDropsAnOddCoin) {
  const struct {
    uint64_t amount, draw, share;
  } cases[] = {{5, 2, 2}, {4, 5, 2}, {1, 3, 0}, {100, 4, 50}};
  for (const auto& c : cases) {
    store::Player alice = Make("alice", 100, 3);
    Make("bob", 100);
    SetBotCoins(100);
    random.Push(c.draw);
    Mark();
    EXPECT_EQ(Run(alice, "frame bob " + std::to_string(c.amount)),
              "alice rolls a d6 to frame bob with " + std::to_string(c.amount) +
                  " bixcoin: It's a " + std::to_string(c.draw + 1) +
                  "! (<3 wins). You were caught and pay them " + std::to_string(c.share) +
                  ". vudo gets the rest.");
    store::Player a = Load("alice");
    EXPECT_EQ(a.Coins, 100 - c.amount);
    EXPECT_EQ(a.CoinsLost, 3 + c.amount);
    EXPECT_EQ(a.Anarchy, 0);
    EXPECT_EQ(Load("bob").Coins, 100 + c.share);
    EXPECT_EQ(Load("vudo").Coins, 100 + c.share);
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), (std::vector<std::string>{"vudo", "alice", "bob"}));
    ExpectBotInStep();
  }
}

// Alice stakes her whole balance of 10 and keeps it, because on success the money goes from bob to
// the bot.
TEST_F(CrimeTest, FrameSuccessMakesTheTargetPayTheBot) {
  Make("alice", 10);
  Make("bob", 100);
  random.Push(0);
  Mark();
  EXPECT_EQ(Cmd("alice", "frame bob 10"),
            "alice rolls a d6 to frame bob with 10 bixcoin: It's a 1! (<3 wins). You frame bob "
            "for a minor crime. They pay me 10.");
  store::Player a = Load("alice");
  EXPECT_EQ(a.Coins, 10u);
  EXPECT_EQ(a.Anarchy, 1);
  EXPECT_EQ(Load("bob").Coins, 90u);
  EXPECT_EQ(Load("bob").CoinsLost, 0u);
  EXPECT_EQ(Load("vudo").Coins, 110u);
  EXPECT_EQ(Saved({"alice", "bob", "vudo"}), (std::vector<std::string>{"vudo", "alice", "bob"}));
  ExpectBotInStep();
}

// The fine of 20 has to be added to the stored 500. Added to the starting balance of 100 still in
// memory, it would give 120 and wipe out the 400 coins that came in between.
TEST_F(CrimeTest, FinesKeepCoinsThatReachedTheBotsRowMeanwhile) {
  Make("alice", 100);
  Make("bob", 100);
  SetBotCoins(500);  // e.g. a player sent the bot coins
  random.Push(3);
  Cmd("alice", "steal bob 10");
  EXPECT_EQ(Load("vudo").Coins, 520u);
  ExpectBotInStep();
}

// Here the bot is target and collector at once, so both roles must work on one record. In the last
// case each half of 31 is 15 and the bot reaches 130; with two separate copies, the later save
// would overwrite the earlier one and leave 115.
TEST_F(CrimeTest, CrimesAgainstTheBotNeitherLoseNorCreateCoins) {
  const struct {
    std::string text;
    uint64_t draw, alice_after, bot_after;
  } cases[] = {
      {"steal vudo 30", 0, 130, 70},   // success: the bot is robbed
      {"steal vudo 30", 2, 40, 160},   // caught: the bot collects 60
      {"frame vudo 30", 0, 100, 100},  // success: the bot pays itself
      {"frame vudo 31", 2, 69, 130},   // caught: both halves go to the bot
  };
  for (const auto& c : cases) {
    Make("alice", 100);
    SetBotCoins(100);
    random.Push(c.draw);
    Mark();
    Cmd("alice", c.text);
    EXPECT_EQ(Load("alice").Coins, c.alice_after) << c.text;
    // One record, saved once, where the bot's save comes first.
    EXPECT_EQ(Saved({"alice", "vudo"}), (std::vector<std::string>{"vudo", "alice"})) << c.text;
    EXPECT_EQ(Load("vudo").Coins, c.bot_after) << c.text;
    ExpectBotInStep();
  }
}

// A sender whose message the gate matched to the bot's row (by its host).
TEST_F(CrimeTest, ASenderWhoIsTheBotsRowPaysItself) {
  Make("bob", 100);
  store::Player bot = Load("vudo");
  bot.Health = 10;
  db->Update(bot);
  // Caught, the bot pays 20 to itself: the balance stays at 100, yet CoinsLost still grows by 20.
  random.Push(2);
  Cmd("vudo", "steal bob 10");
  EXPECT_EQ(Load("vudo").Coins, 100u);
  EXPECT_EQ(Load("vudo").CoinsLost, 20u);
  ExpectBotInStep();
  // The fine of 10 leaves the bot's record and its own half of 5 comes back, giving 95, while bob
  // gets the other 5.
  random.Push(2);
  Cmd("vudo", "frame bob 10");
  EXPECT_EQ(Load("vudo").Coins, 95u);
  EXPECT_EQ(Load("bob").Coins, 105u);
  ExpectBotInStep();
}

// Additions stop at the cap instead of wrapping or failing, and the paying side is still charged
// in full. Bob loses all 50 although alice has room for only 10.
TEST_F(CrimeTest, BalancesStopAtTheLargestStorableValue) {
  // Sender after a successful steal.
  Make("alice", kMaxCoins - 10);
  Make("bob", 100);
  random.Push(0);
  Cmd("alice", "steal bob 50");
  EXPECT_EQ(Load("alice").Coins, kMaxCoins);
  EXPECT_EQ(Load("bob").Coins, 50u);

  // The bot and the sender's losses after a caught steal.
  Make("alice", 100, kMaxCoins - 1);
  SetBotCoins(kMaxCoins - 5);
  random.Push(2);
  Cmd("alice", "steal bob 10");
  EXPECT_EQ(Load("alice").Coins, 80u);
  EXPECT_EQ(Load("alice").CoinsLost, kMaxCoins);
  EXPECT_EQ(Load("vudo").Coins, kMaxCoins);
  ExpectBotInStep();

  // The target after a caught frame.
  Make("alice", 100);
  // The bot is still at the cap from the part above, so neither it nor bob can take in a share of
  // 5.
  Make("bob", kMaxCoins);
  random.Push(2);
  Cmd("alice", "frame bob 10");
  EXPECT_EQ(Load("bob").Coins, kMaxCoins);
  EXPECT_EQ(Load("vudo").Coins, kMaxCoins);
  ExpectBotInStep();
}

}  // namespace
}  // namespace bix::testing
