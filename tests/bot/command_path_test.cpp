// The statements one command runs on the bot's connection, traced by SQLite:
// each lookup made once, a timed action's row read once and written with
// one statement, a miss logged once, whatever the budget and the identity
// rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <sstream>

#include "bix/bot/bix_bot.h"
#include "support/memory_transport.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"
#include "support/test_settings.h"

namespace bix {
namespace {

constexpr const char* kAccountTag =
    ":srv CAP * LS :account-tag\r\n:srv CAP vudo ACK :account-tag\r\n";

// Every statement SQLite starts on the first connection opened after Watch(),
// as its text with the parameters unexpanded.
class StatementTrace {
 public:
  StatementTrace() {
    instance_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(Hook));
  }
  ~StatementTrace() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(Hook));
    instance_ = nullptr;
  }
  void Watch() {
    watched_ = nullptr;
    armed_ = true;
  }
  void Clear() { texts_.clear(); }
  const std::vector<std::string>& texts() const { return texts_; }
  // Called as each statement starts, before it runs.
  void OnEach(std::function<void(sqlite3_stmt*)> f) { on_each_ = std::move(f); }

 private:
  static int Hook(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (instance_ != nullptr && instance_->armed_) {
      instance_->armed_ = false;
      instance_->watched_ = db;
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, instance_);
    }
    return SQLITE_OK;
  }
  static int OnStatement(unsigned, void* self, void* stmt, void*) {
    auto* trace = static_cast<StatementTrace*>(self);
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    trace->texts_.emplace_back(sqlite3_sql(s));
    if (trace->on_each_) trace->on_each_(s);
    return 0;
  }
  static inline StatementTrace* instance_ = nullptr;
  bool armed_ = false;
  sqlite3* watched_ = nullptr;
  std::vector<std::string> texts_;
  std::function<void(sqlite3_stmt*)> on_each_;
};

class CommandPathTest : public ::testing::Test {
 protected:
  struct Traced {
    std::vector<std::string> statements;
    std::string reply;
    std::string console;
  };

  // A bot on the test file plays `line` after the welcome (and the CAP lines
  // `caps`); the statements of that one command.
  Traced Play(const std::string& caps, const std::string& line, bool budget,
              store::JournalMode journal = store::JournalMode::Delete) {
    auto conn = std::make_unique<testing::MemoryTransport>();
    testing::MemoryTransport* t = conn.get();
    BotSettings o = testing::TestSettings(dir_.File("bix.db"));
    o.Journal = journal;
    o.Irc.NegotiateCaps = !caps.empty();
    o.Flood.Burst = budget ? 12 : 0;
    std::ostringstream out;
    trace_.Watch();
    auto bot = BixBot::NewBixBot(std::move(o), std::move(conn), clock_, random_, out);
    EXPECT_TRUE(bot) << bot.error();
    if (!bot) return {};
    trace_.Clear();
    trace_.OnEach(during_command_);
    out.str("");
    t->Feed(caps + ":srv 001 vudo :Welcome\r\n" + line + "\r\n");
    (*bot)->Run();
    trace_.OnEach(nullptr);
    Traced r{trace_.texts(), "", out.str()};
    for (const std::string& w : t->Lines()) {
      if (w.starts_with("PRIVMSG #bix :")) r.reply = w.substr(14);
    }
    return r;
  }
  void Sql(const std::string& sql) { testing::ReadRows(dir_.File("bix.db"), sql); }

  testing::TempDir dir_;
  FixedClock clock_{1'800'000'000};
  ScriptedRandom random_;
  StatementTrace trace_;
  // Called before each statement of the command Play plays.
  std::function<void(sqlite3_stmt*)> during_command_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CommandPathTest, EachCommandLooksEachThingUpOnce) {
  const struct {
    const char* command;
    bool known;  // alice has a record (bound to her account in account mode), with 5 coins
    bool by_account;
    size_t statements;
    const char* reply;  // its start
  } cases[] = {
      // BEGIN (no write lock yet), the sender, ROLLBACK
      {"#coins", true, false, 3, "alice's bixcoin balance: 5."},
      // ... the sender missed, the ledger's last row id (the new row's id
      // is the record's head), the insert, its read-back, the ledger's row
      // of the new record's coins, COMMIT
      {"#coins", false, false, 7, "alice's bixcoin balance: 100."},
      // ... the target, the ledger's last row id, both records, the
      // ledger's rows (one statement), COMMIT
      {"#send bob 5", true, false, 8, "alice sent bob 5"},
      {"#send bob 5", false, false, 10, "alice sent bob 5"},
      // ... the action row read, then inserted, the ledger's last row id,
      // the record, its ledger row, COMMIT
      {"#bankrupt", true, false, 8, "here's some pity money"},
      {"#bankrupt", false, false, 7, "hmm, with 100 bixcoin"},
      {"#nonsense", true, false, 3, ""},
      {"#nonsense", false, false, 7, ""},
      // By account: the record bound to the account, ...
      {"#coins", true, true, 3, "alice's bixcoin balance: 5."},
      // ... missed, then by nick or host, missed: made and bound
      {"#coins", false, true, 9, "alice's bixcoin balance: 100."},
      // the target: bob has no account
      {"#send bob 5", true, true, 8, "alice sent bob 5"},
      {"#send bob 5", false, true, 12, "alice sent bob 5"},
      {"#bankrupt", true, true, 8, "here's some pity money"},
      {"#bankrupt", false, true, 9, "hmm, with 100 bixcoin"},
      {"#nonsense", true, true, 3, ""},
      {"#nonsense", false, true, 9, ""},
  };
  for (const auto& c : cases) {
    for (bool budget : {true, false}) {
      SCOPED_TRACE(std::string(c.command) + (c.known ? ", known" : ", new") +
                   (c.by_account ? ", by account" : ", by nick") +
                   (budget ? ", budget on" : ", budget off"));
      std::remove(dir_.File("bix.db").c_str());
      const std::string caps = c.by_account ? kAccountTag : "";
      const std::string alice =
          std::string(c.by_account ? "@account=alice " : "") + ":alice!a@a.host PRIVMSG #bix :";
      Play(caps, ":bob!b@b.host PRIVMSG #bix :#coins", budget);
      if (c.known) {
        Play(caps, alice + "#coins", budget);
        Sql("UPDATE players SET coins = 5 WHERE nick = 'alice'");
      }
      const Traced t = Play(caps, alice + c.command, budget);
      std::string shown;
      for (const std::string& s : t.statements) shown += "\n  " + s;
      EXPECT_EQ(t.statements.size(), c.statements) << shown;
      EXPECT_THAT(t.reply, ::testing::StartsWith(c.reply));
      if (c.reply[0] == '\0') {
        EXPECT_EQ(t.reply, "");
      }
      // No statement runs twice: every lookup has a text of its own.
      std::map<std::string, int> runs;
      for (const std::string& s : t.statements) {
        if (s.starts_with("SELECT")) {
          EXPECT_EQ(++runs[s], 1) << s;
        }
      }
      // Each miss is logged once (a pity never paid, a new sender by each
      // lookup), and a new sender is made once, which says so.
      const size_t misses =
          c.known ? (c.command == std::string("#bankrupt") ? 1 : 0) : (c.by_account ? 2 : 1);
      const size_t made = c.known ? 0 : 1;
      EXPECT_EQ(Count(t.console, "record not found\n"), misses + made) << t.console;
      EXPECT_EQ(Count(t.console, "Creating user: record not found\n"), made);
    }
  }
}

// Another program takes the write lock just before the command's first
// write and commits a new balance once the command has let go: the command
// loses its write, runs again from the sender's lookup with the write lock,
// and answers and saves on what the other program wrote, on the same draw
// (the script holds one), applied once.
TEST_F(CommandPathTest, ACommandThatLostTheWriteLockRunsAgainOnTheNewRowsAndTheSameDraw) {
  const struct {
    store::JournalMode journal;
    const char* other;  // alice's coins as the other program leaves them
    const char* reply;  // its end
    const char* coins;  // alice's in the file after
  } cases[] = {
      // 200 coins read, a roll of 11 won: the rerun wins on 1000.
      {store::JournalMode::Delete, "1000", "You win! \u25D5 \u25E1 \u25D5 total: 1150 bixcoin",
       "1150"},
      {store::JournalMode::Wal, "1000", "You win! \u25D5 \u25E1 \u25D5 total: 1150 bixcoin",
       "1150"},
      // The rerun finds too few coins for the stake: no roll, nothing saved.
      {store::JournalMode::Delete, "100", "bix? brokeass", "100"},
      {store::JournalMode::Wal, "100", "bix? brokeass", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.journal == store::JournalMode::Wal ? "wal" : "delete") + ", " +
                 c.other);
    std::remove(dir_.File("bix.db").c_str());
    std::remove(dir_.File("bix.db-wal").c_str());
    Play("", ":alice!a@a.host PRIVMSG #bix :#coins", false, c.journal);
    Sql("UPDATE players SET coins = 200 WHERE nick = 'alice'");
    sqlite3* other = nullptr;
    int phase = 0;  // 1: the other holds the write lock; 2: it has committed
    during_command_ = [&](sqlite3_stmt* stmt) {
      const std::string text = sqlite3_sql(stmt);
      if (phase == 0 && !sqlite3_stmt_readonly(stmt)) {
        ASSERT_EQ(sqlite3_open(dir_.File("bix.db").c_str(), &other), SQLITE_OK);
        testing::ReadRows(other, std::string("BEGIN IMMEDIATE; UPDATE players SET coins = ") +
                                     c.other + " WHERE nick = 'alice'");
        phase = 1;
      } else if (phase == 1 && text == "BEGIN IMMEDIATE") {
        testing::ReadRows(other, "COMMIT");
        phase = 2;
      }
    };
    random_.Push(10);
    const size_t queued = random_.Remaining();
    const Traced t = Play("", ":alice!a@a.host PRIVMSG #bix :#roll 150", false, c.journal);
    during_command_ = nullptr;
    sqlite3_close(other);
    EXPECT_EQ(phase, 2);
    EXPECT_THAT(t.reply, ::testing::EndsWith(c.reply));
    EXPECT_EQ(random_.Remaining(), queued - 1);  // one draw from the source, whatever the runs
    EXPECT_EQ(
        testing::ReadOne(dir_.File("bix.db"), "SELECT coins FROM players WHERE nick = 'alice'"),
        c.coins);
    // The lost write is the command's to start again, no failure of the file.
    EXPECT_EQ(t.console.find("database is locked"), std::string::npos) << t.console;
  }
}

// A command run again gets the draws of its first run, in order, while it
// asks with the same bounds; from another bound on, draws of its own, which
// a third run would get again. A new command starts afresh.
TEST(ReplayedDrawsTest, ARunAgainGetsTheFirstRunsDrawsWhileTheBoundsAgree) {
  ScriptedRandom source{3, 5, 4, 1};
  ReplayedDraws draws(source);
  draws.NewCommand();
  EXPECT_EQ(draws.Below(10), 3u);
  EXPECT_EQ(draws.Below(10), 5u);
  draws.Replay();
  EXPECT_EQ(draws.Below(10), 3u);
  EXPECT_EQ(draws.Below(6), 4u);  // the second run went another way
  draws.Replay();
  EXPECT_EQ(draws.Below(10), 3u);
  EXPECT_EQ(draws.Below(6), 4u);
  draws.NewCommand();
  EXPECT_EQ(draws.Below(10), 1u);
  EXPECT_EQ(source.Bounds(), (std::deque<uint64_t>{10, 10, 6, 10}));
}

// A start on a new file logs no failed statement: that the file remembers
// no record of the bot yet is no failure; only the bot's own record's
// lookup misses, once, before it is made.
TEST_F(CommandPathTest, AFreshStartLogsOnlyTheBotsOwnRecordBeingMade) {
  auto conn = std::make_unique<testing::MemoryTransport>();
  std::ostringstream out;
  auto bot = BixBot::NewBixBot(testing::TestSettings(dir_.File("bix.db")), std::move(conn), clock_,
                               random_, out);
  ASSERT_TRUE(bot) << bot.error();
  EXPECT_EQ(Count(out.str(), "record not found\n"), 2u) << out.str();  // the miss and its line
  EXPECT_EQ(Count(out.str(), "Creating user: record not found\n"), 1u);
  EXPECT_EQ(Count(out.str(), "bots"), 0u) << out.str();
}

}  // namespace
}  // namespace bix
