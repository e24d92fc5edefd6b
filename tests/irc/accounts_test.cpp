// Whose account a message comes from (account-tag, or extended-join with
// account-notify followed per nick), and the server's case mapping.
#include <gtest/gtest.h>

#include <optional>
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
                                // Joins and notices do not stand in for the tag.
                                ":bob!b@h JOIN #bix bob :Bob", ":bob!b@h PRIVMSG #bix :#coins"});
  EXPECT_EQ(s.accounts, (std::vector<std::string>{"alice", "-", "-", "-"}));
}

TEST(AccountsTest, ExtendedJoinAndAccountNotifyAreFollowedPerNick) {
  Seen s =
      Play("extended-join account-notify",
           {":srv 005 vudo CASEMAPPING=ascii WHOX :are supported", ":vudo!bix@h JOIN #bix * :bix",
            ":srv 354 vudo 152 c h Carol H carol", ":srv 354 vudo 152 e h eve H 0",
            ":srv 354 vudo 999 x h eve H eve",  // another WHO's reply
            ":carol!c@h PRIVMSG #bix :1", ":eve!e@h PRIVMSG #bix :2",
            ":alice!a@h JOIN #bix alice :Alice",
            "@account=mallory :alice!a@h PRIVMSG #bix :3",  // the tag was not asked for
            ":alice!a@h NICK :Alice_away", ":alice_away!a@h PRIVMSG #bix :4",
            ":alice!x@y PRIVMSG #bix :5",  // the old nick, now someone else's
            ":alice_away!a@h ACCOUNT :*", ":alice_away!a@h PRIVMSG #bix :6",
            ":dave!d@h JOIN #bix * :Dave", ":dave!d@h ACCOUNT :dave", ":dave!d@h PRIVMSG #bix :7",
            ":dave!d@h QUIT :bye", ":dave!d@h PRIVMSG #bix :8"});
  EXPECT_EQ(s.accounts,
            (std::vector<std::string>{"carol", "-", "alice", "alice", "-", "-", "dave", "-"}));
  EXPECT_EQ(s.written, (Lines{"WHO #bix %tnuhaf,152"}));
  EXPECT_EQ(s.mapping, CaseMapping::Ascii);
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
  EXPECT_EQ(ParseCaseMapping("rfc7613"), CaseMapping::Ascii);  // unknown: the least folding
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

}  // namespace
}  // namespace bix::irc
