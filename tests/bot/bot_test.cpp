// The bot driven through its real IRC client over an in-memory connection:
// lines in, lines out, rows in a temporary bix.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "bix/bot/bix_bot.h"
#include "bix/net/monotonic_clock.h"
#include "support/memory_transport.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"
#include "support/test_settings.h"

namespace bix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BotTest : public ::testing::Test {
 protected:
  static constexpr const char* kAdmin = ":boss!b@admin.example.org";
  static constexpr const char* kAlice = ":Alice!a@alice.example.net";

  BotTest() { Build(false); }

  // A bot over a fresh connection (the same bix.db).
  void Build(bool autojoin) {
    bot_.reset();
    auto conn = std::make_unique<testing::MemoryTransport>();
    conn_ = conn.get();
    BotSettings o = testing::TestSettings(dir_.File("bix.db"));
    o.Config.IgnoredHosts.push_back("admin.example.org");
    o.AutoJoin = autojoin;
    auto bot = BixBot::NewBixBot(std::move(o), std::move(conn), clock_, random_, out_);
    EXPECT_TRUE(bot) << bot.error();
    if (bot) bot_ = std::move(*bot);
  }

  // Feeds the lines, runs the conversation to its end and returns what the
  // bot wrote after its two registration lines.
  std::vector<std::string> Play(const std::vector<std::string>& lines) {
    for (const auto& l : lines) conn_->Feed(l + "\r\n");
    bot_->Run();
    std::vector<std::string> written = conn_->Lines();
    EXPECT_GE(written.size(), 2u);
    written.erase(written.begin(), written.begin() + std::min<size_t>(2, written.size()));
    return written;
  }

  int64_t CountPlayers() {
    return std::stoll(testing::ReadOne(dir_.File("bix.db"), "select count(*) from players"));
  }

  testing::TempDir dir_;
  FixedClock clock_{1'800'000'000};
  ScriptedRandom random_;
  std::ostringstream out_;
  testing::MemoryTransport* conn_;
  std::unique_ptr<BixBot> bot_;
};

TEST_F(BotTest, RegistersAndEndsWithTheClosingLine) {
  EXPECT_THAT(Play({}), IsEmpty());
  EXPECT_THAT(conn_->Lines(), ElementsAre("NICK :vudo", "USER bix 0.0.0.0 0.0.0.0 :bix"));
  EXPECT_TRUE(out_.str().ends_with("Error returned while running client: EOF\n")) << out_.str();
  EXPECT_TRUE(conn_->closed());
}

TEST_F(BotTest, EveryPingIsAnsweredTwice) {
  EXPECT_THAT(Play({"PING :tok", ":srv PING :x y", "PING a b", "PING"}),
              ElementsAre("PONG tok", "PONG tok", ":srv PONG :x y", "PONG :x y", "PONG a b",
                          "PONG a", "PONG"));
}

// A PONG is never relayed, so it only has to fit 512 bytes: a long token
// comes back whole in both answers, also when the server has named the bot
// with a nick too long to leave any room for a reply.
TEST_F(BotTest, LongPingTokensComeBackWhole) {
  const std::string tok(455, 't');
  const std::string huge_nick(600, 'n');
  const struct {
    std::string ping;
    std::string echo, answer;
  } cases[] = {
      {"PING :" + tok, "PONG " + tok, "PONG " + tok},
      {":srv PING :x " + tok, ":srv PONG :x " + tok, "PONG :x " + tok},
      {"PING a " + tok, "PONG a " + tok, "PONG a"},
  };
  for (const std::string& welcome :
       std::vector<std::string>{"", ":srv 001 vudo :Welcome", ":srv 001 " + huge_nick + " :Hi"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(welcome.substr(0, 20) + " / " + c.ping.substr(0, 20));
      Build(false);
      std::vector<std::string> in = {c.ping};
      if (!welcome.empty()) in.insert(in.begin(), welcome);
      EXPECT_THAT(Play(in), ElementsAre(c.echo, c.answer));
    }
  }
}

// With the bot's prefix longer than a line, a reply would be sent empty: it
// is dropped, the console says so once for it, and the PONG still goes out.
TEST_F(BotTest, AReplyWithoutRoomIsDroppedNotSentEmpty) {
  EXPECT_THAT(Play({":srv 001 " + std::string(600, 'n') + " :Hi",
                    std::string(kAlice) + " PRIVMSG #bix :#ping", "PING :after"}),
              ElementsAre("PONG after", "PONG after"));
  EXPECT_NE(out_.str().find("irc: dropped a PRIVMSG: the bot's prefix (a nick of 600 bytes) "
                            "leaves no room for its text\n"),
            std::string::npos)
      << out_.str();
}

// Once the server knows the bot by another nick (vudo_ after a collision at
// registration, or a NICK the server forced), a private message names that
// nick and the reply goes to the sender, never to the bot itself.
TEST_F(BotTest, PrivateRepliesFollowTheBotsNick) {
  const std::string ask = std::string(kAdmin) + " PRIVMSG ";
  EXPECT_THAT(Play({":srv 433 * vudo :in use", ":srv 001 vudo_ :Welcome", ask + "vudo_ :#ping",
                    ":vudo_!~bix@h NICK :Guest4242", ask + "Guest4242 :#ping", ask + "vudo :#ping",
                    ask + "#bix :#ping"}),
              ElementsAre("NICK :vudo_", "PRIVMSG boss ,beef", "PRIVMSG boss ,beef",
                          "PRIVMSG boss ,beef", "PRIVMSG #bix ,beef"));
}

TEST_F(BotTest, JoinsItsChannelsAfterTheWelcomeOnlyWhenAskedTo) {
  const std::vector<std::string> lines = {":srv NOTICE * :hi", ":srv 001 vudo :Welcome",
                                          ":srv 002 vudo :Your host"};
  EXPECT_THAT(Play(lines), IsEmpty());
  Build(true);
  EXPECT_THAT(Play(lines), ElementsAre("JOIN #bix", "JOIN #bixcasino"));
}

// A KICK from a permitted channel: one JOIN 30 s later, never two JOINs of
// one channel within a minute; other KICKs change nothing; a ban answering
// the JOIN is reported and not answered.
TEST_F(BotTest, AKickIsFollowedByOneJoinAfterAWait) {
  for (const bool autojoin : {true, false}) {
    SCOPED_TRACE(autojoin);
    Build(autojoin);
    ManualClock clock;
    std::ostringstream errors;
    conn_->SetClock(&clock);
    bot_->client().SetRuntime({.Clock = &clock, .Console = &out_, .Errors = &errors});
    conn_->Feed(":srv 001 vudo :Welcome\r\n");
    conn_->FeedAt(1'000, ":op!o@h KICK #bix vudo :\33[2Jout\r\n");
    conn_->FeedAt(2'000, ":op!o@h KICK #bix alice :not us\r\n");
    conn_->FeedAt(3'000, ":op!o@h KICK #elsewhere vudo :no\r\n");
    conn_->FeedAt(40'000, ":op!o@h KICK #bix vudo :again\r\n");       // JOIN at 70 s: too soon
    conn_->FeedAt(100'000, ":op!o@h KICK #bix vudo :and again\r\n");  // JOIN at 130 s
    conn_->FeedAt(131'000, ":srv 474 vudo #bix :Cannot join channel (+b)\r\n");
    conn_->FeedAt(300'000, "");
    bot_->Run();
    std::vector<std::pair<int64_t, std::string>> written;
    const std::vector<std::string> lines = conn_->Lines();
    for (size_t i = 2; i < lines.size(); ++i)
      written.emplace_back(conn_->write_times()[i], lines[i]);
    using Timeline = std::vector<std::pair<int64_t, std::string>>;
    if (!autojoin) {
      EXPECT_EQ(written, Timeline{});
      continue;
    }
    EXPECT_EQ(written, (Timeline{{0, "JOIN #bix"},
                                 {0, "JOIN #bixcasino"},
                                 {31'000, "JOIN #bix"},
                                 {130'000, "JOIN #bix"}}));
    EXPECT_NE(out_.str().find("irc: kicked from #bix by op (\\x1b[2Jout); joining again in 30 s\n"),
              std::string::npos)
        << out_.str();
    EXPECT_NE(out_.str().find("irc: kicked from #bix by op (again) within a minute of joining it "
                              "again; not joining by itself\n"),
              std::string::npos)
        << out_.str();
    EXPECT_EQ(errors.str(), "irc: server: 474 #bix Cannot join channel (+b)\n");
  }
}

TEST_F(BotTest, ParseErrorEndsTheConversation) {
  EXPECT_THAT(Play({":srv NOTICE x", "", "PING :never"}), IsEmpty());
  EXPECT_TRUE(
      out_.str().ends_with("Error returned while running client: irc: Cannot parse zero-length "
                           "message\n"))
      << out_.str();
}

TEST_F(BotTest, CommandsAreAnsweredWhereTheyCameFrom) {
  EXPECT_THAT(Play({std::string(kAlice) + " PRIVMSG #bix :#ping",
                    std::string(kAlice) + " privmsg #bixcasino :#PING",
                    std::string(kAdmin) + " PRIVMSG vudo :#ping",
                    ":Boss!b@admin.example.org PRIVMSG vudo :#ping",
                    std::string(kAdmin) + " PRIVMSG #elsewhere :#source"}),
              ElementsAre("PRIVMSG #bix ,beef", "PRIVMSG #bixcasino ,beef", "PRIVMSG boss ,beef",
                          "PRIVMSG Boss ,beef", "PRIVMSG #elsewhere https://example.org/bixbot"));
}

// Texts from an ordinary sender in #bix: whether "#ping" is found after the
// gate's word handling, and whether a player record is made.
TEST_F(BotTest, RoutingOfOrdinaryTexts) {
  struct Case {
    std::string line;
    bool answered;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"PRIVMSG #bix :#ping", true, true},
      {"PRIVMSG #bix :  #ping   10  ", true, true},
      {"PRIVMSG #bix :[relay] #ping", true, true},
      {"PRIVMSG #bix :##ping", false, true},       // command word "#ping"
      {"PRIVMSG #bix :#", false, true},            // one empty word
      {"PRIVMSG #bix :bix ping", false, true},     // the trigger word is the command
      {"PRIVMSG #bix :[relay] bix", false, true},  // relay prefix dropped, "bix"
      {"PRIVMSG #bix :#ping\t10", false, true},    // a tab is part of the word
      {"PRIVMSG #bix :ping", false, false},
      {"PRIVMSG #bix :Bix ping", false, false},
      {"PRIVMSG #bix :bixping", false, false},
      {"PRIVMSG #bix :[relay]", false, false},
      {"PRIVMSG #bix :[a] [b] #ping", false, false},
      {"PRIVMSG #bix :", false, false},
      {"PRIVMSG #bix :   ", false, false},
      {"PRIVMSG #Bix :#ping", false, false},  // channels compare exactly
      {"PRIVMSG #other :#ping", false, false},
      {"PRIVMSG vudo :#ping", false, false},  // only the administrator talks privately
      {"PRIVMSG #bix", false, false},         // no text
      {"PRIVMSG", false, false},
      {"PRIVMSG imp JOIN #c", false, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto conn = std::make_unique<testing::MemoryTransport>();
    auto* raw = conn.get();
    BotSettings o = testing::TestSettings(dir.File("bix.db"));
    o.Config = {{"#bix"}, {}};
    o.Game = {};
    std::ostringstream out;
    auto made = BixBot::NewBixBot(std::move(o), std::move(conn), clock_, random_, out);
    ASSERT_TRUE(made);
    std::unique_ptr<BixBot>& bot = *made;
    raw->Feed(std::string(kAlice) + " " + c.line + "\r\n");
    bot->Run();
    std::vector<std::string> lines = raw->Lines();
    bool answered = lines.size() == 3 && lines[2] == "PRIVMSG #bix ,beef";
    EXPECT_EQ(answered, c.answered) << c.line;
    EXPECT_EQ(lines.size(), c.answered ? 3u : 2u) << c.line;
    bool recorded = bot->Db().UserByNick("alice").has_value();
    EXPECT_EQ(recorded, c.recorded) << c.line;
  }
}

// Two bots answering each other would never stop: a line the server marks
// as another bot's is no command.
TEST_F(BotTest, LinesOfOtherBotsAreNoCommands) {
  EXPECT_THAT(Play({"@bot :otherbot!o@o.host PRIVMSG #bix :#ping",
                    "@inspircd.org/bot :otherbot!o@o.host PRIVMSG #bix :#coins",
                    "@botx=1 :carol!c@c.host PRIVMSG #bix :#ping"}),
              ElementsAre("PRIVMSG #bix ,beef"));
  EXPECT_EQ(CountPlayers(), 2);  // the bot's and carol's
}

TEST_F(BotTest, SenderIsLookedUpByLowerCasedNickAndHostAsGiven) {
  Play({":SomeOne!u@Some.Host PRIVMSG #bix :#coins", ":ÉMILE!u@h2 PRIVMSG #bix :#coins"});
  store::Player p = bot_->Db().UserByNick("someone").value();
  EXPECT_EQ(p.Host, "Some.Host");
  EXPECT_TRUE(bot_->Db().UserByNick("émile").has_value());
}

TEST_F(BotTest, IgnoredHostsGetNothingButTheAdministratorIsNeverIgnored) {
  EXPECT_THAT(Play({":x!u@ignored.example.org PRIVMSG #bix :#ping",
                    std::string(kAdmin) + " PRIVMSG #bix :#ping"}),
              ElementsAre("PRIVMSG #bix ,beef"));
}

TEST_F(BotTest, NobodyPlaysAsTheBot) {
  // Someone else holds the nick "vudo" (the bot registered as vudo_), or
  // comes from the bot's host: the bot's record is theirs by the lookup, so
  // the message is dropped instead of spending the bot's coins.
  const uint64_t coins = bot_->game().me().Coins;
  EXPECT_THAT(Play({":vudo!x@elsewhere.example PRIVMSG #bix :#send alice 50",
                    ":Mallory!x@bot.example.org PRIVMSG #bix :#ping",
                    std::string(kAlice) + " PRIVMSG #bix :#coins vudo"}),
              ElementsAre("PRIVMSG #bix :vudo's bixcoin balance: 100. Mining time credit: "
                          "1800000000. Total lost: 0. Bankrupt 0 times."));
  EXPECT_EQ(bot_->Db().UserByNick("vudo").value().Coins, coins);
}

// A command whose changes cannot be committed (another connection holds a
// read lock past the busy timeout, so the COMMIT never gets the file to
// itself) keeps nothing: not its rows, not the bot's record in memory, not
// the steroid it used up; and it says so instead of claiming success. A
// command that wrote nothing is answered.
TEST_F(BotTest, ACommandThatCannotBeSavedIsUndoneWhole) {
  const std::string alice = std::string(kAlice) + " PRIVMSG #bix :";
  store::Player fit = bot_->Db().User("alice", "alice.example.net");
  fit.Health = 10;
  bot_->Db().Update(fit);
  const uint64_t bot_coins = bot_->game().me().Coins;
  sqlite3* other = nullptr;
  sqlite3_open(dir_.File("bix.db").c_str(), &other);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM players;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  bot_->Db().SetBusyTimeout(1);
  random_.Push(79);   // roll: 80, alice loses 10 to the bot
  random_.Push(199);  // bench: 249 bixts
  random_.Push(2);    // reps
  random_.Push(0);    // the steroid works
  const std::string not_saved = "PRIVMSG #bix :bix, that one didn't go through. try again.";
  EXPECT_THAT(Play({alice + "#steroid", alice + "#roll 10", alice + "#bench", alice + "#steroid"}),
              ElementsAre(::testing::StartsWith("PRIVMSG #bix :alice has eaten anabolic steroids."),
                          not_saved, not_saved,
                          ::testing::StartsWith("PRIVMSG #bix :Taking more than the recommended")));
  EXPECT_EQ(bot_->game().me().Coins, bot_coins);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(bot_->Db().UserByNick("alice").value().Coins, 100u);
  EXPECT_EQ(bot_->Db().UserByNick("vudo").value().Coins, bot_coins);
  EXPECT_EQ(bot_->Db().LastActed(bot_->Db().UserByNick("alice").value(), game::ActionBench), 0);
  EXPECT_NE(out_.str().find("database is locked"), std::string::npos);
  const BotMetrics counted = bot_->Metrics();
  EXPECT_EQ(counted.Answered, 2u);
  EXPECT_EQ(counted.NotSaved, 2u);
  EXPECT_EQ(counted.Ignored, 0u);
  EXPECT_EQ(counted.PlayersActive, 1u);
}

TEST_F(BotTest, RawCommandsOfTheAdministrator) {
  const int64_t before = CountPlayers();
  EXPECT_THAT(
      Play({std::string(kAdmin) + " PRIVMSG vudo :imp JOIN #c",
            std::string(kAdmin) + " PRIVMSG vudo :imp MODE #c +o someone",
            std::string(kAdmin) + " PRIVMSG vudo :imp PRIVMSG #c :hi",
            std::string(kAdmin) + " PRIVMSG vudo :imp PRIVMSG #c :hi there",
            std::string(kAdmin) + " PRIVMSG vudo :imps PRIVMSG #c hello   there",
            std::string(kAdmin) + " PRIVMSG vudo :imps TOPIC #c",
            std::string(kAdmin) + " PRIVMSG #bix :imp join #c",
            // Not raw commands, and no trigger either: nothing.
            std::string(kAdmin) + " PRIVMSG vudo :imp JOIN",
            std::string(kAdmin) + " PRIVMSG vudo :IMP JOIN #c",
            std::string(kAdmin) + " PRIVMSG vudo :[x] imp JOIN #c",
            std::string(kAlice) + " PRIVMSG #bix :imp JOIN #c"}),
      ElementsAre("JOIN #c", "MODE #c +o someone", "PRIVMSG #c ::hi", "PRIVMSG #c :hi there",
                  "PRIVMSG #c :hello there", "TOPIC #c :", "join #c"));
  EXPECT_EQ(CountPlayers(), before);  // raw commands look nobody up
}

TEST_F(BotTest, RepliedWordsCannotInjectLines) {
  // The administrator's raw command carries a CR LF inside a word; the line
  // written must stay one line.
  conn_->Feed(std::string(kAdmin) + " PRIVMSG vudo :imps PRIVMSG #c a\rQUIT :x\r\n");
  bot_->Run();
  for (const auto& w : conn_->writes()) {
    EXPECT_EQ(w.find('\r'), w.size() - 2) << w;
    EXPECT_EQ(w.find('\n'), w.size() - 1) << w;
  }
}

// Long replies are cut to what the server relays whole (422 bytes before
// the bot has seen its prefix): a leader list after its last whole entry,
// other texts at a character boundary; raw lines obey the same limit.
// A reply that echoes a player's word carries no ill-formed UTF-8.
TEST_F(BotTest, EchoedWordsAreMadeValidUtf8) {
  EXPECT_THAT(Play({std::string(kAlice) + " PRIVMSG #bix :#roll \xff\xfe",
                    std::string(kAdmin) + " PRIVMSG vudo :imps PRIVMSG #c a\xC3"}),
              ElementsAre("PRIVMSG #bix :bix kinda number is \xEF\xBF\xBD\xEF\xBF\xBD",
                          "PRIVMSG #c a\xEF\xBF\xBD"));
}

TEST_F(BotTest, LongRepliesFitTheLine) {
  const size_t budget = 510 - (4 + 4 + 16 + 64);
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    const std::string nick = std::string(38, 'a' + i) + std::to_string(i);  // 39 bytes
    lines.push_back(":" + nick + "!u@h" + std::to_string(i) + " PRIVMSG #bix :#coins");
  }
  const std::string e = "\xC3\xA9";
  std::string word;
  for (int i = 0; i < 240; ++i) word += e;
  lines.push_back(std::string(kAlice) + " PRIVMSG #bix :#richest");
  lines.push_back(std::string(kAlice) + " PRIVMSG #bix :#send bob " + word);
  lines.push_back(std::string(kAdmin) + " PRIVMSG vudo :imps PRIVMSG #c " + std::string(600, 'w'));
  std::vector<std::string> written = Play(lines);
  ASSERT_EQ(written.size(), 13u);
  for (const auto& w : written) EXPECT_LE(w.size(), budget) << w;

  // Entries are "x", the joiner, 38 more bytes, " (100) ": 49 bytes each.
  const std::string list = written[10];
  const std::string head = "PRIVMSG #bix :bixcoin holders: ";
  ASSERT_TRUE(list.starts_with(head)) << list;
  EXPECT_TRUE(list.ends_with("(100) ")) << list;
  EXPECT_EQ(list.size(), head.size() + 7 * 49);  // an eighth would not fit
  const std::string kinda = written[11];
  EXPECT_TRUE(kinda.starts_with("PRIVMSG #bix :bix kinda number is " + e + e)) << kinda;
  EXPECT_TRUE(kinda.ends_with(e)) << kinda;  // no character cut in two
  EXPECT_EQ(written[12], "PRIVMSG #c " + std::string(budget - 11, 'w'));
}

// A bot with pacing and a command budget on a test clock, the transport
// playing time: lines fed for a moment arrive when the client's wait reaches
// it.
struct TimedBot {
  // On `db`, or a bix.db of its own.
  TimedBot(irc::IrcSettings pacing, FloodSettings flood,
           const std::function<void(BotSettings&)>& more = nullptr,
           store::JournalMode journal = store::JournalMode::Delete, std::string db = "") {
    auto conn = std::make_unique<testing::MemoryTransport>();
    conn_ = conn.get();
    conn_->SetClock(&mono_);
    BotSettings o = testing::TestSettings(db.empty() ? dir_.File("bix.db") : db);
    o.Journal = journal;
    o.Irc.SendBurst = pacing.SendBurst;
    o.Irc.SendIntervalMs = pacing.SendIntervalMs;
    o.Irc.IdleSeconds = 0;
    o.Flood = flood;
    if (more) more(o);
    auto bot = BixBot::NewBixBot(std::move(o), std::move(conn), clock_, random_, out_);
    EXPECT_TRUE(bot) << bot.error();
    bot_ = std::move(*bot);
    bot_->client().SetRuntime(irc::IrcRuntime{.Clock = &mono_, .Console = &out_});
  }
  void At(int64_t ms, const std::string& line) { conn_->FeedAt(ms, line + "\r\n"); }
  // Runs to the end; the lines written after registration, with their times.
  std::vector<std::pair<int64_t, std::string>> Run() {
    bot_->Run();
    std::vector<std::pair<int64_t, std::string>> out;
    const std::vector<std::string> lines = conn_->Lines();
    for (size_t i = 2; i < lines.size(); ++i) out.emplace_back(conn_->write_times()[i], lines[i]);
    return out;
  }

  testing::TempDir dir_;
  FixedClock clock_{1'800'000'000};
  ScriptedRandom random_;
  ManualClock mono_;
  std::ostringstream out_;
  testing::MemoryTransport* conn_;
  std::unique_ptr<BixBot> bot_;
};

using Timeline = std::vector<std::pair<int64_t, std::string>>;

irc::IrcSettings Paced(int burst, int interval_ms) {
  irc::IrcSettings s;
  s.SendBurst = burst;
  s.SendIntervalMs = interval_ms;
  return s;
}

// Commands wait for their turn, not replies: with ten of bob's and one each
// of alice's and carol's at once, bob's next runs only once his previous
// reply has left, the others take their turns between his, and the commands
// beyond his five waiting are dropped unrun, which he hears once.
TEST(BotTimedTest, PlayersAreAnsweredInTurn) {
  TimedBot b(Paced(1, 1000), FloodSettings{.Burst = 0});
  for (int i = 0; i < 10; ++i) b.At(0, ":bob!b@bob.example.net PRIVMSG #bix :#coins");
  b.At(0, ":alice!a@alice.example.net PRIVMSG #bix :#coins");
  b.At(0, ":carol!c@carol.example.net PRIVMSG #bix :#coins");
  b.conn_->FeedAt(20'000, "");  // open until every reply has gone
  const Timeline written = b.Run();
  std::vector<std::pair<int64_t, std::string>> whose;
  for (const auto& [at, line] : written) {
    whose.emplace_back(at, line.starts_with("NOTICE") ? "notice " + line.substr(7, 3)
                                                      : line.substr(14, line.find('\'') - 14));
  }
  // bob's first at once, his second ran before alice's and carol's came and
  // his turn came before theirs; five of his wait, three are dropped.
  EXPECT_EQ(whose, (Timeline{{0, "bob"},
                             {1000, "bob"},
                             {2000, "bob"},
                             {3000, "alice"},
                             {4000, "carol"},
                             {5000, "bob"},
                             {6000, "bob"},
                             {7000, "bob"},
                             {8000, "bob"},
                             {9000, "notice bob"}}));
  EXPECT_EQ(written.back().second,
            "NOTICE bob :bix, too many commands waiting: your newest was dropped and not played");
  EXPECT_EQ(b.bot_->Metrics().CommandsDropped, 3u);
  EXPECT_EQ(b.bot_->Metrics().Answered, 9u);
  EXPECT_EQ(b.bot_->Metrics().CommandsWaiting, 0u);
  for (const char* said :
       {"bot: too many commands waiting (5 of one player, 1000 in all), dropping the newest of "
        "the longest queue: n bob bob.example.net\n",
        "bot: no command waits, 3 were dropped (n bob bob.example.net: 3)\n"}) {
    EXPECT_NE(b.out_.str().find(said), std::string::npos) << b.out_.str();
  }
}

// The budget counts each command as it comes, the dropped ones too: a
// flooder is ignored once past it whatever waits, and hears both notices in
// his own turn, after the replies of what ran.
TEST(BotTimedTest, TheBudgetCountsCommandsAsTheyCome) {
  TimedBot b(Paced(1, 1000), FloodSettings{.Burst = 12, .IntervalMs = 2500, .IgnoreSeconds = 300});
  for (int i = 0; i < 30; ++i) b.At(0, ":bob!b@bob.example.net PRIVMSG #bix :#coins");
  b.conn_->FeedAt(30'000, "");
  const Timeline written = b.Run();
  ASSERT_EQ(written.size(), 9u);
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(written[i].second.starts_with("PRIVMSG #bix :bob's"));
  EXPECT_EQ(written[7].second,
            "NOTICE bob :bix, too many commands waiting: your newest was dropped and not played");
  EXPECT_EQ(written[8],
            (std::pair<int64_t, std::string>{
                8000, "NOTICE bob :bix, too many commands: ignoring you for 5 minutes"}));
  EXPECT_EQ(b.bot_->Metrics().Ignored, 18u);
  EXPECT_EQ(b.bot_->Metrics().CommandsDropped, 5u);
}

// A command dropped for its turn never runs: of bob's twelve #send at once
// seven move coins, and every one that did is answered; the balances are what
// the replies say. The notice comes once per budget window.
TEST(BotTimedTest, ADroppedCommandIsNeverRun) {
  TimedBot b(Paced(1, 1000), FloodSettings{.Burst = 100, .IntervalMs = 100, .IgnoreSeconds = 60});
  b.At(0, ":alice!a@alice.example.net PRIVMSG #bix :#coins");
  for (int i = 0; i < 12; ++i) b.At(10, ":bob!b@bob.example.net PRIVMSG #bix :#send alice 1");
  for (int i = 0; i < 7; ++i) b.At(1'000, ":bob!b@bob.example.net PRIVMSG #bix :#send alice 1");
  b.conn_->FeedAt(60'000, "");
  const Timeline written = b.Run();
  int sent = 0, notices = 0;
  for (const auto& [at, line] : written) {
    sent += line.starts_with("PRIVMSG #bix :bob sent alice 1") ? 1 : 0;
    notices += line.starts_with("NOTICE bob :") ? 1 : 0;
  }
  const int64_t bob_coins = b.bot_->Db().UserByNick("bob").value().Coins;
  const int64_t alice_coins = b.bot_->Db().UserByNick("alice").value().Coins;
  EXPECT_EQ(sent, 100 - bob_coins);
  EXPECT_EQ(alice_coins - 100, sent);
  EXPECT_LT(sent, 19);  // some were dropped
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(b.bot_->Metrics().CommandsDropped, 19u - static_cast<uint64_t>(sent));
}

// A paid #send behind 250 players who each wait with a command is run and
// answered in its turn; nothing anyone sent is dropped.
TEST(BotTimedTest, APaidCommandBehindManyPlayersIsAnswered) {
  TimedBot b(Paced(5, 1000), FloodSettings{});
  b.At(0, ":bob!b@bob.example.net PRIVMSG #bix :#coins");
  for (int i = 0; i < 250; ++i) {
    b.At(0, ":p" + std::to_string(i) + "!u@h" + std::to_string(i) + " PRIVMSG #bix :#coins");
  }
  b.At(0, ":alice!a@alice.example.net PRIVMSG #bix :#send bob 5");
  b.conn_->FeedAt(400'000, "");
  const Timeline written = b.Run();
  EXPECT_EQ(written.size(), 252u);
  int64_t sent_at = -1;
  for (const auto& [at, line] : written) {
    if (line.starts_with("PRIVMSG #bix :alice sent bob 5")) sent_at = at;
  }
  EXPECT_EQ(sent_at, 247'000);  // five at once, then one a second
  EXPECT_EQ(b.bot_->Db().UserByNick("alice").value().Coins, 95);
  EXPECT_EQ(b.bot_->Metrics().CommandsDropped, 0u);
  EXPECT_EQ(b.bot_->Metrics().LinesDropped, 0u);
}

// The administrator's raw lines go out ahead of every player's: behind 200
// waiting players, and behind the JOINs of 5,000 channels, which take their
// turn with the players.
TEST(BotTimedTest, TheAdministratorGoesFirst) {
  const std::string imp = ":boss!b@admin.example.org PRIVMSG #bix :imp PRIVMSG #ops now";
  {
    TimedBot b(Paced(5, 1000), FloodSettings{});
    for (int i = 0; i < 200; ++i) {
      b.At(0, ":p" + std::to_string(i) + "!u@h" + std::to_string(i) + " PRIVMSG #bix :#coins");
    }
    b.At(500, imp);
    b.conn_->FeedAt(300'000, "");
    const Timeline written = b.Run();
    ASSERT_EQ(written.size(), 201u);
    EXPECT_EQ(written[5], (std::pair<int64_t, std::string>{1000, "PRIVMSG #ops now"}));
  }
  {
    TimedBot b(Paced(5, 1000), FloodSettings{}, [](BotSettings& o) {
      o.AutoJoin = true;
      for (int i = 0; i < 5000; ++i) o.Config.PermittedChannels.push_back("#c" + std::to_string(i));
    });
    b.At(0, ":srv 001 vudo :Welcome");
    b.At(2'500, imp);
    b.At(2'500, ":alice!a@alice.example.net PRIVMSG #bix :#coins");
    b.conn_->FeedAt(20'000, "");
    const Timeline written = b.Run();
    ASSERT_GE(written.size(), 20u);
    // The JOIN that ran before they came goes after the administrator's line,
    // then one more JOIN, whose turn came before alice's, then alice.
    EXPECT_EQ(written[7], (std::pair<int64_t, std::string>{3000, "PRIVMSG #ops now"}));
    EXPECT_EQ(written[8], (std::pair<int64_t, std::string>{4000, "JOIN #c5"}));
    EXPECT_EQ(written[9], (std::pair<int64_t, std::string>{5000, "JOIN #c6"}));
    EXPECT_EQ(written[10].first, 6000);
    EXPECT_TRUE(written[10].second.starts_with("PRIVMSG #bix :alice's")) << written[10].second;
    EXPECT_EQ(written[11], (std::pair<int64_t, std::string>{7000, "JOIN #c7"}));
  }
}

// The refusals are the sender's lines and wait under the sender's turn:
// unidentified senders flooding a bot that requires accounts hold at most
// their few commands each, and the administrator's line still goes first.
TEST(BotTimedTest, RefusalsAreBoundedLikeReplies) {
  TimedBot b(Paced(5, 1000), FloodSettings{.Burst = 0},
             [](BotSettings& o) { o.RequireAccount = true; });
  for (int n = 0; n < 10; ++n) {
    for (int i = 0; i < 200; ++i) {
      b.At(0, ":x" + std::to_string(n) + "!u@x.example PRIVMSG #bix :#coins");
    }
  }
  b.At(100, ":boss!b@admin.example.org PRIVMSG #bix :imp PRIVMSG #ops now");
  b.conn_->FeedAt(120'000, "");
  const Timeline written = b.Run();
  EXPECT_EQ(written[5], (std::pair<int64_t, std::string>{1000, "PRIVMSG #ops now"}));
  size_t refusals = 0;
  for (const auto& [at, line] : written) {
    refusals += line.find("identify with services first") != std::string::npos ? 1 : 0;
  }
  // Each sender: one at once or running ahead, five waiting, one notice.
  EXPECT_LE(refusals, 10u * 6);
  EXPECT_LE(written.size(), 1 + 10u * 7);
  EXPECT_EQ(b.bot_->Metrics().CommandsDropped, 10u * 200 - refusals);
}

// More senders at once than commands may wait in all: the later ones' are
// dropped unrun, and the notices telling them are bounded too.
TEST(BotTimedTest, ManySendersAtOnceStayBounded) {
  TimedBot b(Paced(5, 10), FloodSettings{.Burst = 0});
  for (int i = 0; i < 1500; ++i) {
    b.At(0, ":p" + std::to_string(i) + "!u@h" + std::to_string(i) + " PRIVMSG #bix :#coins");
  }
  BotMetrics at_start;
  b.conn_->OnWait([&] {
    if (b.mono_.NowMs() == 0) at_start = b.bot_->Metrics();
    return false;
  });
  b.conn_->FeedAt(100'000, "");
  const Timeline written = b.Run();
  size_t notices = 0;
  for (const auto& [at, line] : written) notices += line.starts_with("NOTICE") ? 1 : 0;
  EXPECT_EQ(at_start.CommandsWaiting, 1000u);
  EXPECT_EQ(notices, BixBot::kNoticesWaiting);
  const BotMetrics end = b.bot_->Metrics();
  EXPECT_EQ(end.Answered + end.CommandsDropped, 1500u);
  EXPECT_EQ(end.Answered, written.size() - notices);
  // The console names a few of those who lost commands and counts the rest.
  const std::string said = b.out_.str();
  const size_t over = said.find("bot: no command waits, " + std::to_string(end.CommandsDropped) +
                                " were dropped (n p1006 h1006: 1, ");
  ASSERT_NE(over, std::string::npos)
      << said.substr(said.size() - std::min<size_t>(2000, said.size()));
  EXPECT_NE(said.find(", others: " + std::to_string(end.CommandsDropped - 10) + ")\n", over),
            std::string::npos);
}

// The console says when players start to wait longer than 10 s, how many
// and the longest, and when it is over; the metrics show the waiting.
TEST(BotTimedTest, LongWaitsAreToldOnTheConsole) {
  TimedBot b(Paced(1, 1000), FloodSettings{.Burst = 0});
  for (int i = 0; i < 20; ++i) {
    b.At(0, ":p" + std::to_string(i) + "!u@h" + std::to_string(i) + " PRIVMSG #bix :#coins");
  }
  BotMetrics at_5s;
  b.conn_->OnWait([&] {
    if (b.mono_.NowMs() == 5'000) at_5s = b.bot_->Metrics();
    return false;
  });
  b.conn_->FeedAt(40'000, "");
  b.Run();
  // Six sent, one ran ahead of its line.
  EXPECT_EQ(at_5s.CommandsWaiting, 13u);
  EXPECT_EQ(at_5s.LongestWaitMs, 5'000);
  for (const char* said :
       {"bot: players wait for their turn: 8 commands of 8 players, the longest for 11 s\n",
        "bot: players no longer wait over 10 s (the longest waited 18 s)\n"}) {
    EXPECT_NE(b.out_.str().find(said), std::string::npos) << b.out_.str();
  }
}

// The budget: commands beyond it ignore the sender for the ignore time; they
// hear it once by a notice, and their commands meanwhile change nothing (a nick
// change from the same host does not help). Texts the game does not know do
// not count, and the administrator is never counted.
TEST(BotTimedTest, TheBudgetIgnoresAFlooderOnce) {
  TimedBot b(Paced(1, 0), FloodSettings{.Burst = 3, .IntervalMs = 1000, .IgnoreSeconds = 60});
  const std::string bob = ":bob!b@bob.example.net PRIVMSG #bix :";
  const std::string admin = ":boss!b@admin.example.org PRIVMSG #bix :";
  for (int i = 0; i < 10; ++i) b.At(0, bob + (i % 2 ? "#nosuchcommand" : "hello"));
  for (int i = 0; i < 3; ++i) b.At(0, bob + "#ping");
  b.At(0, bob + "#mine");
  b.At(10, bob + "#mine");
  b.At(20, ":Bobby!b@bob.example.net PRIVMSG #bix :#mine");
  for (int i = 0; i < 10; ++i) b.At(30, admin + "#ping");
  b.At(60'000, bob + "#ping");
  const Timeline written = b.Run();
  Timeline want = {{0, "PRIVMSG #bix ,beef"},
                   {0, "PRIVMSG #bix ,beef"},
                   {0, "PRIVMSG #bix ,beef"},
                   {0, "NOTICE bob :bix, too many commands: ignoring you for 1 minute"}};
  for (int i = 0; i < 10; ++i) want.emplace_back(30, "PRIVMSG #bix ,beef");
  want.emplace_back(60'000, "PRIVMSG #bix ,beef");
  EXPECT_EQ(written, want);
  EXPECT_EQ(b.bot_->Db().UserByNick("bob").value().LastMined, 0);
  EXPECT_FALSE(b.bot_->Db().UserByNick("bobby").has_value());
  EXPECT_EQ(b.bot_->Metrics().Ignored, 3u);
}

// With WAL the commits stay in the log until the bot has had no command for
// kCheckpointIdleMs; then the log goes into the file (what the file alone
// holds, without its log, shows it).
TEST(BotTimedTest, TheLogGoesIntoTheFileOnceTheBotIsIdle) {
  // Two commands, the second before the first's idle moment; idle from kIdleFrom.
  constexpr int64_t kSecond = BixBot::kCheckpointIdleMs / 2;
  constexpr int64_t kIdleFrom = kSecond + BixBot::kCheckpointIdleMs;
  for (const int64_t open_until : {kIdleFrom - 1, kIdleFrom + 1}) {
    SCOPED_TRACE(open_until);
    testing::TempDir dir;
    const std::string db = dir.File("bix.db");
    {
      FixedClock clock{1'800'000'000};
      std::ostringstream log;
      ASSERT_TRUE(store::BixDb::Open(db, clock, log, "vudo"));  // the tables, outside the log
    }
    TimedBot b(Paced(5, 0), FloodSettings{.Burst = 0}, nullptr, store::JournalMode::Wal, db);
    b.At(0, ":alice!a@alice.example.net PRIVMSG #bix :#coins");
    b.At(kSecond, ":bob!b@bob.example.net PRIVMSG #bix :#coins");
    b.conn_->FeedAt(open_until, "");
    ASSERT_EQ(b.Run().size(), 2u);
    std::filesystem::copy_file(db, dir.File("alone.db"));
    EXPECT_EQ(testing::ReadOne(dir.File("alone.db"), "SELECT count(*) FROM players"),
              open_until < kIdleFrom ? "0" : "3");  // the bot's own record, alice and bob
  }
}

TEST(BotTimedTest, IgnoringTextNamesTheTime) {
  EXPECT_EQ(BixBot::IgnoringText(300), "bix, too many commands: ignoring you for 5 minutes");
  EXPECT_EQ(BixBot::IgnoringText(60), "bix, too many commands: ignoring you for 1 minute");
  EXPECT_EQ(BixBot::IgnoringText(90), "bix, too many commands: ignoring you for 90 seconds");
  EXPECT_EQ(BixBot::IgnoringText(1), "bix, too many commands: ignoring you for 1 second");
}

}  // namespace
}  // namespace bix

namespace bix {
namespace {

// BIX_LEDGER_KEEP_DAYS: a start folds the rows older than that into one
// opening row per record, and says so; the sums hold.
TEST(LedgerKeepTest, AStartFoldsTheOldRows) {
  testing::TempDir dir;
  FixedClock clock{1'800'000'000};
  ScriptedRandom random;
  auto start = [&](int keep_days) {
    std::ostringstream out;
    BotSettings o = testing::TestSettings(dir.File("bix.db"));
    o.LedgerKeepDays = keep_days;
    auto bot = BixBot::NewBixBot(std::move(o), std::make_unique<testing::MemoryTransport>(), clock,
                                 random, out);
    EXPECT_TRUE(bot) << bot.error();
    return out.str();
  };
  start(0);  // the bot's own record: its first 100
  testing::ReadRows(dir.File("bix.db"),
                    "INSERT INTO ledger VALUES (2, 1800000100, 1, 5, 105, 'x', 2, NULL, 1);"
                    "INSERT INTO ledger VALUES (3, 1800000200, 1, -5, 100, 'x', 3, NULL, 2);"
                    "UPDATE players SET ledger_head = 3 WHERE id = 1");
  clock.Advance(3 * 86400);
  EXPECT_EQ(start(5).find("folded"), std::string::npos);  // nothing that old
  EXPECT_NE(start(2).find("Ledger: 2 rows older than 2 days folded into opening rows"),
            std::string::npos);
  EXPECT_EQ(
      testing::ReadRows(dir.File("bix.db"), "SELECT id, change, balance, command FROM ledger"),
      (testing::Rows{{"3", "100", "100", "open"}}));
}

}  // namespace
}  // namespace bix
