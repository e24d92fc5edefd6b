// The dispatcher: which word reaches which handler, the built-in words, the
// unconscious gate, the help text and the bot's record.
#include <gmock/gmock.h>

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
using ::testing::Not;
using ::testing::StartsWith;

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

// What each word's reply begins with, written from the commands' own texts
// for one world (alice sends, bob is the target, every draw is 0, alice's
// last rest and both players' last mine lie long ago) and not from the
// command table: a row that names another word's handler, or the wrong
// gate, fails against it. `life`: the word needs a conscious sender (alice
// has 10 health); every other word is played by an unconscious alice.
struct Shape {
  std::string word;
  bool life;
  Fields args;
  std::string begins;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"steroid", false, {}, "alice has eaten anabolic steroids. "},
      {"watch", false, {"bob"}, "bob's Strength: 0 (0) / Coins: 100 / Health: 10"},
      {"coins", false, {"bob"}, "bob's bixcoin balance: 100. Mining time credit: 1000000. "},
      {"send",
       false,
       {"bob", "40"},
       "alice sent bob 40 bixcoin. alice has 60 bixcoin, bob has 140 bixcoin"},
      {"rest", false, {}, "bix a nap - have back a random amount of hitpoints (this time it's 1, "},
      {"sleep",
       false,
       {},
       "bix a nap - have back a random amount of hitpoints (this time it's 1, "},
      {"leech",
       false,
       {"bob", "40"},
       "You muster your wealth and feed it to vudo. The deal is done, you took 4 HP from bob. "},
      {"roll", false, {"40"}, "alice rolls the 100 sided die... 1! You win! "},
      {"flip", false, {"40"}, "alice rolls the 100 sided die... 1! You win! "},
      {"dice", false, {"40"}, "1d40 - 1"},
      {"mine", false, {}, "alice mined 50 bixcoin for 1000000 and has 150 bixcoin"},
      {"bankrupt", false, {}, "hmm, with 100 bixcoin, you're too rich. go get poor."},
      {"heal",
       false,
       {"bob", "40"},
       "alice throws 40 on the dirt. vudo picks it up and waves their hand across bob, healing "
       "them. bob now has 11 health."},
      {"ping", false, {}, ",beef"},
      {"strongest", false, {}, "stronk: "},
      {"healthiest", false, {}, "healthy: "},
      {"losers", false, {}, "bixcoin losers: "},
      {"richest", false, {}, "bixcoin holders: "},
      {"bankruptest", false, {}, "times bankrupt: "},
      {"help", false, {}, kHelp},
      {"source", false, {}, "https://src"},
      {"riot", true, {}, "The proletariat have been hunted down by the secret police"},
      {"bench", true, {}, "alice benches 50bixts for 0 reps, do u even lift bro?"},
      {"steal",
       true,
       {"bob", "40"},
       "alice is trying to steal 40 bixcoin from bob... You did it! Sneaky bastard!"},
      {"frame",
       true,
       {"bob", "40"},
       "alice rolls a d6 to frame bob with 40 bixcoin: It's a 1! (<3 wins). You frame bob "},
      {"punch",
       true,
       {"bob"},
       "alice rolls a d6... alice fumbles, and punches themselves in confusion! "},
  };
  return shapes;
}

Fields WithArgs(const std::string& word, const Fields& args) {
  Fields fields{word};
  fields.insert(fields.end(), args.begin(), args.end());
  return fields;
}

TEST(DispatchTest, EveryWordReachesItsHandler) {
  // The shapes name the table's words, each once.
  std::vector<std::string> table_words, shape_words;
  for (const game::Command& c : BixGame::Commands()) table_words.emplace_back(c.Word);
  for (const Shape& s : Shapes()) shape_words.push_back(s.word);
  std::sort(table_words.begin(), table_words.end());
  std::sort(shape_words.begin(), shape_words.end());
  EXPECT_EQ(shape_words, table_words);

  for (const Shape& s : Shapes()) {
    for (const std::string& word : {s.word, Upper(s.word)}) {
      const Fields fields = WithArgs(word, s.args);
      World sender(s.life ? 10 : 0);
      EXPECT_THAT(sender.Dispatch(fields), StartsWith(s.begins)) << word;
      if (s.life) {
        World unconscious_sender(0);
        EXPECT_EQ(unconscious_sender.Dispatch(fields), game::unconscious) << word;
      }
    }
  }
}

TEST(DispatchTest, ShapesTellEveryHandlerApart) {
  // No handler but a word's own answers that word's arguments as its shape
  // begins, so a row bound to any other handler fails the test above. One
  // world takes every call in turn: what a call changes cannot give another
  // handler the fixed text a shape begins with.
  for (const Shape& s : Shapes()) {
    const game::Command* own = BixGame::FindCommand(s.word);
    ASSERT_NE(own, nullptr) << s.word;
    World world(s.life ? 10 : 0);
    for (int i = 0; i < 64; ++i) world.random.Push(0);  // for every handler in turn
    const Fields fields = WithArgs(s.word, s.args);
    for (const game::Command& other : BixGame::Commands()) {
      if (other.Handler == nullptr || other.Handler == own->Handler) continue;
      EXPECT_THAT(world.Call(other.Handler, fields), Not(StartsWith(s.begins)))
          << s.word << " answered by the handler of " << other.Word;
    }
  }
}

// The routed call is the row's handler, called with the fields as typed
// (word 0 not lower-cased), and it leaves what a direct call leaves.
TEST(DispatchTest, EveryWordPassesItsFieldsAsTyped) {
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

TEST_F(DispatcherTest, CommandWordsAreLowerCasedAsUnicode) {
  Player p = MakePlayer("alice");
  Mark();
  // The Kelvin sign lower-cases to k.
  EXPECT_EQ(Run(p, "BAN\u212ARUPT"), "hmm, with 100 bixcoin, you're too rich. go get poor.");
  EXPECT_THAT(Run(p, "ban\u212Aruptest"), StartsWith("times bankrupt: "));
  // Full-width letters lower-case to full-width letters, and bytes that are
  // no UTF-8 stay as they are: no word, no reply.
  for (const char* text :
       {"\uFF30\uFF29\uFF2E\uFF27", "\uFF50\uFF49\uFF4E\uFF47", "\xFFping", "PING\xC3"}) {
    EXPECT_EQ(Run(p, text), "") << text;
  }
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
