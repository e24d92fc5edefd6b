// The five lists: entry format, order, at most ten, negative and large
// values, the joiner that keeps nicks from highlighting, and the bot's place.
#include <utf8proc.h>

#include <cstdint>
#include <limits>
#include <string>

#include "game_fixture.h"

namespace bix::testing {
namespace {

using game::BixGame;
using store::Player;

const std::string kZw = "\xE2\x80\x8C";  // U+200C

TEST(CleanNickTest, JoinerAfterTheFirstCharacter) {
  const struct {
    std::string nick, clean;
  } cases[] = {
      {"bob", "b" + kZw + "ob"},
      {"a", "a" + kZw},
      {"", ""},
      {"\xC3\xA9mile", "\xC3\xA9" + kZw + "mile"},                          // é, two bytes
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5" + kZw + "\xE6\x9C\xAC"},  // 日本
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80" + kZw + "x"},                // an emoji, four bytes
      // A first byte that starts no valid character is written as the
      // character of its value, U+0080 to U+00FF; the rest stays as it is.
      {"\xFF"
       "ab",
       "\xC3\xBF" + kZw + "ab"},
      {"\x80"
       "ab",
       "\xC2\x80" + kZw + "ab"},
      {"\xC3", "\xC3\x83" + kZw},
      {"\xC3"
       "a",
       "\xC3\x83" + kZw + "a"},
      {"\xED\xA0\x80", "\xC3\xAD" + kZw + "\xA0\x80"},  // an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(BixGame::CleanNick(c.nick), c.clean) << c.nick;
}

TEST(CleanNickTest, EveryInvalidFirstByteBecomesValidUtf8) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string nick = std::string(1, static_cast<char>(b)) + "\xFF";  // never valid here
    const std::string clean = BixGame::CleanNick(nick);
    // Two bytes of UTF-8 for the code point b, the joiner, the rest unchanged.
    const std::string two = {static_cast<char>(0xC0 | (b >> 6)),
                             static_cast<char>(0x80 | (b & 0x3F))};
    EXPECT_EQ(clean, two + kZw + "\xFF") << b;
    utf8proc_int32_t cp = 0;
    EXPECT_EQ(utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), 2, &cp), 2)
        << b;
    EXPECT_EQ(cp, b);
  }
}

TEST(PrintTwoTest, SignedAndUnsigned) {
  EXPECT_EQ(BixGame::PrintTwo("bob", int64_t{-3}), "b" + kZw + "ob (-3) ");
  EXPECT_EQ(BixGame::PrintTwo("a", int64_t{7}), "a" + kZw + " (7) ");
  EXPECT_EQ(BixGame::PrintTwo("bob", std::numeric_limits<int64_t>::min()),
            "b" + kZw + "ob (-9223372036854775808) ");
  EXPECT_EQ(BixGame::PrintTwo("bob", std::numeric_limits<uint64_t>::max()),
            "b" + kZw + "ob (18446744073709551615) ");
}

// A list that must be cut ends after its last whole entry; a limit inside
// the first entry falls back to a character boundary.
TEST(WholeEntriesCutTest, CutsAfterTheLastWholeEntry) {
  const std::string list = "stronk: " + BixGame::PrintTwo("bob", int64_t{12}) +
                           BixGame::PrintTwo("al", int64_t{-3}) +
                           BixGame::PrintTwo("c", int64_t{7});
  const size_t first = 8 + 1 + 3 + 8;       // "stronk: ", "b", the joiner, "ob (12) "
  const size_t second = first + 1 + 3 + 7;  // "a", the joiner, "l (-3) "
  const struct {
    size_t limit, want;
  } cases[] = {
      {list.size(), list.size()},
      {list.size() - 1, second},
      {second, second},
      {second - 1, first},
      {first + 4, first},
      {9, 9},   // inside the first entry: after "b"
      {10, 9},  // not inside the joiner
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(BixGame::WholeEntriesCut(list, c.limit), c.want);
  }
  for (const char* word : {"losers", "richest", "strongest", "healthiest", "bankruptest"}) {
    EXPECT_TRUE(BixGame::IsLeaderboard(word)) << word;
  }
  EXPECT_FALSE(BixGame::IsLeaderboard("ping"));
}

class LeaderboardsTest : public GameTest {
 protected:
  void Make(const std::string& nick, uint64_t coins, int64_t health, int64_t anarchy, uint64_t lost,
            int64_t bankrupt) {
    Player p = MakePlayer(nick, coins, health);
    p.Anarchy = anarchy;
    p.CoinsLost = lost;
    p.Bankrupcy = bankrupt;
    db->Update(p);
  }
  std::string Say(const std::string& word) {
    Player p = Load("ann");
    return Run(p, word);
  }
  static std::string E(const std::string& nick, const std::string& value) {
    return BixGame::CleanNick(nick) + " (" + value + ") ";
  }
};

TEST_F(LeaderboardsTest, FiveListsInOrder) {
  // The bot's own record ("vudo": 100 coins, 0 in every other number) takes
  // part in every list but the richest.
  Make("ann", 500, -3, -10, 7, 2);
  Make("bo", 50, 20, 30, 0, 0);
  Make("cy", 900, 5, 1, 9223372036854775807ULL, 5);
  EXPECT_EQ(Say("strongest"),
            "stronk: " + E("bo", "30") + E("cy", "1") + E("vudo", "0") + E("ann", "-10"));
  EXPECT_EQ(Say("healthiest"),
            "healthy: " + E("bo", "20") + E("cy", "5") + E("vudo", "0") + E("ann", "-3"));
  const std::string losers = Say("losers");
  EXPECT_EQ(losers.rfind("bixcoin losers: " + E("cy", "9223372036854775807") + E("ann", "7"), 0),
            0u)
      << losers;
  EXPECT_NE(losers.find(E("vudo", "0")), std::string::npos);
  const std::string bankrupt = Say("bankruptest");
  EXPECT_EQ(bankrupt.rfind("times bankrupt: " + E("cy", "5") + E("ann", "2"), 0), 0u) << bankrupt;
  EXPECT_NE(bankrupt.find(E("vudo", "0")), std::string::npos);
  EXPECT_EQ(Say("RICHEST"), "bixcoin holders: " + E("cy", "900") + E("ann", "500") + E("bo", "50"));
}

TEST_F(LeaderboardsTest, AtMostTenAndEmpty) {
  EXPECT_EQ(game->TopTen(), "");
  MakePlayer("ann", 0);
  Player ann = Load("ann");
  EXPECT_EQ(Run(ann, "richest"), "bixcoin holders: " + E("ann", "0"));
  for (int i = 1; i <= 12; ++i) Make("p" + std::to_string(i), 1000 + i, 100 + i, 0, 0, 0);
  std::string expected = "healthy: ";
  for (int i = 12; i >= 3; --i) expected += E("p" + std::to_string(i), std::to_string(100 + i));
  EXPECT_EQ(Run(ann, "healthiest"), expected);
  expected = "bixcoin holders: ";
  for (int i = 12; i >= 3; --i) expected += E("p" + std::to_string(i), std::to_string(1000 + i));
  EXPECT_EQ(Run(ann, "richest"), expected);
}

TEST_F(LeaderboardsTest, RichestLeavesOutTheBotEvenWhenRichest) {
  Player bot = Load("vudo");
  bot.Coins = 1'000'000;
  db->Update(bot);
  Make("ann", 10, 0, 0, 0, 0);
  EXPECT_EQ(Say("richest"), "bixcoin holders: " + E("ann", "10"));
}

}  // namespace
}  // namespace bix::testing
