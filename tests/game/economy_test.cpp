// coins, watch, send, mine and bankrupt: checks in order, the rows written,
// mine's yield at every boundary, the pity cooldown, and the coin limit.
#include <cstdint>
#include <limits>
#include <string>

#include "game_fixture.h"

namespace bix::testing {
namespace {

using store::Player;

// The bankrupt test spells this value out as 9223372036854775807, the largest int64_t, although
// balances are held in unsigned fields.
constexpr uint64_t kMaxCoins = store::kMaxStoredCoins;
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();

class EconomyTest : public GameTest {
 protected:
  // Rewrites only the mining stamp of an existing row. Call it before Mark(), or this write counts
  // among the rows that Saved() reports.
  void SetMined(const std::string& nick, int64_t at) {
    Player p = Load(nick);
    p.LastMined = at;
    db->Update(p);
  }
};

TEST_F(EconomyTest, BalanceAndWatchShowTheNamedPlayer) {
  Player bob = MakePlayer("bob", 250, -4);
  bob.Anarchy = 150;
  bob.CoinsLost = 12;
  bob.Bankrupcy = 3;
  // A stamp 700 seconds back gives the credit of 700 in bob_coins.
  bob.LastMined = kNow - 700;
  db->Update(bob);
  MakePlayer("alice", 100, 10);
  Mark();
  const std::string bob_coins =
      "bob's bixcoin balance: 250. Mining time credit: 700. Total lost: 12. Bankrupt 3 times.";
  const std::string bob_watch = "bob's Strength: 11 (150) / Coins: 250 / Health: -4";
  const struct {
    std::string sender, text, reply;
  } cases[] = {
      {"bob", "coins", bob_coins},
      {"alice", "coins bob", bob_coins},
      {"alice", "COINS BOB extra", bob_coins},
      {"bob", "coins bob", bob_coins},
      {"alice", "coins nobody", "Who? bix?"},
      // Never mined: the credit is the whole current time.
      {"alice", "coins",
       "alice's bixcoin balance: 100. Mining time credit: 1800000000. Total lost: 0. Bankrupt 0 "
       "times."},
      {"bob", "watch", bob_watch},
      {"alice", "watch bob", bob_watch},
      {"bob", "watch bob", bob_watch},
      {"alice", "watch nobody", "Who? bix?"},
      {"alice", "watch", "alice's Strength: 0 (0) / Coins: 100 / Health: 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cmd(c.sender, c.text), c.reply) << c.text;
  // Both words only read: no row is written, neither the sender's, the target's nor the bot's own.
  EXPECT_TRUE(Saved({"alice", "bob", "vudo"}).empty());
}

TEST_F(EconomyTest, BalanceCreditSaturates) {
  Player p = MakePlayer("alice");
  // The current time minus the lowest int64_t does not fit a signed 64-bit value, so the credit
  // has to stop at 9223372036854775807 instead of wrapping to a negative number.
  p.LastMined = kMinI;
  db->Update(p);
  EXPECT_EQ(Cmd("alice", "coins"),
            "alice's bixcoin balance: 100. Mining time credit: 9223372036854775807. Total lost: "
            "0. Bankrupt 0 times.");
}

TEST_F(EconomyTest, SendRefusalsInOrder) {
  MakePlayer("alice", 100);
  MakePlayer("bob", 100);
  // Rows that break two rules at once pin the order. "nobody 101" is both too much and an unknown
  // nick, and the balance answers. 100 is the whole balance, so it passes that check and reaches
  // the receiver's. 18446744073709551616 is 2^64, one more than uint64_t holds, and is refused
  // like a word with letters in it.
  const struct {
    std::string text, reply;
  } cases[] = {
      {"send", "You forgot somethin'. send <nick> <bixcoin>"},
      {"send bob", "You forgot somethin'. send <nick> <bixcoin>"},
      // The number before the balance before the receiver.
      {"send nobody 1x", "bix kinda number is 1x"},
      {"send nobody 18446744073709551616", "bix kinda number is 18446744073709551616"},
      {"send nobody 101", "bix? you're too poor!"},
      {"send alice 101", "bix? you're too poor!"},
      {"send nobody 100", "Who? bix?"},
      {"send alice 100", "You can't do that to yourself, silly."},
      {"send ALICE 5", "You can't do that to yourself, silly."},
  };
  Mark();
  for (const auto& c : cases) EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
  EXPECT_TRUE(Saved({"alice", "bob", "vudo"}).empty());
}

TEST_F(EconomyTest, SendMovesCoinsSenderSavedFirst) {
  using Rows = std::vector<std::string>;
  const struct {
    uint64_t from, to, amount, from_after, to_after;
    // Compared as a vector, so the order counts too: alice has to come before bob.
    Rows saved;
    const char* refusal = nullptr;  // nullptr: the "sent" reply
  } cases[] = {
      {100, 100, 40, 60, 140, {"alice", "bob"}},
      {100, 7, 0, 100, 7, {}},  // nothing moves, and nothing is written
      {100, 0, 100, 0, 100, {"alice", "bob"}},
      // The receiver holds at most the largest balance the store can hold:
      // what fits moves whole, more is refused, and no coin is lost.
      {100, kMaxCoins - 30, 30, 70, kMaxCoins, {"alice", "bob"}},
      {100, kMaxCoins - 30, 31, 100, kMaxCoins - 30, {}, "bix? bob can only take 30 more bixcoin"},
      {100, kMaxCoins, 1, 100, kMaxCoins, {}, "bix? bob can only take 0 more bixcoin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    // Each case sets both balances anew, so nothing carries over from the case before. Mark()
    // follows, to leave these writes out of Saved().
    MakePlayer("alice", c.from);
    MakePlayer("bob", c.to);
    Mark();
    const std::string sent = "alice sent bob " + std::to_string(c.amount) + " bixcoin. alice has " +
                             std::to_string(c.from_after) + " bixcoin, bob has " +
                             std::to_string(c.to_after) + " bixcoin";
    // The receiver is typed as "Bob" but stored as "bob": the lookup ignores case, and the reply
    // shows the stored nick.
    EXPECT_EQ(Cmd("alice", "send Bob " + std::to_string(c.amount)),
              c.refusal != nullptr ? std::string(c.refusal) : sent);
    EXPECT_EQ(Load("alice").Coins, c.from_after);
    EXPECT_EQ(Load("bob").Coins, c.to_after);
    EXPECT_EQ(Saved({"alice", "bob", "vudo"}), c.saved);
  }
}

TEST_F(EconomyTest, MineYieldAtEveryBoundary) {
  // Below 36000 seconds each full 600 earns one coin: 1199 gives 1, 1200 gives 2, 35999 gives 59.
  // From there the yield is flat: 25 up to a day, 50 up to 30 days, then 1000. The last case puts
  // the stamp at 1, the longest wait possible without the 0 that means never mined.
  const struct {
    uint64_t wait, yield;
  } cases[] = {
      {600, 1},    {1199, 1},   {1200, 2},     {35999, 59},     {36000, 25},
      {86399, 25}, {86400, 50}, {2591999, 50}, {2592000, 1000}, {kNow - 1, 1000},
  };
  for (const auto& c : cases) {
    MakePlayer("alice", 100);
    SetMined("alice", kNow - static_cast<int64_t>(c.wait));
    Mark();
    EXPECT_EQ(Cmd("alice", "mine"), "alice mined " + std::to_string(c.yield) + " bixcoin for " +
                                        std::to_string(c.wait) + " and has " +
                                        std::to_string(100 + c.yield) + " bixcoin");
    Player after = Load("alice");
    EXPECT_EQ(after.Coins, 100 + c.yield);
    // The whole wait is spent, with no remainder kept: after 1199 seconds for 1 coin, the other
    // 599 are gone.
    EXPECT_EQ(after.LastMined, kNow);
    EXPECT_EQ(Saved({"alice", "vudo"}), (std::vector<std::string>{"alice"}));
  }
}

TEST_F(EconomyTest, MineTooSoonChangesNothing) {
  for (uint64_t wait : {0, 1, 599}) {
    MakePlayer("alice", 100);
    SetMined("alice", kNow - static_cast<int64_t>(wait));
    Mark();
    EXPECT_EQ(Cmd("alice", "mine"),
              "bix? 2 soon. u earn more when u wait long (" + std::to_string(wait) + ")");
    // A refusal must not move the stamp, or a player who asks too often would never reach 600
    // seconds.
    EXPECT_EQ(Load("alice").LastMined, kNow - static_cast<int64_t>(wait));
    EXPECT_TRUE(Saved({"alice"}).empty());
  }
}

TEST_F(EconomyTest, FirstMineGivesAPickaxeThenStartsTheClock) {
  // MakePlayer leaves LastMined at 0, which mine takes as never mined: it pays nothing and only
  // stamps the current time.
  MakePlayer("alice", 100);
  Mark();
  EXPECT_EQ(Cmd("alice", "mine"), "u forgot ur pickaxe but it's okay i'll give you one in 600");
  Player after = Load("alice");
  EXPECT_EQ(after.Coins, 100u);
  EXPECT_EQ(after.LastMined, kNow);
  EXPECT_EQ(Saved({"alice"}), (std::vector<std::string>{"alice"}));
  clock.Advance(599);
  EXPECT_EQ(Cmd("alice", "mine"), "bix? 2 soon. u earn more when u wait long (599)");
  // One more second completes the 600, which also shows that the refusal at 599 did not restart
  // the wait.
  clock.Advance(1);
  EXPECT_EQ(Cmd("alice", "mine"), "alice mined 1 bixcoin for 600 and has 101 bixcoin");
}

TEST_F(EconomyTest, MineInTheFutureCountsAsALongWaitAndCoinsStopAtTheLimit) {
  MakePlayer("alice", kMaxCoins - 10);
  // A stamp 5 seconds ahead makes the unsigned wait 2^64 - 5, far beyond 30 days, so the yield is
  // 1000. The reply names the full 1000 although only 10 coins fit under the limit.
  SetMined("alice", kNow + 5);
  EXPECT_EQ(Cmd("alice", "mine"), "alice mined 1000 bixcoin for 18446744073709551611 and has " +
                                      std::to_string(kMaxCoins) + " bixcoin");
  EXPECT_EQ(Load("alice").Coins, kMaxCoins);
}

// The limit lies between 10 and 11 coins, and the 50 is added to what is left: 10 becomes 60.
TEST_F(EconomyTest, BankruptPaysTheNearlyBroke) {
  const struct {
    uint64_t coins;
    std::string reply;
    uint64_t after;
  } cases[] = {
      {11, "hmm, with 11 bixcoin, you're too rich. go get poor.", 11},
      {kMaxCoins, "hmm, with 9223372036854775807 bixcoin, you're too rich. go get poor.",
       kMaxCoins},
      {10, "here's some pity money. you've been bankrupt 1 times.", 60},
      {0, "here's some pity money. you've been bankrupt 1 times.", 50},
  };
  for (const auto& c : cases) {
    // A nick for each case, such as "p10" and "p0", keeps the cooldown of one payout from refusing
    // the next.
    Player p = MakePlayer("p" + std::to_string(c.coins), c.coins);
    Mark();
    EXPECT_EQ(Run(p, "bankrupt"), c.reply);
    Player after = Load(p.Nick);
    EXPECT_EQ(after.Coins, c.after);
    const bool paid = c.after != c.coins;
    EXPECT_EQ(after.Bankrupcy, paid ? 1 : 0);
    // 0 stands for a player who has never been paid.
    EXPECT_EQ(db->LastActed(after, game::ActionPity), paid ? kNow : 0);
    EXPECT_EQ(Saved({p.Nick}).size(), paid ? 1u : 0u);
  }
}

TEST_F(EconomyTest, BankruptCooldownOfTwoHours) {
  MakePlayer("alice", 0);
  EXPECT_EQ(Cmd("alice", "bankrupt"), "here's some pity money. you've been bankrupt 1 times.");
  Player p = Load("alice");
  // The payout left 50 coins, which would be refused as too rich. With 3, only the cooldown can
  // refuse.
  p.Coins = 3;
  db->Update(p);
  clock.Advance(7199);
  Mark();
  EXPECT_EQ(Cmd("alice", "bankrupt"), "pity is only valid once every 2 hours");
  EXPECT_TRUE(Saved({"alice"}).empty());
  // The refused try leaves the stamp at the first payout, so the two hours still run from there.
  EXPECT_EQ(db->LastActed(p, game::ActionPity), kNow);
  // At exactly 7200 seconds the payout is open again, and 3 coins become 53.
  clock.Advance(1);
  EXPECT_EQ(Cmd("alice", "bankrupt"), "here's some pity money. you've been bankrupt 2 times.");
  EXPECT_EQ(Load("alice").Coins, 53u);
  EXPECT_EQ(db->LastActed(p, game::ActionPity), kNow + 7200);
}

TEST_F(EconomyTest, TooRichLeavesTheCooldownAlone) {
  MakePlayer("alice", 50);
  EXPECT_EQ(Cmd("alice", "bankrupt"), "hmm, with 50 bixcoin, you're too rich. go get poor.");
  // Being refused for wealth sets no stamp, so a player who loses the coins a moment later can
  // still be paid at once.
  EXPECT_EQ(db->LastActed(Load("alice"), game::ActionPity), 0);
}

}  // namespace
}  // namespace bix::testing
