// bixbot-admin's arguments and settings, whom a name names, and a file
// replaced under a correction; its commands on a file beside the bot are
// tests/faults/admin_test.cpp's.
#include "bix/admin/admin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "bix/store/accounts.h"
#include "bix/store/bix_db.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_env.h"

namespace bix::admin {
namespace {

TEST(AdminArgumentsTest, EachCommandsShape) {
  const struct {
    std::vector<std::string> args;
    std::string verb, nick, file, reason;
    uint64_t amount;
    int64_t command_id;
    int limit;
  } cases[] = {
      {{"history", "Bob"}, "history", "Bob", "bix.db", "", 0, 0, 50},
      {{"history", "bob", "--limit", "7"}, "history", "bob", "bix.db", "", 0, 0, 7},
      {{"--limit=100000", "history", "bob"}, "history", "bob", "bix.db", "", 0, 0, 100000},
      {{"give", "bob", "9223372036854775807", "--reason", "a b"},
       "give",
       "bob",
       "bix.db",
       "a b",
       9223372036854775807ULL,
       0,
       50},
      {{"take", "bob", "1", "--reason=x=y", "--file", "/var/x.db"},
       "take",
       "bob",
       "/var/x.db",
       "x=y",
       1,
       0,
       50},
      {{"revert", "42", "--reason", "r"}, "revert", "", "bix.db", "r", 0, 42, 50},
      {{"check", "--file=a.db"}, "check", "", "a.db", "", 0, 0, 50},
      // An empty reason parses; running refuses it.
      {{"forget", "bob", "--reason", ""}, "forget", "bob", "bix.db", "", 0, 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Result<Invocation> in = ParseArguments(c.args);
    ASSERT_TRUE(in) << in.error();
    EXPECT_EQ(in->Verb, c.verb);
    EXPECT_EQ(in->Nick, c.nick);
    EXPECT_EQ(in->File, c.file);
    EXPECT_EQ(in->Reason.value_or(""), c.reason);
    EXPECT_EQ(in->Amount, c.amount);
    EXPECT_EQ(in->CommandId, c.command_id);
    EXPECT_EQ(in->Limit, c.limit);
  }
}

TEST(AdminArgumentsTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: the usage alone (-h)
  } cases[] = {
      {{}, "no command given"},
      {{"-h"}, ""},
      {{"frob"}, "unknown command frob"},
      {{"check", "x"}, "check takes 0 arguments"},
      {{"give", "bob"}, "give takes 2 arguments"},
      {{"give", "bob", "0", "--reason", "x"}, "AMOUNT is a number from 1 to 9223372036854775807"},
      {{"give", "bob", "9223372036854775808", "--reason", "x"},
       "AMOUNT is a number from 1 to 9223372036854775807"},
      {{"give", "bob", "+5", "--reason", "x"}, "AMOUNT is a number from 1 to 9223372036854775807"},
      {{"revert", "x", "--reason", "x"}, "COMMAND_ID is a number from 1 up"},
      {{"history", "bob", "--limit", "100001"}, "--limit takes a number from 1 to 100000"},
      {{"check", "--reason", "x"}, "check takes no --reason"},
      {{"give", "bob", "5", "--limit", "3", "--reason", "x"}, "give takes no --limit"},
      {{"check", "--file"}, "--file needs a value"},
      {{"check", "--file="}, "--file needs a path"},
      {{"check", "--colour=red"}, "unknown option --colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Invocation> in = ParseArguments(c.args);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), c.error);
  }
}

TEST(AdminSettingsTest, TheBotsNickAndTheOperator) {
  EXPECT_EQ(
      testing::NamesAsked([](const EnvLookup& env) { EXPECT_TRUE(MakeAdminSettings(env, "u")); }),
      (std::vector<std::string>(std::begin(kAdminSettingNames), std::end(kAdminSettingNames))));
  auto s = MakeAdminSettings(testing::MapEnvironment({{"BIX_NICK", "gamebot"}}), "carol");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->BotNick, "gamebot");
  EXPECT_EQ(s->Operator, "carol");
  s = MakeAdminSettings(testing::MapEnvironment({{"SUDO_USER", "dave"}}), "root");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Operator, "dave");
  s = MakeAdminSettings(testing::MapEnvironment({{"BIX_NICK", "two words"}}), "root");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("BIX_NICK=\"two words\"")) << s.error();
}

// A file as the bot leaves it: bob unbound; a record bound to the account
// mallory that holds the nick alice (borrowed); a record bound to {alice}.
class AdminFileTest : public ::testing::Test {
 protected:
  AdminFileTest() {
    std::ostringstream log;
    auto db = store::BixDb::Open(path(), clock_, log, "vudo");
    EXPECT_TRUE(db) << db.error();
    auto make = [&](const std::string& nick, uint64_t coins) {
      store::Player p = (*db)->User(nick, nick + ".host");
      p.Coins = coins;
      (*db)->Update(p);
      return p.ID;
    };
    bob_ = make("bob", 10);
    mallory_ = make("alice", 20);
    alice_ = make("zed", 30);
    store::Accounts accounts(**db);
    EXPECT_TRUE(accounts.Bind("mallory", mallory_));
    EXPECT_TRUE(accounts.Bind("{alice}", alice_));
  }
  std::string path() const { return dir_.File("bix.db"); }
  std::string Coins(uint64_t id) const {
    return testing::ReadOne(path(), "SELECT coins FROM players WHERE id = " + std::to_string(id));
  }
  Outcome Give(const std::string& name, Clock& clock) {
    Invocation in;
    in.Verb = "give";
    in.File = path();
    in.Nick = name;
    in.Amount = 1;
    in.Reason = "a test";
    return admin::Run(in, {"vudo", "op"}, clock);
  }

  testing::TempDir dir_;
  FixedClock clock_{1'800'000'000};
  uint64_t bob_ = 0, mallory_ = 0, alice_ = 0;
};

// A name names whom the game's commands and the web page would: the record
// of the account of that name (under the rfc1459 case mapping), else a
// record without an account; never one by a nick its player borrowed.
TEST_F(AdminFileTest, ANameNamesTheRecordOfItsAccountElseAnUnboundNick) {
  const struct {
    const char* name;
    int record;  // 0 bob, 1 mallory, 2 {alice}; -1 nobody
  } cases[] = {{"Bob", 0}, {"mallory", 1}, {"[ALICE]", 2}, {"alice", -1}};
  int given[3] = {0, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Give(c.name, clock_);
    if (c.record < 0) {
      EXPECT_EQ(out.Status, 1) << out.Out;
      EXPECT_EQ(out.Err, std::string("no player ") + c.name);
    } else {
      EXPECT_EQ(out.Status, 0) << out.Err << out.Out;
      ++given[c.record];
    }
    EXPECT_EQ(Coins(bob_), std::to_string(10 + given[0]));
    EXPECT_EQ(Coins(mallory_), std::to_string(20 + given[1]));
    EXPECT_EQ(Coins(alice_), std::to_string(30 + given[2]));
  }
}

// A restore that puts a copy in place while a correction runs: the
// correction went to the replaced file, which is said, never "done".
TEST_F(AdminFileTest, ACorrectionOnAFileReplacedMeanwhileFails) {
  const std::string copy = dir_.File("copy.db");
  std::filesystem::copy_file(path(), copy);
  class Replacing final : public Clock {
   public:
    explicit Replacing(std::function<void()> replace) : replace_(std::move(replace)) {}
    WallTime Now() override {
      if (replace_) std::exchange(replace_, nullptr)();
      return {1'800'000'000, 0};
    }

   private:
    std::function<void()> replace_;
  } clock([&] { ASSERT_EQ(std::rename(copy.c_str(), path().c_str()), 0); });
  const Outcome out = Give("bob", clock);
  EXPECT_EQ(out.Status, 1);
  EXPECT_EQ(out.Err, path() +
                         " was replaced while the give ran (a restore?): it is not in the "
                         "file there now; run it again");
  EXPECT_EQ(Coins(bob_), "10");
}

}  // namespace
}  // namespace bix::admin
