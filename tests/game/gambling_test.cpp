// roll (flip) and dice: checks in order, the die-size rules, win/loss at the
// boundary, the lottery, the rows written, the bot's winnings, and sizes up
// to 2^64 - 1.
#include <cstdint>
#include <limits>
#include <string>

#include "game_fixture.h"
#include "support/test_random.h"

namespace bix::testing {
namespace {

using store::Player;

// Sends roll, flip and dice messages through the dispatcher with scripted draws, then compares the
// reply, the stored rows and the order of their saves. A draw is zero-based and the face shown is
// the draw plus one, so a scripted 48 appears as 49. The script also records the bounds it was
// asked for, which shows how many draws a command made and from what range. The cases of a table
// share one database, so a loop has to put back whatever an earlier case changed. Mark() must come
// after that setup, or the setup's own saves would be counted.
constexpr uint64_t kMaxCoins = store::kMaxStoredCoins;
// The largest size word that still parses, 2^64 - 1. It is about twice kMaxCoins, which is 2^63 -
// 1, and the two limits switch different rules of the die.
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();

// This and kLose stop just before the balance: a case appends "130 bixcoin" here, or "70 bixcoin
// left..." to kLose. The comparison is byte for byte, trailing space included.
const std::string kWin = "You win! \xE2\x97\x95 \xE2\x97\xA1 \xE2\x97\x95 total: ";
const std::string kLose = "You lose! \xE2\x89\xA7\xE3\x83\xAE\xE2\x89\xA6 ";
// Complete as it stands, because this reply shows no balance; the doubled coins have to be checked
// in the stored row.
const std::string kLottery =
    "You won the bixtery! Your bet was ignored, but your bank balance was doubled!";

class GamblingTest : public GameTest {
 protected:
  // Writes the row through the database and not through the game, so the copy behind game->me()
  // may be out of date until a command refreshes it.
  void SetBot(uint64_t coins) {
    Player bot = Load("vudo");
    bot.Coins = coins;
    db->Update(bot);
  }
};

// The stake is parsed before anything is drawn: "roll -5 1000" is refused with no draw, although a
// size of 1000 would otherwise ask for a lottery number.
TEST_F(GamblingTest, RollRefusalsInOrder) {
  MakePlayer("alice", 100);
  const std::string usage =
      "roll <bixcoin> pls - u must score < 50 if u want 2 win. u can also pick the dice size";
  const struct {
    std::string text, reply;
    size_t draws;
  } cases[] = {
      {"roll", usage, 0},
      {"flip", usage, 0},
      {"roll x", "bix kinda number is x", 0},
      {"roll -5 1000", "bix kinda number is -5", 0},
      {"roll 101", "bix? brokeass", 0},
      // The lottery number is drawn before the stake test, then thrown away.
      {"roll 101 1000", "bix? brokeass", 1},
  };
  // Set once before the loop, so the single Saved() check at the end covers all the refusals
  // together.
  Mark();
  for (const auto& c : cases) {
    // Assigning to the fixture's member keeps the object the game was built with and clears the
    // recorded bounds. One value is enough, since no refusal here gets as far as the roll itself.
    random = ScriptedRandom{0};
    EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
    EXPECT_EQ(random.Bounds().size(), c.draws) << c.text;
  }
  EXPECT_TRUE(Saved({"alice", "vudo"}).empty());
}

// A size that is missing, below 2 or unreadable falls back to 100 and is not refused. Sizes from
// 101 up to kMaxCoins draw twice from the same bound, first for the lottery and then for the roll.
TEST_F(GamblingTest, DieSizeRules) {
  // The size word decides the bound of the roll, and whether a lottery
  // number is drawn first.
  const struct {
    std::string size;
    std::deque<uint64_t> bounds;
    std::string shown;
  } cases[] = {
      {"", {100}, "100"},
      {"0", {100}, "100"},
      {"1", {100}, "100"},
      {"x", {100}, "100"},
      {"99999999999999999999", {100}, "100"},
      {"2", {2}, "2"},
      {"3", {3}, "3"},
      {"100", {100}, "100"},
      {"101", {101, 101}, "101"},
      {"1000", {1000, 1000}, "1000"},
      {"9223372036854775807", {kMaxCoins, kMaxCoins}, "9223372036854775807"},
      // Beyond the signed range: no lottery, and the size is shown as typed.
      {"9223372036854775808", {kMaxCoins + 1}, "9223372036854775808"},
      {"18446744073709551615", {kMaxU}, "18446744073709551615"},
  };
  // One player serves the whole table: with a stake of 0 and no lottery win, the balance stays at
  // 100 from case to case.
  MakePlayer("alice", 100);
  for (const auto& c : cases) {
    // A lottery number of 2 when one is drawn, then a roll of 1.
    random = c.bounds.size() == 2 ? ScriptedRandom{1, 0} : ScriptedRandom{0};
    // For the empty size the text ends in a blank, which Run drops when it splits the words, so
    // the command sees no size word at all.
    const std::string reply = Cmd("alice", "roll 0 " + c.size);
    EXPECT_EQ(random.Bounds(), c.bounds) << c.size;
    // rfind with position 0 is a prefix test. The outcome after the dots depends on the size, and
    // RollOutcomes covers it.
    EXPECT_EQ(reply.rfind("alice rolls the " + c.shown + " sided die... ", 0), 0u) << reply;
  }
}

// The cases fit a win when the roll is below size / 2 in whole numbers. For 3 that is 1, so a roll
// of 1 loses; for 4 it is 2, so a roll of 1 wins. A win is not paid by the bot, whose coins stay
// at 100, while a loss moves the stake to the bot.
TEST_F(GamblingTest, RollOutcomes) {
  const struct {
    std::string text;
    std::vector<uint64_t> draws;  // lottery number first, when drawn
    uint64_t coins;
    std::string reply;
    uint64_t coins_after, lost_after, bot_after;
    // In order of saving. A loss writes the bot before the player; a win or a lottery hit writes
    // the player alone.
    std::vector<std::string> saved;
  } cases[] = {
      // Default die: under 50 wins, 50 loses.
      {.text = "roll 30",
       .draws = {48},
       .coins = 100,
       .reply = "alice rolls the 100 sided die... 49! " + kWin + "130 bixcoin",
       .coins_after = 130,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      {.text = "roll 30",
       .draws = {49},
       .coins = 100,
       .reply = "alice rolls the 100 sided die... 50! " + kLose + "70 bixcoin left...",
       .coins_after = 70,
       .lost_after = 30,
       .bot_after = 130,
       .saved = {"vudo", "alice"}},
      {.text = "flip 30",
       .draws = {0},
       .coins = 100,
       .reply = "alice rolls the 100 sided die... 1! " + kWin + "130 bixcoin",
       .coins_after = 130,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      {.text = "roll 30",
       .draws = {99},
       .coins = 100,
       .reply = "alice rolls the 100 sided die... 100! " + kLose + "70 bixcoin left...",
       .coins_after = 70,
       .lost_after = 30,
       .bot_after = 130,
       .saved = {"vudo", "alice"}},
      // The whole balance may be staked.
      {.text = "roll 100",
       .draws = {49},
       .coins = 100,
       .reply = "alice rolls the 100 sided die... 50! " + kLose + "0 bixcoin left...",
       .coins_after = 0,
       .lost_after = 100,
       .bot_after = 200,
       .saved = {"vudo", "alice"}},
      // A stake of 0: a win shows the balance, a loss still writes both rows.
      {.text = "roll 0",
       .draws = {3},
       .coins = 100,
       .reply = "alice rolls the 100 sided die... 4! " + kWin + "100 bixcoin",
       .coins_after = 100,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      {.text = "roll 0",
       .draws = {60},
       .coins = 100,
       .reply = "alice rolls the 100 sided die... 61! " + kLose + "100 bixcoin left...",
       .coins_after = 100,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"vudo", "alice"}},
      // A die of 2 or 3 never wins.
      {.text = "roll 10 2",
       .draws = {0},
       .coins = 100,
       .reply = "alice rolls the 2 sided die... 1! " + kLose + "90 bixcoin left...",
       .coins_after = 90,
       .lost_after = 10,
       .bot_after = 110,
       .saved = {"vudo", "alice"}},
      {.text = "roll 10 3",
       .draws = {0},
       .coins = 100,
       .reply = "alice rolls the 3 sided die... 1! " + kLose + "90 bixcoin left...",
       .coins_after = 90,
       .lost_after = 10,
       .bot_after = 110,
       .saved = {"vudo", "alice"}},
      {.text = "roll 10 4",
       .draws = {0},
       .coins = 100,
       .reply = "alice rolls the 4 sided die... 1! " + kWin + "110 bixcoin",
       .coins_after = 110,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      // The lottery: the roll equals the lottery number.
      {.text = "roll 40 1000",
       .draws = {6, 6},
       .coins = 100,
       .reply = "alice rolls the 1000 sided die... 7! " + kLottery,
       .coins_after = 200,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      {.text = "roll 0 101",
       .draws = {100, 100},
       .coins = 100,
       .reply = "alice rolls the 101 sided die... 101! " + kLottery,
       .coins_after = 200,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      {.text = "roll 40 1000",
       .draws = {6, 7},
       .coins = 100,
       .reply = "alice rolls the 1000 sided die... 8! " + kWin + "140 bixcoin",
       .coins_after = 140,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      // Wins and doubling stop at the store's limit.
      {.text = "roll 10",
       .draws = {0},
       .coins = kMaxCoins - 5,
       .reply = "alice rolls the 100 sided die... 1! " + kWin + "9223372036854775807 bixcoin",
       .coins_after = kMaxCoins,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
      {.text = "roll 0 1000",
       .draws = {0, 0},
       .coins = kMaxCoins - 5,
       .reply = "alice rolls the 1000 sided die... 1! " + kLottery,
       .coins_after = kMaxCoins,
       .lost_after = 0,
       .bot_after = 100,
       .saved = {"alice"}},
  };
  for (const auto& c : cases) {
    SetBot(100);
    Player p = MakePlayer("alice", c.coins);
    // MakePlayer sets coins and health but not this field, so the 30 lost in the second case would
    // otherwise still be there in the third.
    p.CoinsLost = 0;
    db->Update(p);
    random = ScriptedRandom();
    for (uint64_t d : c.draws) random.Push(d);
    Mark();
    EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
    // Together with the reply this shows that the lottery number was really consumed, and not
    // skipped with its value taken as the roll.
    EXPECT_EQ(random.Remaining(), 0u) << c.text;
    Player after = Load("alice");
    EXPECT_EQ(after.Coins, c.coins_after) << c.text;
    EXPECT_EQ(after.CoinsLost, c.lost_after) << c.text;
    EXPECT_EQ(Load("vudo").Coins, c.bot_after) << c.text;
    EXPECT_EQ(Saved({"alice", "vudo"}), c.saved) << c.text;
    // Two saved rows mean a loss, the one outcome here that credits the bot, so the game's
    // in-memory copy must now agree with the stored row.
    if (c.saved.size() == 2) {
      EXPECT_EQ(game->me().Coins, c.bot_after) << c.text;
    }
  }
}

TEST_F(GamblingTest, BotWinningsAndLossesStopAtTheLimit) {
  // Room for one more coin, so a stake of 50 would pass the limit by 49. The player still pays the
  // full 50.
  SetBot(kMaxCoins - 1);
  Player p = MakePlayer("alice", 100);
  // Two below the limit: adding the lost 50 has to stop at kMaxCoins, since a larger count is
  // beyond what the store holds.
  p.CoinsLost = kMaxCoins - 2;
  db->Update(p);
  random.Push(80);
  EXPECT_EQ(Cmd("alice", "roll 50"),
            "alice rolls the 100 sided die... 81! " + kLose + "50 bixcoin left...");
  EXPECT_EQ(Load("vudo").Coins, kMaxCoins);
  EXPECT_EQ(Load("alice").CoinsLost, kMaxCoins);
}

TEST_F(GamblingTest, StakesThatReachedTheBotByOtherPathsAreKept) {
  // The bot's row gains coins by a send and by a heal of the bot; a later
  // loss must add to those, not write back the old in-memory copy.
  MakePlayer("alice", 1000);
  EXPECT_EQ(Cmd("alice", "send vudo 40"),
            "alice sent vudo 40 bixcoin. alice has 960 bixcoin, vudo has 140 bixcoin");
  // Health rises by one for each whole 30 coins, so 60 gives 2. These coins go to nobody, which is
  // why the bot's balance stays at 140 here.
  Cmd("alice", "heal vudo 60");
  random.Push(70);
  Cmd("alice", "roll 25");
  Player bot = Load("vudo");
  // 100 at the start, 40 sent and 25 lost to it by the roll. Writing back a copy from before the
  // send would give 125 and also undo the healing.
  EXPECT_EQ(bot.Coins, 165u);
  EXPECT_EQ(bot.Health, 2);
  EXPECT_EQ(game->me().Coins, 165u);
  EXPECT_EQ(Load("alice").Coins, 1000u - 40 - 60 - 25);
}

TEST_F(GamblingTest, TheBotsOwnRowRollingIsOneRecord) {
  // A sender whose record is the bot's own row (its host matched): the stake
  // leaves and returns to the same row.
  SetBot(100);
  Player bot = Load("vudo");
  random.Push(70);
  // The 30 is taken and credited again before the reply is built, so the text shows 100 and not
  // 70. Handling sender and bot as two separate copies would let the later save erase the other's
  // change.
  EXPECT_EQ(Run(bot, "roll 30"),
            "vudo rolls the 100 sided die... 71! " + kLose + "100 bixcoin left...");
  Player after = Load("vudo");
  EXPECT_EQ(after.Coins, 100u);
  // The loss is counted even though the balance ends where it began.
  EXPECT_EQ(after.CoinsLost, 30u);
  EXPECT_EQ(game->me(), after);
}

TEST_F(GamblingTest, UnconsciousSenderMayGamble) {
  MakePlayer("alice", 100, -3);
  random.Push(10);
  EXPECT_EQ(Cmd("alice", "roll 5"), "alice rolls the 100 sided die... 11! " + kWin + "105 bixcoin");
  random.Push(0);
  EXPECT_EQ(Cmd("alice", "dice"), "1d6 - 1");
}

// Unlike roll, dice accepts 0 and 1 as sizes and falls back to 6 for a word that is no number or
// exceeds 64 bits. Words after the size are ignored.
TEST_F(GamblingTest, Dice) {
  const struct {
    std::string text;
    // The highest draw is bound - 1, so adding one for the face gives kMaxU at most and cannot
    // wrap to 0.
    uint64_t bound, draw;
    std::string reply;
  } cases[] = {
      {"dice", 6, 0, "1d6 - 1"},
      {"dice", 6, 5, "1d6 - 6"},
      {"DICE 20 extra", 20, 19, "1d20 - 20"},
      {"dice 1", 1, 0, "1d1 - 1"},
      {"dice x", 6, 2, "1d6 - 3"},
      {"dice 18446744073709551616", 6, 2, "1d6 - 3"},
      {"dice 0", 0, 0, "1d0 - 1"},
      {"dice 9223372036854775808", 9223372036854775808ULL, 9223372036854775807ULL,
       "1d9223372036854775808 - 9223372036854775808"},
      {"dice 18446744073709551615", kMaxU, kMaxU - 1,
       "1d18446744073709551615 - 18446744073709551615"},
  };
  MakePlayer("alice", 100);
  Mark();
  for (const auto& c : cases) {
    random = ScriptedRandom();
    random.Push(c.draw);
    EXPECT_EQ(Cmd("alice", c.text), c.reply) << c.text;
    // Exactly one draw, with the size passed on unchanged. Even a size of 0 reaches the source,
    // whereas RandInt answers 0 without asking it.
    EXPECT_EQ(random.Bounds(), std::deque<uint64_t>{c.bound}) << c.text;
  }
  EXPECT_TRUE(Saved({"alice", "vudo"}).empty());
}

}  // namespace
}  // namespace bix::testing
