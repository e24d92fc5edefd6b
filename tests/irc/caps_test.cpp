// Capability negotiation and the SASL login through the IRC client over an
// in-memory transport: the exact lines written for the server's lines, and
// what reaches the console and the error stream.
#include "bix/irc/caps.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bix/irc/irc_client.h"
#include "support/memory_transport.h"

namespace bix::irc {
namespace {

using bix::testing::MemoryTransport;
using Lines = std::vector<std::string>;

// Run() compares a client's first three lines with these and strips them, so the expected lists
// below hold only what the server's lines brought about.
const Lines kRegistration = {"CAP LS 302", "NICK :vudo", "USER bix 0.0.0.0 0.0.0.0 :bix"};

// A client negotiating capabilities with `sasl`, run over the server's
// `lines`; what it wrote after its registration lines.
struct Negotiation {
  // Without an argument no SASL login is wanted, and "sasl" is then not requested even when the
  // server offers it.
  explicit Negotiation(SaslSettings sasl = {}) {
    IrcSettings s{"vudo", "", "bix", "bix"};
    s.NegotiateCaps = true;
    s.Sasl = std::move(sasl);
    client = std::make_unique<IrcClient>(t, s, nullptr,
                                         IrcRuntime{.Console = &console, .Errors = &errors});
  }
  // The whole script is fed before the client starts, so no answer waits for its request: the
  // server's lines must already stand in the order the client needs them.
  Lines Run(const Lines& lines) {
    for (const auto& l : lines) t.Feed(l + "\r\n");
    client->Run();
    Lines written = t.Lines();
    // The clamp keeps the range valid when fewer than three lines were written. The comparison
    // then fails, but EXPECT_EQ does not return, so the erase below needs the same clamp.
    EXPECT_EQ(Lines(written.begin(), written.begin() + std::min<size_t>(3, written.size())),
              kRegistration);
    written.erase(written.begin(), written.begin() + std::min<size_t>(3, written.size()));
    return written;
  }
  // The transport and both streams are declared before the client, which is given access to them,
  // so they are destroyed after it.
  MemoryTransport t;
  std::ostringstream console, errors;
  std::unique_ptr<IrcClient> client;
};

// The last field picks the mechanism: false leads to AUTHENTICATE PLAIN and a payload built from
// the two strings, true to AUTHENTICATE EXTERNAL answered with a bare "+".
const SaslSettings kPlain{"vudo", "s3cret", false};
const SaslSettings kExternal{"", "", true};
// base64 of "vudo\0vudo\0s3cret"
const std::string kPlainPayload = "AUTHENTICATE dnVkbwB2dWRvAHMzY3JldA==";

// CAP END goes out once no answer is pending: after a list with nothing wanted, after a NAK, or
// after the last line of an ACK. A "*" before the colon means that more lines follow. A 001
// without any CAP reply brings no CAP END.
TEST(CapsTest, RequestsOnlyWhatWasOfferedAndEnds) {
  const struct {
    const char* name;
    Lines server;
    Lines written;
    std::vector<std::string> acked;
  } cases[] = {
      {"no CAP at all: registers as before", {":srv 001 vudo :hi"}, {}, {}},
      {"nothing wanted offered", {":srv CAP * LS :multi-prefix away-notify "}, {"CAP END"}, {}},
      {"a list over two lines, asked for once",
       {":srv CAP * LS * :multi-prefix account-tag", ":srv CAP * LS :extended-join account-notify ",
        ":srv CAP vudo ACK :account-tag extended-join account-notify"},
       {"CAP REQ :account-tag extended-join account-notify", "CAP END"},
       {"account-tag", "extended-join", "account-notify"}},
      {"refused",
       {":srv CAP * LS :account-tag", ":srv CAP vudo NAK :account-tag"},
       {"CAP REQ :account-tag", "CAP END"},
       {}},
      {"sasl without a login to make is not asked for",
       {":srv CAP * LS :sasl=PLAIN account-notify", ":srv CAP vudo ACK :account-notify"},
       {"CAP REQ :account-notify", "CAP END"},
       {"account-notify"}},
      {"an ACK over two lines",
       {":srv CAP * LS :account-tag extended-join", ":srv CAP vudo ACK * :account-tag",
        ":srv CAP vudo ACK :extended-join"},
       {"CAP REQ :account-tag extended-join", "CAP END"},
       {"account-tag", "extended-join"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n;
    EXPECT_EQ(n.Run(c.server), c.written);
    for (const std::string& cap : c.acked) EXPECT_TRUE(n.client->caps().Acked(cap)) << cap;
    // The count stands in for the real rule only with these rows: the single acked capability is
    // account-notify, which is not enough alone, while the rows with two or three include
    // account-tag. A row that acks just account-tag would need another condition.
    EXPECT_EQ(n.client->AccountsKnown(), !c.acked.empty() && c.acked.size() != 1)
        << "account-tag, or extended-join with account-notify";
    EXPECT_EQ(n.errors.str(), "");
  }
}

// With a login to make, CAP END is held back until 903 or 904 arrives. The "logged in" line comes
// from 900, so the EXTERNAL row, which has only 903, prints nothing. A second 904 adds neither a
// CAP END nor an error. A mechanism missing from the offered list is reported without requesting
// sasl, while a bare "sasl" names no mechanisms and is tried.
TEST(CapsTest, SaslLogins) {
  const std::string kNotLoggedIn = "; going on without an account\n";
  const struct {
    const char* name;
    SaslSettings sasl;
    Lines server;
    Lines written;
    std::string console, errors;
  } cases[] = {
      {"PLAIN",
       kPlain,
       {":srv CAP * LS :account-tag sasl=PLAIN,EXTERNAL", ":srv CAP vudo ACK :account-tag sasl",
        "AUTHENTICATE +", ":srv 900 vudo vudo!bix@h vudo :You are now logged in as vudo",
        ":srv 903 vudo :SASL authentication successful"},
       {"CAP REQ :account-tag sasl", "AUTHENTICATE PLAIN", kPlainPayload, "CAP END"},
       "irc: logged in as vudo\n",
       ""},
      {"PLAIN refused",
       kPlain,
       {":srv CAP * LS :sasl", ":srv CAP vudo ACK :sasl", "AUTHENTICATE +",
        ":srv 904 vudo :SASL authentication failed", ":srv 904 vudo :again"},
       {"CAP REQ :sasl", "AUTHENTICATE PLAIN", kPlainPayload, "CAP END"},
       "",
       "irc: SASL login failed: 904 SASL authentication failed" + kNotLoggedIn},
      {"EXTERNAL",
       kExternal,
       {":srv CAP * LS :sasl=EXTERNAL", ":srv CAP vudo ACK :sasl", "AUTHENTICATE +",
        ":srv 903 vudo :SASL authentication successful"},
       {"CAP REQ :sasl", "AUTHENTICATE EXTERNAL", "AUTHENTICATE +", "CAP END"},
       "",
       ""},
      {"no SASL offered",
       kPlain,
       {":srv CAP * LS :account-tag", ":srv CAP vudo ACK :account-tag"},
       {"CAP REQ :account-tag", "CAP END"},
       "",
       "irc: SASL login failed: the server offers no SASL" + kNotLoggedIn},
      {"not the mechanism",
       kExternal,
       {":srv CAP * LS :sasl=PLAIN"},
       {"CAP END"},
       "",
       "irc: SASL login failed: the server offers SASL PLAIN, not EXTERNAL" + kNotLoggedIn},
      {"no CAP at all", kPlain, {":srv 001 vudo :hi"}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Negotiation n(c.sasl);
    EXPECT_EQ(n.Run(c.server), c.written);
    EXPECT_EQ(n.console.str(), c.console);
    EXPECT_EQ(n.errors.str(), c.errors);
    // The password must stay out of the error text, whatever wording the rows expect.
    EXPECT_EQ(n.errors.str().find("s3cret"), std::string::npos);
  }
}

TEST(CapsTest, Base64AndLongPayloadsInPieces) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  // The explicit length is needed because the literal starts with a NUL. The bits of 00 ff fe
  // split into 0, 15, 63 and 62, which covers both "/" and "+".
  EXPECT_EQ(Base64(std::string("\0\xff\xfe", 3)), "AP/+");

  // 6 + 294 bytes make 400 characters of base64: a whole piece, then "+".
  for (size_t pass_len : {294u, 295u}) {
    SCOPED_TRACE(pass_len);
    Negotiation n(SaslSettings{"vu", std::string(pass_len, 'p'), false});
    // No numeric follows the payload, so no CAP END is written and the pieces are the last lines.
    Lines w = n.Run({":srv CAP * LS :sasl", ":srv CAP vudo ACK :sasl", "AUTHENTICATE +"});
    ASSERT_GE(w.size(), 3u);
    // Drops CAP REQ and AUTHENTICATE PLAIN, leaving only the payload lines.
    w.erase(w.begin(), w.begin() + 2);
    const std::string payload = Base64(std::string("vu\0vu\0", 6) + std::string(pass_len, 'p'));
    if (pass_len == 294) {
      // A piece of exactly 400 characters tells the server that more follows, so the closing "+"
      // is needed to mark the end.
      EXPECT_EQ(w, (Lines{"AUTHENTICATE " + payload, "AUTHENTICATE +"}));
    } else {
      // 6 + 295 = 301 bytes encode to 404 characters: a piece of 400 and one of 4, whose shortness
      // marks the end by itself.
      EXPECT_EQ(w, (Lines{"AUTHENTICATE " + payload.substr(0, 400),
                          "AUTHENTICATE " + payload.substr(400)}));
    }
  }
}

TEST(CapsTest, CapabilitiesTakenBackAndOfferedAgainAreFollowed) {
  Negotiation n;
  Lines w = n.Run({":srv CAP * LS :account-tag extended-join", ":srv CAP vudo ACK :account-tag",
                   ":srv 001 vudo :hi", ":srv CAP vudo DEL :account-tag"});
  // DEL undoes the earlier ACK, and with account-tag gone the accounts are no longer known.
  EXPECT_FALSE(n.client->caps().Acked("account-tag"));
  EXPECT_FALSE(n.client->AccountsKnown());
  // Offered again: asked for again, with what else is wanted and missing.
  Negotiation again;
  w = again.Run({":srv CAP * LS :account-tag", ":srv CAP vudo ACK :account-tag",
                 ":srv 001 vudo :hi", ":srv CAP vudo DEL :account-tag",
                 ":srv CAP vudo NEW :account-tag away-notify extended-join sasl",
                 ":srv CAP vudo ACK :account-tag extended-join"});
  // The second request leaves out away-notify, which is not wanted, and sasl, as there is no login
  // to make. No second CAP END follows, since registration is already over.
  EXPECT_EQ(w, (Lines{"CAP REQ :account-tag", "CAP END", "CAP REQ :account-tag extended-join"}));
  EXPECT_TRUE(again.client->caps().Acked("account-tag"));
  EXPECT_TRUE(again.client->caps().Acked("extended-join"));
}

// A list that never ends is read up to its bound; the bot then negotiates
// with what it has.
TEST(CapsTest, TheLsReplyIsBounded) {
  Negotiation n;
  Lines server = {":srv CAP * LS * :account-tag"};
  for (int i = 0; i < 200; ++i) server.push_back(":srv CAP * LS * :x-" + std::to_string(i));
  // This line would end the list properly, but it comes after the bound, so extended-join is
  // missing from the request.
  server.push_back(":srv CAP * LS :extended-join");
  Lines w = n.Run(server);
  EXPECT_EQ(w, (Lines{"CAP REQ :account-tag"}));
  EXPECT_NE(n.console.str().find("negotiating with what it listed so far"), std::string::npos);
  // Bounded by bytes too: a few long lines.
  Negotiation bytes;
  // Every line carries the "*", so only a bound can set off the request. The capability repeated
  // on each line is requested once.
  Lines long_lines;
  for (int i = 0; i < 20; ++i) {
    long_lines.push_back(":srv CAP * LS * :" + std::string(4000, 'x') + " account-notify");
  }
  EXPECT_EQ(bytes.Run(long_lines), (Lines{"CAP REQ :account-notify"}));
}

// The strays come before the list and between the request and its ACK. Had either counted as the
// login's result, CAP END would come too early and the payload would not be sent as expected.
TEST(CapsTest, ASaslNumericOutOfOrderDoesNotEndTheNegotiation) {
  Negotiation n(kPlain);
  Lines w = n.Run({":srv 903 vudo :stray", ":srv CAP * LS :sasl", ":srv 907 vudo :stray",
                   ":srv CAP vudo ACK :sasl", "AUTHENTICATE +",
                   ":srv 903 vudo :SASL authentication successful"});
  EXPECT_EQ(w, (Lines{"CAP REQ :sasl", "AUTHENTICATE PLAIN", kPlainPayload, "CAP END"}));
}

}  // namespace
}  // namespace bix::irc
