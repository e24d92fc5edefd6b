// The IRC client over an in-memory transport: the lines it writes, byte for
// byte, for the lines fed to it.
#include "bix/irc/irc_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_transport.h"

namespace bix::irc {
namespace {

using bix::testing::MemoryTransport;
using Lines = std::vector<std::string>;

const Lines kRegistration = {"NICK :vudo", "USER bix 0.0.0.0 0.0.0.0 :bix"};

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A client named vudo over `t` whose handler records every message and, when
// `mark` is set, writes "SEEN <command>" after each so tests see the order.
struct Session {
  explicit Session(std::string pass = "", bool mark = false)
      : client(t, IrcSettings{"vudo", std::move(pass), "bix", "bix"},
               [this, mark](IrcClient& c, const IrcMessage& m) {
                 seen.push_back(m);
                 if (on_message) on_message(c, m);
                 if (mark) c.WriteMessage(IrcMessage{{}, {}, "SEEN", {m.Command}});
               }) {}
  std::string Run(const std::string& input) {
    t.Feed(input);
    return client.Run();
  }
  MemoryTransport t;
  std::vector<IrcMessage> seen;
  std::function<void(IrcClient&, const IrcMessage&)> on_message;
  IrcClient client;
};

TEST(IrcClientTest, RegistrationLines) {
  const struct {
    const char* pass;
    Lines lines;
  } cases[] = {
      {"", kRegistration},
      {"a b", Concat({"PASS :a b"}, kRegistration)},
      {"x", Concat({"PASS :x"}, kRegistration)},
      // A line break in the password cannot start a second command.
      {"p\r\nQUIT", Concat({"PASS :pQUIT"}, kRegistration)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    Session s(c.pass);
    EXPECT_EQ(s.Run(""), "EOF");
    EXPECT_EQ(s.t.Lines(), c.lines);
    for (const auto& w : s.t.writes()) EXPECT_EQ(w.substr(w.size() - 2), "\r\n");
  }
}

// The client echoes the whole PING as PONG, before the handler sees it.
TEST(IrcClientTest, PingIsEchoedBeforeTheHandler) {
  const struct {
    const char* in;
    const char* pong;
  } cases[] = {
      {"PING :tok", "PONG tok"}, {":srv PING :x y", ":srv PONG :x y"},
      {"PING a b", "PONG a b"},  {"PING", "PONG"},
      {"ping :tok", "PONG tok"}, {"@t=a\\sb PING x", "@t=a\\sb PONG x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Session s("", /*mark=*/true);
    EXPECT_EQ(s.Run(std::string(c.in) + "\r\n"), "EOF");
    EXPECT_EQ(s.t.Lines(), Concat(kRegistration, {c.pong, "SEEN PING"}));
  }
}

TEST(IrcClientTest, NickRetryOnlyBeforeWelcome) {
  for (const char* numeric : {"433", "437"}) {
    SCOPED_TRACE(numeric);
    Session s;
    std::string n = numeric;
    EXPECT_EQ(s.Run(":srv " + n + " * vudo :in use\r\n:srv " + n + " * vudo_ :in use\r\n" +
                    ":srv 001 vudo__ :Welcome\r\n:srv " + n + " vudo__ x :in use\r\n"),
              "EOF");
    EXPECT_EQ(s.t.Lines(), Concat(kRegistration, {"NICK :vudo_", "NICK :vudo__"}));
    EXPECT_TRUE(s.client.Registered());
    EXPECT_EQ(s.client.CurrentNick(), "vudo__");
    EXPECT_EQ(s.seen.size(), 4u);  // the handler sees every message
  }
}

TEST(IrcClientTest, WelcomeAndNickChangesTrackTheCurrentNick) {
  Session s;
  s.Run(
      ":srv 001 other :Welcome\r\n"
      ":someone!u@h NICK :x\r\n"  // not us: ignored
      ":other!u@h NICK :mine\r\n");
  EXPECT_EQ(s.client.CurrentNick(), "mine");
  Session before;
  before.Run(":vudo!u@h NICK :early\r\n");
  EXPECT_EQ(before.client.CurrentNick(), "early");
  EXPECT_FALSE(before.client.Registered());
}

TEST(IrcClientTest, ParseErrorEndsTheConversation) {
  const struct {
    const char* line;
    const char* err;
  } cases[] = {
      {"\r\n", "irc: Cannot parse zero-length message"},
      {"\n", "irc: Cannot parse zero-length message"},
      {"\r\r\n", "irc: Cannot parse zero-length message"},
      {"@a=b\r\n", "irc: No message data after tags"},
      {":srv\r\n", "irc: No message data after prefix"},
      {"   \r\n", "irc: Missing message command"},
      {"@a=b \r\n", "irc: Missing message command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Session s;
    EXPECT_EQ(s.Run(std::string("NOTICE a\r\n") + c.line + "NOTICE b\r\nPING :x\r\n"), c.err);
    ASSERT_EQ(s.seen.size(), 1u);  // nothing after the bad line is handled
    EXPECT_EQ(s.t.Lines(), kRegistration);
  }
}

// However the bytes arrive, the same messages come out; LF alone ends a line
// as CR LF does, and a last line without LF is not delivered.
TEST(IrcClientTest, LineFraming) {
  const std::string input =
      "PRIVMSG #c :one\r\nprivmsg #c :two\n:n!u@h PRIVMSG #c :three\r\r\nPRIVMSG #c :cut";
  for (size_t chunk : {1u, 2u, 5u, 4096u}) {
    SCOPED_TRACE(chunk);
    Session s;
    s.t.SetReadChunk(chunk);
    EXPECT_EQ(s.Run(input), "EOF");
    ASSERT_EQ(s.seen.size(), 3u);
    EXPECT_EQ(s.seen[0], (IrcMessage{{}, IrcPrefix{}, "PRIVMSG", {"#c", "one"}}));
    EXPECT_EQ(s.seen[1], (IrcMessage{{}, IrcPrefix{}, "PRIVMSG", {"#c", "two"}}));
    EXPECT_EQ(s.seen[2], (IrcMessage{{}, IrcPrefix{"n", "u", "h"}, "PRIVMSG", {"#c", "three"}}));
  }
}

TEST(IrcClientTest, LongLinesAndManyLines) {
  Session s;
  std::string big(3 << 20, 'x');  // longer than any read buffer
  std::string input = "PRIVMSG #c :" + big + "\r\n";
  for (int i = 0; i < 20000; ++i) input += "PRIVMSG #c :" + std::to_string(i) + "\r\n";
  s.t.SetReadChunk(7001);
  EXPECT_EQ(s.Run(input), "EOF");
  ASSERT_EQ(s.seen.size(), 20001u);
  EXPECT_EQ(s.seen[0].Params[1], big);
  EXPECT_EQ(s.seen[20000].Params[1], "19999");
}

TEST(IrcClientTest, ReadFailureTextIsTheEnd) {
  Session s;
  s.t.FailReadsWith("read tcp 127.0.0.1:6697: Connection reset by peer");
  EXPECT_EQ(s.Run("NOTICE a\r\nNOTICE b"), "read tcp 127.0.0.1:6697: Connection reset by peer");
  EXPECT_EQ(s.seen.size(), 1u);
}

TEST(IrcClientTest, FailedRegistrationWriteEndsAtOnce) {
  Session s("pw");
  s.t.FailWritesWith("write: Broken pipe");
  EXPECT_EQ(s.Run("NOTICE a\r\n"), "write: Broken pipe");
  EXPECT_TRUE(s.seen.empty());
}

// The echo's failed write ends the conversation, but only after the current
// line: its handler still runs; later writes are not attempted and the next
// line is not read.
TEST(IrcClientTest, WriteFailureEndsAfterTheCurrentLine) {
  Session s;
  bool wrote_after_failure = false;
  s.on_message = [&](IrcClient& c, const IrcMessage& m) {
    if (m.Command == "NOTICE") s.t.FailWritesWith("write: Broken pipe");
    if (m.Command == "PING") {
      s.t.FailWritesWith("");  // the transport would take this write now
      c.WriteMessage(IrcMessage{{}, {}, "PONG", {"again"}});
      wrote_after_failure = !s.t.writes().empty() && s.t.Lines().back() == "PONG again";
    }
  };
  EXPECT_EQ(s.Run("NOTICE a\r\nPING :x\r\nPRIVMSG #c :later\r\n"), "write: Broken pipe");
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[1].Command, "PING");
  EXPECT_FALSE(wrote_after_failure);
  EXPECT_EQ(s.t.Lines(), kRegistration);
}

}  // namespace
}  // namespace bix::irc
