// Players keyed by services account: the bot over an in-memory connection
// whose server acknowledged the account capabilities; the replies, the rows
// and the bindings afterwards.
#include "bix/bot/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "bix/bot/bix_bot.h"
#include "bix/core/unicode.h"
#include "support/memory_transport.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"
#include "support/test_settings.h"

namespace bix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

constexpr const char* kAccountTag =
    ":srv CAP * LS :account-tag\r\n:srv CAP vudo ACK :account-tag\r\n";
const std::string kRegistered = "bix, alice is a registered player: identify with services first";

class IdentityTest : public ::testing::Test {
 protected:
  // One connection: the CAP exchange `caps` (raw lines), the welcome, then
  // `lines` in #bix; the bot's PRIVMSG replies' texts.
  Lines Play(const std::string& caps, const Lines& lines, bool require_account = false,
             int flood_burst = 12) {
    auto conn = std::make_unique<testing::MemoryTransport>();
    testing::MemoryTransport* t = conn.get();
    BotSettings o = testing::TestSettings(dir_.File("bix.db"));
    o.Irc.NegotiateCaps = true;
    o.RequireAccount = require_account;
    o.Flood.Burst = flood_burst;
    o.Flood.IntervalMs = 1'000'000;
    out_.str("");
    auto bot = BixBot::NewBixBot(std::move(o), std::move(conn), clock_, random_, out_);
    EXPECT_TRUE(bot) << bot.error();
    if (!bot) return {};
    t->Feed(caps + ":srv 001 vudo :Welcome\r\n");
    for (const auto& l : lines) t->Feed(l + "\r\n");
    (*bot)->Run();
    Lines replies;
    for (const std::string& w : t->Lines()) {
      if (w.starts_with("NOTICE ")) replies.push_back(w);
      if (w.starts_with("PRIVMSG #bix ")) {
        std::string text = w.substr(13);
        replies.push_back(text.starts_with(":") ? text.substr(1) : text);
      }
    }
    return replies;
  }
  Lines Tagged(const Lines& lines) { return Play(kAccountTag, lines); }
  // "nick coins" of every live record, by id.
  Lines Records() {
    return Pairs("SELECT nick, coins FROM players WHERE nick != 'vudo' ORDER BY id");
  }
  // "account nick" of every binding.
  Lines Bindings() {
    return Pairs(
        "SELECT account, nick FROM accounts JOIN players ON players.id = player_id "
        "ORDER BY account");
  }
  // The two columns of each row of `sql`, as "first second".
  Lines Pairs(const std::string& sql) {
    Lines out;
    for (const auto& r : testing::ReadRows(dir_.File("bix.db"), sql))
      out.push_back(r[0] + " " + r[1]);
    return out;
  }

  testing::TempDir dir_;
  FixedClock clock_{1'800'000'000};
  ScriptedRandom random_;
  std::ostringstream out_;
};

TEST_F(IdentityTest, TheConsoleSaysOncePerConnectionWhoPlayersAre) {
  const struct {
    std::string caps;
    const char* line;
  } cases[] = {
      {kAccountTag, "players are known by services account\n"},
      {":srv CAP * LS :extended-join account-notify\r\n"
       ":srv CAP vudo ACK :extended-join account-notify\r\n",
       "players are known by services account\n"},
      {":srv CAP * LS :extended-join\r\n:srv CAP vudo ACK :extended-join\r\n",
       "players are known by nick or host\n"},
      {"", "players are known by nick or host\n"},  // no CAP at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Play(c.caps, {});
    const std::string out = out_.str();
    EXPECT_THAT(out, HasSubstr(c.line));
    EXPECT_EQ(out.find("players are known"), out.rfind("players are known"));
  }
}

TEST_F(IdentityTest, AnAccountPlaysItsRecordUnderEveryNickNamedByTheAccount) {
  EXPECT_THAT(
      Tagged({":bob!b@b.host PRIVMSG #bix :#coins",
              "@account=alice :alice!a@a.host PRIVMSG #bix :#send bob 10",
              "@account=alice :alice_away!a@elsewhere PRIVMSG #bix :#coins",
              ":bob!b@b.host PRIVMSG #bix :#send alice 5",
              // The nick she plays under names nobody.
              ":bob!b@b.host PRIVMSG #bix :#send alice_away 5"}),
      ElementsAre(StartsWith("bob's bixcoin balance: 100."), StartsWith("alice sent bob 10"),
                  StartsWith("alice's bixcoin balance: 90."), StartsWith("bob sent alice 5"),
                  "Who? bix?"));
  EXPECT_THAT(Records(), ElementsAre("bob 105", "alice 95"));
  EXPECT_THAT(Bindings(), ElementsAre("alice alice"));
}

// bob never identified and is away; mallory, identified as mallory, takes
// the unregistered nick bob for a while.
TEST_F(IdentityTest, ARecordIsBoundOnlyToTheAccountNamedLikeIt) {
  Tagged({":bob!b@b.host PRIVMSG #bix :#coins", ":dan!d@d.host PRIVMSG #bix :#coins"});
  EXPECT_THAT(
      Tagged({"@account=mallory :bob!m@m.host PRIVMSG #bix :#send dan 30",
              "@account=mallory :bob!m@m.host PRIVMSG #bix :#coins",
              // The real bob, back without an account, keeps his record.
              ":bob!b@b.host PRIVMSG #bix :#coins",
              // Registered as bob: his record becomes his account's.
              "@account=bob :bob!b@b.host PRIVMSG #bix :#coins",
              // An account named like the nick in another case: the same name.
              "@account=DAN :dan!d@d.host PRIVMSG #bix :#coins"}),
      ElementsAre(StartsWith("mallory sent dan 30"), StartsWith("mallory's bixcoin balance: 70."),
                  StartsWith("bob's bixcoin balance: 100."),
                  StartsWith("bob's bixcoin balance: 100."),
                  StartsWith("dan's bixcoin balance: 130.")));
  EXPECT_THAT(Records(), ElementsAre("bob 100", "dan 130", "mallory 70"));
  EXPECT_THAT(Bindings(), ElementsAre("bob bob", "dan dan", "mallory mallory"));
}

TEST_F(IdentityTest, ATargetIsTheAccountOfThatNameThenTheUnboundNickNeverABorrower) {
  Tagged({":bob!b@b.host PRIVMSG #bix :#coins",
          "@account=alice :alice!a@a.host PRIVMSG #bix :#coins",
          // mallory plays once under each of their nicks.
          "@account=mallory :alice!m@m.host PRIVMSG #bix :#coins",
          "@account=mallory :bob!m@m.host PRIVMSG #bix :#coins"});
  EXPECT_THAT(Tagged({":carol!c@c.host PRIVMSG #bix :#send alice 25",
                      ":carol!c@c.host PRIVMSG #bix :#send BOB 25",
                      ":carol!c@c.host PRIVMSG #bix :#send mallory 5",
                      "@account=mallory :bob!m@m.host PRIVMSG #bix :#punch bob"}),
              ElementsAre(StartsWith("carol sent alice 25"), StartsWith("carol sent bob 25"),
                          StartsWith("carol sent mallory 5"), Not(HasSubstr("silly"))));
  EXPECT_THAT(Records(), ElementsAre("bob 125", "alice 125", "mallory 105", "carol 45"));
}

// Records bound by an older build followed their players' nicks; at the
// first start they take their accounts' names.
TEST_F(IdentityTest, AtStartBoundRecordsTakeTheirAccountsNames) {
  Tagged({"@account=alice :alice!a@a.host PRIVMSG #bix :#coins"});
  testing::ReadRows(dir_.File("bix.db"),
                    "UPDATE players SET nick = 'alice_away' WHERE nick = 'alice'");
  Tagged({});
  EXPECT_THAT(out_.str(), HasSubstr("(alice_away) takes the name of its account, alice"));
  EXPECT_THAT(Records(), ElementsAre("alice 100"));
}

TEST_F(IdentityTest, ASenderWithoutAnAccountNeverReachesABoundRecord) {
  Tagged({"@account=alice :alice!a@a.host PRIVMSG #bix :#coins"});
  EXPECT_THAT(
      Tagged({":alice!m@evil.host PRIVMSG #bix :#send mallory 50",
              ":Alice!m@evil.host PRIVMSG #bix :#punch mallory",
              ":alice!m@evil.host PRIVMSG #bix :#ping", ":alice!m@evil.host PRIVMSG #bix :#richest",
              ":alice!m@evil.host PRIVMSG #bix :#nonsense",
              // Her host alone does not reach her record either.
              ":zed!z@a.host PRIVMSG #bix :#coins"}),
      ElementsAre(kRegistered, kRegistered, ",beef", StartsWith("bixcoin holders: "),
                  StartsWith("zed's bixcoin balance: 100.")));
  EXPECT_THAT(Records(), ElementsAre("alice 100", "zed 100"));
}

// The command budget counts an impostor under their own nick and host, so
// spending it on a registered player's nick leaves that player's untouched;
// a player without an account keeps one budget from their first command on.
TEST_F(IdentityTest, AnImpostorSpendsABudgetOfTheirOwn) {
  EXPECT_THAT(
      Play(kAccountTag,
           {"@account=alice :alice!a@a.host PRIVMSG #bix :#coins",
            ":alice!m@evil.host PRIVMSG #bix :#coins", ":alice!m@evil.host PRIVMSG #bix :#coins",
            ":alice!m@evil.host PRIVMSG #bix :#coins",
            "@account=alice :alice!a@a.host PRIVMSG #bix :#coins",
            // A player without an account: one budget, under their record once made.
            ":zed!z@z.host PRIVMSG #bix :#coins", ":zed!z@z.host PRIVMSG #bix :#coins",
            ":zed!z@z.host PRIVMSG #bix :#coins"},
           false, 2),
      ElementsAre(StartsWith("alice's bixcoin balance: 100."), kRegistered, kRegistered,
                  StartsWith("NOTICE alice :bix, too many commands"),
                  StartsWith("alice's bixcoin balance: 100."),
                  StartsWith("zed's bixcoin balance: 100."),
                  StartsWith("zed's bixcoin balance: 100."),
                  StartsWith("NOTICE zed :bix, too many commands")));
}

TEST_F(IdentityTest, NicksThatLowerCasingFoldsOntoAnothersStayApart) {
  Tagged({":kelvin!k@k.host PRIVMSG #bix :#coins", ":irem!i@i.host PRIVMSG #bix :#coins"});
  EXPECT_THAT(Tagged({// the Kelvin sign, on kelvin's own host
                      ":\u212Aelvin!x@k.host PRIVMSG #bix :#send kelvin 5",
                      // the dotted capital I, with an account: named by it
                      "@account=mal :\u0130rem!x@x.host PRIVMSG #bix :#coins",
                      // ASCII nicks keep the lower-casing they always had
                      ":KELVIN!k@k.host PRIVMSG #bix :#coins"}),
              ElementsAre(StartsWith("\u212Aelvin sent kelvin 5"),
                          StartsWith("mal's bixcoin balance: 100."),
                          StartsWith("kelvin's bixcoin balance: 105.")));
  EXPECT_THAT(Records(), ElementsAre("kelvin 105", "irem 100", "\u212Aelvin 95", "mal 100"));
}

TEST_F(IdentityTest, AccountNamesCompareUnderTheServersCaseMapping) {
  Tagged({"@account=Alice[1] :alice!a@a.host PRIVMSG #bix :#coins",
          "@account=alice{1} :ally!a@b.host PRIVMSG #bix :#coins"});
  EXPECT_THAT(Records(), ElementsAre("alice[1] 100"));
  // Under ascii, [ and { differ: another account, another record.
  Play(std::string(kAccountTag) + ":srv 005 vudo CASEMAPPING=ascii :are supported\r\n",
       {"@account=alice[1] :al!a@c.host PRIVMSG #bix :#coins"});
  EXPECT_THAT(Records(), ElementsAre("alice[1] 100", "alice[1] 100"));
  EXPECT_THAT(Bindings(), ElementsAre("alice[1] alice[1]", "alice{1} alice[1]"));
  // Under rfc1459 again the two stored accounts are one name: the console
  // says so once, and each keeps its record.
  Tagged({":srv 422 vudo :No MOTD", "@account=alice[1] :al!a@c.host PRIVMSG #bix :#coins"});
  EXPECT_THAT(out_.str(), HasSubstr("The accounts alice[1] (player 3) and alice{1} (player 2)"));
  EXPECT_THAT(Records(), ElementsAre("alice[1] 100", "alice[1] 100"));
}

// A nick and its folded twin are one nick to the server and to services.
TEST_F(IdentityTest, SendersAndTargetsFoldAsTheServerFolds) {
  const struct {
    const char* mapping;  // the 005 token; empty: none named (rfc1459)
    const char* account;
    const char* twin;  // the nick an impostor without an account uses
    bool same;
  } cases[] = {
      {"", "[alice]", "{ALICE}", true},
      {"rfc1459", "a]b^", "A}B~", true},
      {"strict-rfc1459", "a]b", "a}b", true},
      {"strict-rfc1459", "a^b", "a~b", false},
      {"ascii", "[alice]", "{alice}", false},
      {"rfc7613", "[alice]", "{alice}", true},  // unknown: as rfc1459
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mapping) + " " + c.account + " " + c.twin);
    const std::string caps =
        std::string(kAccountTag) +
        (*c.mapping ? ":srv 005 vudo CASEMAPPING=" + std::string(c.mapping) + " :are supported\r\n"
                    : "");
    const std::string owner = std::string("@account=") + c.account + " :" + c.account + "!a@a.host";
    const std::string twin = std::string(":") + c.twin + "!m@m.host";
    Lines replies =
        Play(caps, {owner + " PRIVMSG #bix :#coins", twin + " PRIVMSG #bix :#coins",
                    ":carol!c@c.host PRIVMSG #bix :#send " + std::string(c.twin) + " 20"});
    ASSERT_EQ(replies.size(), 3u);
    if (c.same) {
      EXPECT_THAT(replies[1], HasSubstr("is a registered player: identify with services first"));
      EXPECT_EQ(Records()[0], LowerCase(c.account) + " 120");
    } else {
      EXPECT_THAT(replies[1], HasSubstr("bixcoin balance: 100."));
      EXPECT_EQ(Records()[1], LowerCase(c.twin) + " 120");
    }
    testing::ReadRows(dir_.File("bix.db"),
                      "DELETE FROM accounts; DELETE FROM players WHERE nick != 'vudo'");
  }
}

TEST_F(IdentityTest, WithAnAccountRequiredAnonymousSendersChangeNothing) {
  const std::string kRequired =
      "bix, eve, identify with services first: this game is for registered players";
  EXPECT_THAT(
      Play(kAccountTag,
           {":eve!e@e.host PRIVMSG #bix :#coins", ":eve!e@e.host PRIVMSG #bix :#mine",
            ":eve!e@e.host PRIVMSG #bix :#ping", ":eve!e@e.host PRIVMSG #bix :#help",
            ":eve!e@e.host PRIVMSG #bix :#losers", ":eve!e@e.host PRIVMSG #bix :#nonsense",
            "@account=alice :alice!a@a.host PRIVMSG #bix :#coins"},
           true),
      ElementsAre(kRequired, kRequired, ",beef", StartsWith("steroid, watch"),
                  StartsWith("bixcoin losers: "), StartsWith("alice's bixcoin balance: 100.")));
  EXPECT_THAT(Records(), ElementsAre("alice 100"));
  // A server that tells no accounts: nobody plays, and the console says so.
  EXPECT_THAT(Play("", {":eve!e@e.host PRIVMSG #bix :#coins"}, true), ElementsAre(kRequired));
  EXPECT_THAT(out_.str(), HasSubstr("BIX_REQUIRE_ACCOUNT is on and this server tells no accounts"));
  EXPECT_THAT(Records(), ElementsAre("alice 100"));
}

TEST_F(IdentityTest, WithoutAccountsEverySenderIsFoundAsAlways) {
  Play("", {":bob!b@b.host PRIVMSG #bix :#coins"});
  // Tags from a server that was not asked for them change nothing: the
  // same host is the same player, under the record's nick.
  EXPECT_THAT(Play("", {"@account=carol :carol!c@b.host PRIVMSG #bix :#coins"}),
              ElementsAre(StartsWith("bob's bixcoin balance: 100.")));
  EXPECT_THAT(Records(), ElementsAre("bob 100"));
  EXPECT_THAT(Bindings(), ElementsAre());
}

}  // namespace
}  // namespace bix
