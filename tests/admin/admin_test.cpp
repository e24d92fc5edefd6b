// bixbot-admin's arguments and settings; its commands on a file beside the
// bot are tests/faults/admin_test.cpp's.
#include "bix/admin/admin.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace bix::admin
