// The statements one command runs on the bot's connection, traced by SQLite:
// each lookup made once, a timed action's row read once and written with
// one statement, a miss logged once, whatever the budget and the identity
// rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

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
    static_cast<StatementTrace*>(self)->texts_.emplace_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  static inline StatementTrace* instance_ = nullptr;
  bool armed_ = false;
  sqlite3* watched_ = nullptr;
  std::vector<std::string> texts_;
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
  Traced Play(const std::string& caps, const std::string& line, bool budget) {
    auto conn = std::make_unique<testing::MemoryTransport>();
    testing::MemoryTransport* t = conn.get();
    BotSettings o = testing::TestSettings(dir_.File("bix.db"));
    o.Irc.NegotiateCaps = !caps.empty();
    o.Flood.Burst = budget ? 12 : 0;
    std::ostringstream out;
    trace_.Watch();
    auto bot = BixBot::NewBixBot(std::move(o), std::move(conn), clock_, random_, out);
    EXPECT_TRUE(bot) << bot.error();
    if (!bot) return {};
    trace_.Clear();
    out.str("");
    t->Feed(caps + ":srv 001 vudo :Welcome\r\n" + line + "\r\n");
    (*bot)->Run();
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
      // BEGIN IMMEDIATE, the sender, ROLLBACK
      {"#coins", true, false, 3, "alice's bixcoin balance: 5."},
      // ... the sender missed, the insert, its read-back, the ledger's row
      // of the new record's coins, COMMIT
      {"#coins", false, false, 6, "alice's bixcoin balance: 100."},
      // ... the target, both records, the ledger's rows (one statement), COMMIT
      {"#send bob 5", true, false, 7, "alice sent bob 5"},
      {"#send bob 5", false, false, 9, "alice sent bob 5"},
      // ... the action row read, then inserted, the record, its ledger row, COMMIT
      {"#bankrupt", true, false, 7, "here's some pity money"},
      {"#bankrupt", false, false, 6, "hmm, with 100 bixcoin"},
      {"#nonsense", true, false, 3, ""},
      {"#nonsense", false, false, 6, ""},
      // By account: the record bound to the account, ...
      {"#coins", true, true, 3, "alice's bixcoin balance: 5."},
      // ... missed, then by nick or host, missed: made and bound
      {"#coins", false, true, 8, "alice's bixcoin balance: 100."},
      // the target: bob has no account
      {"#send bob 5", true, true, 7, "alice sent bob 5"},
      {"#send bob 5", false, true, 11, "alice sent bob 5"},
      {"#bankrupt", true, true, 7, "here's some pity money"},
      {"#bankrupt", false, true, 8, "hmm, with 100 bixcoin"},
      {"#nonsense", true, true, 3, ""},
      {"#nonsense", false, true, 8, ""},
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
