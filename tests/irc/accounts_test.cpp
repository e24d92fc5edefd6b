// Whose account a message comes from (account-tag, or extended-join with
// account-notify followed per nick), and the server's case mapping.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bix/irc/account_tracker.h"
#include "bix/irc/casemap.h"
#include "bix/irc/irc_client.h"
#include "support/memory_transport.h"

namespace bix::irc {
namespace {

using bix::testing::MemoryTransport;
using Lines = std::vector<std::string>;

// A client that negotiated `caps`, then got `lines`; the account the handler
// saw for each PRIVMSG ("-" for none), and the lines written after the CAP
// exchange.
struct Seen {
  std::vector<std::string> accounts;
  Lines written;
  CaseMapping mapping;
};
Seen Play(const std::string& caps, const Lines& lines) {
  MemoryTransport t;
  IrcSettings s{"vudo", "", "bix", "bix"};
  s.NegotiateCaps = true;
  Seen seen;
  IrcClient client(t, s, [&](IrcClient& c, const IrcMessage& m) {
    if (m.Command == "PRIVMSG") seen.accounts.push_back(c.AccountOf(m).value_or("-"));
  });
  t.Feed(":srv CAP * LS :" + caps + "\r\n:srv CAP vudo ACK :" + caps + "\r\n");
  for (const auto& l : lines) t.Feed(l + "\r\n");
  client.Run();
  Lines w = t.Lines();
  seen.written.assign(w.begin() + std::min<size_t>(5, w.size()), w.end());
  seen.mapping = client.casemapping();
  return seen;
}

TEST(AccountsTest, TheTagNamesTheSendersAccount) {
  Seen s = Play("account-tag", {"@account=alice :alice!a@h PRIVMSG #bix :#coins",
                                ":alice!a@h PRIVMSG #bix :#coins",  // an impostor: no tag
                                "@account= :x!a@h PRIVMSG #bix :#coins",
                                "@account=* :y!a@h PRIVMSG #bix :#coins",  // no account either
                                // Joins and notices do not stand in for the tag.
                                ":bob!b@h JOIN #bix bob :Bob", ":bob!b@h PRIVMSG #bix :#coins"});
  EXPECT_EQ(s.accounts, (std::vector<std::string>{"alice", "-", "-", "-", "-"}));
}

TEST(AccountsTest, ExtendedJoinAndAccountNotifyAreFollowedPerNick) {
  Seen s = Play("extended-join account-notify",
                {":srv 005 vudo CASEMAPPING=ascii WHOX :are supported",
                 ":vudo!bix@h JOIN #bix * :bix",
                 ":srv 353 vudo = #bix :vudo @Carol +eve",
                 ":srv 354 vudo 152 #bix c h Carol H carol",
                 ":srv 354 vudo 152 #bix e h eve H 0",
                 ":srv 354 vudo 999 #bix x h eve H eve",  // another WHO's reply
                 ":carol!c@h PRIVMSG #bix :1",
                 ":eve!e@h PRIVMSG #bix :2",
                 ":alice!a@h JOIN #bix alice :Alice",
                 "@account=mallory :alice!a@h PRIVMSG #bix :3",  // the tag was not asked for
                 ":alice!a@h NICK :Alice_away",
                 ":alice_away!a@h PRIVMSG #bix :4",
                 ":alice!x@y PRIVMSG #bix :5",  // the old nick, now someone else's
                 ":alice_away!a@h ACCOUNT :*",
                 ":alice_away!a@h PRIVMSG #bix :6",
                 ":dave!d@h JOIN #bix * :Dave",
                 ":dave!d@h ACCOUNT :dave",
                 ":dave!d@h PRIVMSG #bix :7",
                 ":dave!d@h QUIT :bye",
                 ":dave!d@h PRIVMSG #bix :8"});
  EXPECT_EQ(s.accounts,
            (std::vector<std::string>{"carol", "-", "alice", "alice", "-", "-", "dave", "-"}));
  EXPECT_EQ(s.written, (Lines{"WHO #bix %tcnuhaf,152"}));
  EXPECT_EQ(s.mapping, CaseMapping::Ascii);
}

// The server tells nothing more of a nick that shares no channel with the
// bot: what was known of it goes, and a stranger on it later is nobody.
TEST(AccountsTest, AnAccountIsForgottenWhenItsNickSharesNoChannelWithTheBot) {
  const Lines joins = {":vudo!bix@h JOIN #bix",         ":vudo!bix@h JOIN #two",
                       ":alice!a@h JOIN #bix alice :A", ":alice!a@h JOIN #two alice :A",
                       ":bob!b@h JOIN #bix bob :B",     ":bob!b@h JOIN #two bob :B"};
  const struct {
    const char* name;
    Lines leave;
    std::vector<std::string> accounts;  // then alice's and bob's
  } cases[] = {
      {"PART of one of two channels", {":alice!a@h PART #two :bye"}, {"alice", "bob"}},
      {"PART of both", {":alice!a@h PART #bix,#two"}, {"-", "bob"}},
      {"KICK from both",
       {":op!o@h KICK #bix alice :out", ":op!o@h KICK #two Alice :out"},
       {"-", "bob"}},
      {"the bot leaves one, then is kicked from the other",
       {":vudo!bix@h PART #bix", ":op!o@h KICK #two vudo :out"},
       {"-", "-"}},
      {"ACCOUNT *", {":alice!a@h ACCOUNT *"}, {"-", "bob"}},
      {"an ACCOUNT for a nick the bot shares no channel with",
       {":zed!z@h ACCOUNT :zed", ":zed!z@h PRIVMSG #bix :x"},
       {"-", "alice", "bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = joins;
    lines.insert(lines.end(), c.leave.begin(), c.leave.end());
    lines.push_back(":alice!x@stranger PRIVMSG #bix :a");
    lines.push_back(":bob!b@h PRIVMSG #bix :b");
    EXPECT_EQ(Play("extended-join account-notify", lines).accounts, c.accounts);
  }
}

// With account-tag taken back, the accounts followed all along serve, and
// those already in the channel are asked for.
TEST(AccountsTest, WithoutAccountTagTheTrackerServes) {
  Seen s = Play("account-tag extended-join account-notify",
                {":srv 005 vudo WHOX :are supported", ":vudo!bix@h JOIN #bix * :bix",
                 ":alice!a@h JOIN #bix alice :A", ":alice!a@h PRIVMSG #bix :1",
                 ":srv CAP vudo DEL :account-tag", ":alice!a@h PRIVMSG #bix :2",
                 "@account=mallory :bob!b@h PRIVMSG #bix :3"});
  EXPECT_EQ(s.accounts, (std::vector<std::string>{"-", "alice", "-"}));
  EXPECT_EQ(s.written, (Lines{"WHO #bix %tcnuhaf,152"}));
}

TEST(AccountsTest, TheTrackerHoldsOnlyMembersOfTheBotsChannels) {
  AccountTracker t;
  IrcMessage m;
  std::string err;
  auto feed = [&](const std::string& line) {
    ASSERT_TRUE(ParseIrcLine(line, m, err)) << err;
    t.Handle(m, "vudo");
  };
  feed(":p1!a@h JOIN #elsewhere p1 :x");  // a channel the bot is not in
  feed(":vudo!b@h JOIN #bix");
  for (int i = 0; i < 1000; ++i) {
    const std::string nick = "p" + std::to_string(i);
    feed(":" + nick + "!a@h JOIN #bix " + nick + " :x");
    feed(":" + nick + "!a@h PART #bix");
  }
  feed(":p1!a@h JOIN #bix p1 :x");
  EXPECT_EQ(t.size(), 1u);
  feed(":vudo!b@h PART #bix");
  EXPECT_EQ(t.size(), 0u);
}

TEST(AccountsTest, NoAccountsWithoutBothCapabilities) {
  for (const char* caps : {"extended-join", "account-notify", "multi-prefix"}) {
    SCOPED_TRACE(caps);
    Seen s = Play(
        caps, {":srv 005 vudo WHOX :are supported", ":vudo!bix@h JOIN #bix",
               ":alice!a@h JOIN #bix alice :Alice", "@account=alice :alice!a@h PRIVMSG #bix :1"});
    EXPECT_EQ(s.accounts, (std::vector<std::string>{"-"}));
    EXPECT_EQ(s.written, Lines{});
    EXPECT_EQ(s.mapping, CaseMapping::Rfc1459);
  }
}

TEST(CaseMapTest, FoldsAsTheServerSays) {
  EXPECT_EQ(ParseCaseMapping("rfc1459"), CaseMapping::Rfc1459);
  EXPECT_EQ(ParseCaseMapping("strict-rfc1459"), CaseMapping::StrictRfc1459);
  EXPECT_EQ(ParseCaseMapping("ascii"), CaseMapping::Ascii);
  EXPECT_EQ(ParseCaseMapping("rfc7613"), std::nullopt);
  const struct {
    CaseMapping mapping;
    std::string in, out;
  } cases[] = {
      {CaseMapping::Ascii, "AZaz[]\\~^", "azaz[]\\~^"},
      {CaseMapping::Rfc1459, "AZ[]\\^~", "az{}|~~"},
      {CaseMapping::StrictRfc1459, "AZ[]\\^~", "az{}|^~"},
      // Beyond ASCII nothing folds: the Kelvin sign and the dotted capital I stay.
      {CaseMapping::Rfc1459, "\u212Aelvin \u0130rem \u00C9", "\u212Aelvin \u0130rem \u00C9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CaseFold(c.mapping, c.in), c.out) << c.in;
}

TEST(CaseMapTest, AnUnknownMappingIsRfc1459AndSaidOnce) {
  MemoryTransport t;
  std::ostringstream console;
  IrcClient client(t, IrcSettings{"vudo", "", "bix", "bix"}, nullptr,
                   IrcRuntime{.Console = &console});
  t.Feed(
      ":srv 005 vudo CASEMAPPING=ascii :are supported\r\n"
      ":srv 005 vudo CASEMAPPING=rfc7613 :are supported\r\n"
      ":srv 005 vudo CASEMAPPING=rfc7613 :are supported\r\n");
  client.Run();
  EXPECT_EQ(client.casemapping(), CaseMapping::Rfc1459);
  EXPECT_EQ(console.str(),
            "irc: the server's CASEMAPPING=rfc7613 is not known here; nicks compare as rfc1459\n");
}

// The bot marks itself as one where the server has a mode for it, once the
// MOTD is over (every ISUPPORT line has come).
TEST(BotModeTest, SetWhereTheServerHasOne) {
  const struct {
    const char* name;
    Lines server;
    Lines mode;  // the MODE lines written
  } cases[] = {
      {"BOT=B", {":srv 005 vudo BOT=B :are supported", ":srv 376 vudo :End"}, {"MODE vudo +B"}},
      {"another letter, after 422",
       {":srv 005 vudo BOT=b :are supported", ":srv 422 vudo :No MOTD", ":srv 376 vudo :End"},
       {"MODE vudo +b"}},
      {"user mode B without the token",
       {":srv 004 vudo srv ngircd-26.1 abBcCFiIoqrRswx abehiIklmMnoOPqQrRstvVz",
        ":srv 376 vudo :End"},
       {"MODE vudo +B"}},
      {"neither", {":srv 004 vudo srv hybrid-8 BDGRSW bimnp", ":srv 376 vudo :End"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport t;
    IrcClient client(t, IrcSettings{"vudo", "", "bix", "bix"}, nullptr);
    t.Feed(":srv 001 vudo :hi\r\n");
    for (const auto& l : c.server) t.Feed(l + "\r\n");
    client.Run();
    Lines modes;
    for (const std::string& w : t.Lines()) {
      if (w.starts_with("MODE")) modes.push_back(w);
    }
    EXPECT_EQ(modes, c.mode);
  }
}

}  // namespace
}  // namespace bix::irc
