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

// A player's replies wait in their own queue: one who sent ten commands
// delays another by the line the bucket let out at once and one turn, not
// by all ten.
TEST(BotTimedTest, RepliesWaitInTheirPlayersQueue) {
  TimedBot b(Paced(1, 1000), FloodSettings{.Burst = 0});
  for (int i = 0; i < 10; ++i) b.At(0, ":bob!b@bob.example.net PRIVMSG #bix :#coins");
  b.At(0, ":alice!a@alice.example.net PRIVMSG #bix :#coins");
  b.conn_->FeedAt(20'000, "");  // open until every reply has gone
  const Timeline written = b.Run();
  ASSERT_EQ(written.size(), 11u);
  EXPECT_EQ(written[2].first, 2000);
  for (size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].second.starts_with("PRIVMSG #bix :alice's"), i == 2) << written[i].second;
  }
  EXPECT_EQ(written.back().first, 10'000);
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
    TimedBot b(Paced(5, 0), FloodSettings{.Burst = 0}, store::JournalMode::Wal, db);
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
