// The dispatcher: which word reaches which handler, the built-in words, the
// unconscious gate, the help text and the bot's record.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bix/core/unicode.h"
#include "game_fixture.h"

namespace bix::testing {
namespace {

using game::BixGame;
using game::CommandHandler;
using game::Fields;
using store::Player;

constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();

const std::string kHelp =
#include "help_text.inc"
    ;

// The row a word plays, through an alias to its command's.
const game::Command& Row(const game::Command& c) { return *BixGame::FindCommand(c.Word); }

// A whole game of its own, so one command can be played through the
// dispatcher in one world and by a direct call in another from equal state.
struct World {
  TempDir dir;
  FixedClock clock{1'800'000'000};
  ScriptedRandom random;
  std::ostringstream log;
  std::unique_ptr<store::BixDb> db;
  std::unique_ptr<BixGame> game;

  explicit World(int64_t sender_health) {
    db = std::move(*store::BixDb::Open(dir.File("bix.db"), clock, log, "vudo"));
    game = std::make_unique<BixGame>("vudo", *db, clock, random,
                                     game::GameSettings{"bot.example.org", "https://src"});
    for (auto [nick, health] :
         {std::pair<std::string, int64_t>{"alice", sender_health}, {"bob", int64_t{10}}}) {
      Player p = db->User(nick, nick + ".host");
      p.Health = health;
      p.LastRested = 1'700'000'000;
      p.LastMined = 1'799'000'000;
      db->Update(p);
    }
    // Zero lies below every bound, so any handler's draws are served.
    for (int i = 0; i < 32; ++i) random.Push(0);
  }
  std::string Dispatch(const Fields& fields) {
    Player alice = db->UserByNick("alice").value();
    return game->Msg(alice, fields).value_or("");
  }
  std::string Call(CommandHandler h, const Fields& fields) {
    Player alice = db->UserByNick("alice").value();
    return (game.get()->*h)(alice, fields);
  }
};

// The rows and draws a command leaves behind, stamps aside.
std::string State(World& w) {
  std::ostringstream out;
  for (const char* nick : {"alice", "bob", "vudo"}) {
    Player p = w.db->UserByNick(nick).value();
    out << nick << ' ' << p.Coins << ' ' << p.Health << ' ' << p.Anarchy << ' ' << p.CoinsLost
        << ' ' << p.Bankrupcy << ' ' << p.LastMined << ' ' << p.LastRested << ' '
        << w.db->LastActed(p, game::ActionPity) << ' ' << w.db->LastActed(p, game::ActionBench)
        << ' ' << w.db->LastActed(p, game::ActionRiot) << ' ' << w.game->OnSteroids(nick) << '\n';
  }
  out << "draws left " << w.random.Remaining();
  return out.str();
}

std::string Upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

TEST(DispatchTest, EveryWordReachesItsHandler) {
  for (const game::Command& c : BixGame::Commands()) {
    const bool life = Row(c).Admits == game::Gate::Conscious;
    for (const std::string& word : {std::string(c.Word), Upper(std::string(c.Word))}) {
      for (const Fields& args : {Fields{}, Fields{"bob"}, Fields{"bob", "40"}}) {
        Fields fields{word};
        fields.insert(fields.end(), args.begin(), args.end());
        // Life words need a conscious sender; ordinary ones work without.
        World routed(life ? 10 : 0), direct(life ? 10 : 0);
        const std::string reply = routed.Dispatch(fields);
        EXPECT_EQ(reply, direct.Call(Row(c).Handler, fields)) << word << " " << args.size();
        EXPECT_EQ(State(routed), State(direct)) << word << " " << args.size();
      }
    }
  }
}

TEST(DispatchTest, AliasesPlayAsTheirCommands) {
  for (const auto& [alias, command] : {std::pair{"sleep", "rest"}, std::pair{"flip", "roll"}}) {
    World a(10), b(10);
    EXPECT_EQ(a.Dispatch({alias, "40", "7"}), b.Dispatch({command, "40", "7"})) << alias;
    EXPECT_EQ(State(a), State(b)) << alias;
  }
}

using DispatcherTest = GameTest;

TEST_F(DispatcherTest, BuiltInWords) {
  Player p = MakePlayer("alice");
  const struct {
    std::string text, reply;
  } cases[] = {
      {"ping", ",beef"},
      {"PiNG", ",beef"},
      {"source", "https://example.org/bixbot"},
      {"SOURCE", "https://example.org/bixbot"},
      {"help", kHelp},
      {"HELP", kHelp},
      // No table holds these: no reply at all.
      {"bix", ""},
      {"", ""},
      {"nosuchword", ""},
      {"pingx", ""},
  };
  Mark();
  for (const auto& c : cases) EXPECT_EQ(Run(p, c.text), c.reply) << c.text;
  EXPECT_EQ(random.Bounds().size(), 0u);
  EXPECT_TRUE(Saved({"alice", "vudo"}).empty());
}

TEST_F(DispatcherTest, HelpListsTwentyTwoWords) {
  const std::string help = game->help();
  EXPECT_EQ(help, kHelp);
  size_t words = 1;
  for (size_t at = help.find(", "); at != std::string::npos; at = help.find(", ", at + 2)) ++words;
  EXPECT_EQ(words, 22u);
  EXPECT_NE(help.find("ping, strongest, healthiest, losers, richest, bankruptest"),
            std::string::npos);
}

TEST_F(DispatcherTest, UnconsciousSenderIsKeptFromLifeCommands) {
  // The gated rows are the life commands: help's last five words.
  std::string life;
  for (const game::Command& c : BixGame::Commands()) {
    if (c.Admits == game::Gate::Conscious) life += (life.empty() ? "" : ", ") + std::string(c.Word);
  }
  EXPECT_TRUE(kHelp.ends_with(", " + life)) << life;
  EXPECT_EQ(std::count(life.begin(), life.end(), ','), 4);

  MakePlayer("bob");
  for (int64_t health : {int64_t{0}, int64_t{-5}, kMinI}) {
    Player p = MakePlayer("alice", 100, health);
    Mark();
    for (const game::Command& c : BixGame::Commands()) {
      if (c.Admits != game::Gate::Conscious) continue;
      for (const std::string& word : {std::string(c.Word), Upper(std::string(c.Word))}) {
        EXPECT_EQ(Run(p, word + " bob 40"), game::unconscious) << word << " " << health;
      }
    }
    EXPECT_EQ(random.Bounds().size(), 0u);
    EXPECT_TRUE(Saved({"alice", "bob", "vudo"}).empty());
  }
  // Health 1 is enough: the handler is reached and answers.
  Player p = MakePlayer("alice", 100, 1);
  EXPECT_EQ(Run(p, "punch"), "punch <target> pls");
}

TEST_F(DispatcherTest, BotRecordIsLoadedOrCreatedOnce) {
  Player bot = Load("vudo");
  ASSERT_NE(bot.ID, 0u);
  EXPECT_EQ(bot.Host, "bot.example.org");
  EXPECT_EQ(bot.Coins, 100u);
  EXPECT_EQ(game->me(), bot);
  // A second start finds the same row.
  BixGame again("vudo", *db, clock, random, game::GameSettings{"bot.example.org", ""});
  EXPECT_EQ(again.me().ID, bot.ID);
}

}  // namespace
}  // namespace bix::testing
