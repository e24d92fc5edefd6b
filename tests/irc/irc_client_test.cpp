// The IRC client over an in-memory transport: the lines it writes, byte for
// byte, for the lines fed to it.
#include "bix/irc/irc_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "bix/net/monotonic_clock.h"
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
      // The password goes as it is, even when it is not UTF-8.
      {"\xff", Concat({"PASS :\xff"}, kRegistration)},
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
// A realname or user name that is not UTF-8 is written as UTF-8.
TEST(IrcClientTest, RegistrationIsValidUtf8) {
  MemoryTransport t;
  IrcClient client(t, IrcSettings{"vudo", "", "b\xc3", "bot \xff\xfe"}, nullptr);
  EXPECT_EQ(client.Run(), "EOF");
  EXPECT_EQ(t.Lines(), (Lines{"NICK :vudo",
                              "USER b\xEF\xBF\xBD 0.0.0.0 0.0.0.0 :bot \xEF\xBF\xBD\xEF\xBF\xBD"}));
}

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

// A line longer than the server may send is skipped up to its LF (the
// console says so once), the next lines are handled, and the read buffer
// never grows past one longest line and one read.
TEST(IrcClientTest, OverlongLinesAreSkipped) {
  const size_t max = IrcClient::kMaxReadLine;
  const size_t bound = max + 16 * 1024;
  auto line_of = [](size_t total) {  // "PRIVMSG #c :xxx\r\n", `total` bytes
    return "PRIVMSG #c :" + std::string(total - 14, 'x') + "\r\n";
  };
  for (size_t chunk : {size_t{1} << 20, size_t{7001}, size_t{100}}) {
    SCOPED_TRACE(chunk);
    Session s;
    std::ostringstream console;
    s.client.SetRuntime(IrcRuntime{.Console = &console});
    std::string input = std::string(10 << 20, 'x') + "\r\n";  // 10 MB, one LF at its end
    input += "PRIVMSG #c :after\r\n" + line_of(max) + line_of(max + 1) + "PING :x\r\n";
    for (int i = 0; i < 2000; ++i) input += "PRIVMSG #c :" + std::to_string(i) + "\r\n";
    s.t.SetReadChunk(chunk);
    EXPECT_EQ(s.Run(input), "EOF");
    ASSERT_EQ(s.seen.size(), 2003u);
    EXPECT_EQ(s.seen[0].Params[1], "after");
    EXPECT_EQ(s.seen[1].Params[1].size(), max - 14);
    EXPECT_EQ(s.seen[2].Command, "PING");
    EXPECT_EQ(s.seen[2002].Params[1], "1999");
    const std::string note =
        "irc: discarded a line longer than " + std::to_string(max) + " bytes\n";
    EXPECT_EQ(console.str(), note + note);
    EXPECT_LE(s.client.ReadBufferCapacity(), bound);
  }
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

// A client on a test clock whose handler answers every PRIVMSG with
// "PRIVMSG #c :re <text>", queued under the sender's number when the sender
// is "p<number>" (else under the connection); the transport plays time
// (MemoryTransport).
struct Timed {
  explicit Timed(IrcSettings settings = {"vudo", "", "bix", "bix"})
      : client(t, std::move(settings), [this](IrcClient& c, const IrcMessage& m) {
          seen_at.push_back(clock.NowMs());
          if (on_message) on_message(c, m);
          if (m.Command == "PRIVMSG" && m.Params.size() == 2) {
            SendQueue::Owner owner = SendQueue::kConnection;
            if (m.Prefix && m.Prefix->Name.starts_with("p")) {
              owner = std::stoull(m.Prefix->Name.substr(1));
            }
            c.WriteMessage(IrcMessage{{}, {}, "PRIVMSG", {"#c", "re " + m.Params[1]}}, Utf8Cut,
                           owner);
          }
        }) {
    t.SetClock(&clock);
    client.SetRuntime(IrcRuntime{
        .Clock = &clock, .Console = &console, .Errors = &errors, .StopRequested = [this] {
          return stop;
        }});
  }
  // The lines written after registration, each with its time.
  std::vector<std::pair<int64_t, std::string>> Written() const {
    std::vector<std::pair<int64_t, std::string>> out;
    Lines lines = t.Lines();
    for (size_t i = 2; i < lines.size(); ++i) out.emplace_back(t.write_times()[i], lines[i]);
    return out;
  }
  static IrcSettings Pacing(int burst, int interval_ms, int idle_seconds = 0) {
    IrcSettings s{"vudo", "", "bix", "bix"};
    s.SendBurst = burst;
    s.SendIntervalMs = interval_ms;
    s.IdleSeconds = idle_seconds;
    return s;
  }
  static std::string Says(int from, int to, const std::string& nick = "n") {
    std::string out;
    for (int i = from; i < to; ++i) {
      out += ":" + nick + "!u@h PRIVMSG vudo :" + std::to_string(i) + "\r\n";
    }
    return out;
  }

  ManualClock clock;
  MemoryTransport t;
  std::ostringstream console, errors;
  int stop = 0;
  std::vector<int64_t> seen_at;
  std::function<void(IrcClient&, const IrcMessage&)> on_message;
  IrcClient client;
};

using Timeline = std::vector<std::pair<int64_t, std::string>>;

// A burst at once, then one line per interval, in order; the lines that
// arrive meanwhile are handled when they arrive, and a PING is answered the
// moment it comes, ahead of the waiting replies.
TEST(IrcClientTest, RepliesArePacedWhileReadingGoesOn) {
  Timed s(Timed::Pacing(3, 1000));
  s.t.Feed(Timed::Says(0, 5));
  s.t.FeedAt(1500, "PING :now\r\n" + Timed::Says(5, 6));
  s.t.FeedAt(9000, "");  // keeps the stream open until the queue is empty
  EXPECT_EQ(s.client.Run(), "EOF");
  EXPECT_EQ(s.Written(), (Timeline{{0, "PRIVMSG #c :re 0"},
                                   {0, "PRIVMSG #c :re 1"},
                                   {0, "PRIVMSG #c :re 2"},
                                   {1000, "PRIVMSG #c :re 3"},
                                   {1500, "PONG now"},
                                   {2000, "PRIVMSG #c :re 4"},
                                   {3000, "PRIVMSG #c :re 5"}}));
  EXPECT_EQ(s.seen_at, (std::vector<int64_t>{0, 0, 0, 0, 0, 1500, 1500}));
  EXPECT_EQ(s.console.str(), "");
}

// After a quiet spell the bucket is full again; interval 0 sends everything
// at once.
TEST(IrcClientTest, BucketRefillsAndZeroIntervalTurnsPacingOff) {
  Timed paced(Timed::Pacing(2, 500));
  paced.t.Feed(Timed::Says(0, 3));
  paced.t.FeedAt(10000, Timed::Says(3, 6));
  paced.t.FeedAt(20000, "");
  EXPECT_EQ(paced.client.Run(), "EOF");
  std::vector<int64_t> times;
  for (const auto& [at, line] : paced.Written()) times.push_back(at);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 0, 500, 10000, 10000, 10500}));

  Timed off(Timed::Pacing(1, 0));
  off.t.Feed(Timed::Says(0, 300));
  EXPECT_EQ(off.client.Run(), "EOF");
  EXPECT_EQ(off.Written().size(), 300u);
  EXPECT_EQ(off.Written().back(), (std::pair<int64_t, std::string>{0, "PRIVMSG #c :re 299"}));
}

// Lines that wait leave player by player in turn, each player's in order,
// under the one bucket; a PING is answered the moment it comes, ahead of all.
TEST(IrcClientTest, WaitingPlayersAreServedInTurn) {
  Timed s(Timed::Pacing(1, 1000));
  s.t.Feed(Timed::Says(0, 10, "p7") + Timed::Says(0, 1, "p8") + Timed::Says(0, 1, "p9"));
  s.t.FeedAt(2500, "PING :now\r\n" + Timed::Says(1, 2, "p8"));
  s.t.FeedAt(20000, "");
  EXPECT_EQ(s.client.Run(), "EOF");
  const Timeline written = s.Written();
  ASSERT_EQ(written.size(), 14u);
  EXPECT_EQ(Timeline(written.begin(), written.begin() + 7),
            (Timeline{{0, "PRIVMSG #c :re 0"},  // p7's first, at once
                      {1000, "PRIVMSG #c :re 1"},
                      {2000, "PRIVMSG #c :re 0"},  // p8
                      {2500, "PONG now"},
                      {3000, "PRIVMSG #c :re 0"},     // p9
                      {4000, "PRIVMSG #c :re 2"},     // p7
                      {5000, "PRIVMSG #c :re 1"}}));  // p8 again, before p7's rest
  for (size_t i = 7; i < written.size(); ++i) {
    EXPECT_EQ(written[i], (std::pair<int64_t, std::string>{
                              int64_t(i - 1) * 1000, "PRIVMSG #c :re " + std::to_string(i - 4)}));
  }
  EXPECT_EQ(s.console.str(), "");
}

// Past the bound the player with the most lines waiting loses their newest
// line, never another player's; the console says so once when dropping
// starts, naming the player, and once with the counts when the players'
// lines have drained. The connection's own lines are never dropped and go
// ahead of every player's.
TEST(IrcClientTest, TheBoundDropsFromTheLongestQueue) {
  IrcSettings settings = Timed::Pacing(1, 1000);
  settings.SendQueueLimit = 3;
  Timed s(settings);
  s.t.Feed(Timed::Says(0, 8, "p7") + Timed::Says(0, 2, "p8") + Timed::Says(10, 15));
  s.t.FeedAt(60000, "");
  EXPECT_EQ(s.client.Run(), "EOF");
  std::vector<std::string> lines;
  for (const auto& [at, line] : s.Written()) lines.push_back(line);
  // p7: 0 at once, 1 to 3 wait and 4 to 7 are dropped; then p8's 0 pushes
  // out p7's 3, and p8's 1, in a tie with p7, is dropped itself; the
  // connection's lines all wait, and go first.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"PRIVMSG #c :re 0", "PRIVMSG #c :re 10", "PRIVMSG #c :re 11",
                                      "PRIVMSG #c :re 12", "PRIVMSG #c :re 13", "PRIVMSG #c :re 14",
                                      "PRIVMSG #c :re 1", "PRIVMSG #c :re 0", "PRIVMSG #c :re 2"}));
  const IrcClient::SendCounts counts = s.client.Counts();
  EXPECT_EQ(counts.Sent, 11u);  // the registration and nine replies
  EXPECT_EQ(counts.Waiting, 0u);
  EXPECT_EQ(counts.Dropped, 6u);
  EXPECT_EQ(s.console.str(),
            "irc: send queue full (3 lines), dropping the newest lines of the longest queue: "
            "player 7\n"
            "irc: send queue drained, 6 lines were dropped (player 7: 5, player 8: 1)\n");
}

// The tick runs when the loop starts and then at the times it asks for, also
// while nothing arrives; the send counts it sees are those of that moment.
TEST(IrcClientTest, TickRunsAtTheTimesItAsksFor) {
  Timed s(Timed::Pacing(1, 1000));
  struct Seen {
    int64_t at;
    uint64_t sent, waiting;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> ticks;
  s.client.SetTick([&](int64_t now) {
    IrcClient::SendCounts c = s.client.Counts();
    ticks.push_back({now, c.Sent, c.Waiting});
    return now + 1500;
  });
  s.t.Feed(Timed::Says(0, 3));
  s.t.FeedAt(4000, "");
  EXPECT_EQ(s.client.Run(), "EOF");
  EXPECT_EQ(ticks, (std::vector<Seen>{{0, 2, 0}, {1500, 4, 1}, {3000, 5, 0}}));

  // A flood of lines that never lets the loop wait still ticks on time.
  Timed flood;
  std::vector<int64_t> at;
  flood.client.SetTick([&](int64_t now) {
    at.push_back(now);
    return now + 1000;
  });
  flood.on_message = [&](IrcClient&, const IrcMessage&) { flood.clock.Advance(10); };
  flood.t.Feed(Timed::Says(0, 350));
  EXPECT_EQ(flood.client.Run(), "EOF");
  EXPECT_EQ(at, (std::vector<int64_t>{0, 1000, 2000, 3000}));
}

// Silence for the idle time brings a PING; anything received puts the check
// off again; silence for as long again after the PING ends the conversation.
TEST(IrcClientTest, SilentServerTimesOut) {
  Timed s(Timed::Pacing(5, 1000, 240));
  s.t.StayOpen();
  s.t.FeedAt(300'000, ":srv PONG srv :bix-idle\r\n");
  EXPECT_EQ(s.client.Run(), "irc: server timed out");
  EXPECT_EQ(s.Written(), (Timeline{{240'000, "PING :bix-idle"}, {540'000, "PING :bix-idle"}}));
  EXPECT_EQ(s.clock.NowMs(), 780'000);
}

// A stop request: the message in hand is finished, its reply and what the
// bucket allows go out, then QUIT; the next line is not handled.
TEST(IrcClientTest, StopFinishesTheMessageInHandThenQuits) {
  Timed s(Timed::Pacing(2, 1000));
  s.on_message = [&](IrcClient&, const IrcMessage& m) {
    if (m.Params.back() == "2") s.stop = SIGTERM;
  };
  s.t.Feed(Timed::Says(0, 5));
  EXPECT_EQ(s.client.Run(), "irc: stopped by SIGTERM");
  EXPECT_EQ(s.Written(),
            (Timeline{{0, "PRIVMSG #c :re 0"}, {0, "PRIVMSG #c :re 1"}, {0, "QUIT :stopping"}}));
  EXPECT_EQ(s.seen_at.size(), 3u);
  EXPECT_EQ(s.console.str(), "irc: 1 queued lines not sent\n");

  // A stop that arrives while the client waits ends the wait.
  Timed waiting(Timed::Pacing(2, 1000));
  waiting.t.StayOpen();
  waiting.t.OnWait([&] {
    waiting.stop = SIGINT;
    return true;
  });
  EXPECT_EQ(waiting.client.Run(), "irc: stopped by SIGINT");
  EXPECT_EQ(waiting.Written(), (Timeline{{0, "QUIT :stopping"}}));
}

// A write the stop cuts short (the transport stops waiting and fails it)
// ends as the stop, and the QUIT is still tried: it goes when the transport
// takes it, and the console says so when it does not.
TEST(IrcClientTest, StopThatCutsAWriteShortStillTriesTheQuit) {
  for (const bool takes_quit : {true, false}) {
    SCOPED_TRACE(takes_quit ? "the socket takes the QUIT" : "the server reads nothing");
    Timed s(Timed::Pacing(5, 1000));
    s.on_message = [&](IrcClient&, const IrcMessage&) {
      s.stop = SIGTERM;
      s.t.FailWritesWith("write tcp 127.0.0.1:6697: stopped");
    };
    s.client.SetRuntime(IrcRuntime{
        .Clock = &s.clock, .Console = &s.console, .Errors = &s.errors, .StopRequested = [&] {
          if (s.stop != 0 && takes_quit) s.t.FailWritesWith("");
          return s.stop;
        }});
    s.t.Feed(Timed::Says(0, 2));
    EXPECT_EQ(s.client.Run(), "irc: stopped by SIGTERM");
    EXPECT_EQ(s.seen_at.size(), 1u);
    const Timeline quit = {{0, "QUIT :stopping"}};
    EXPECT_EQ(s.Written(), takes_quit ? quit : Timeline{});
    EXPECT_EQ(s.console.str(),
              takes_quit ? "" : "irc: QUIT not sent: write tcp 127.0.0.1:6697: stopped\n");
  }
}

// The server's reasons for refusing the bot go to the error stream.
TEST(IrcClientTest, ServerReasonsAreReported) {
  const struct {
    const char* lines;
    const char* errors;
  } cases[] = {
      {":srv 464 * :Password incorrect\r\nERROR :Closing Link: 127.0.0.1 (Bad Password)\r\n",
       "irc: server: 464 Password incorrect\n"
       "irc: server: ERROR Closing Link: 127.0.0.1 (Bad Password)\n"},
      {":srv 465 vudo :You are banned\r\n", "irc: server: 465 You are banned\n"},
      // What the server quotes cannot drive the terminal.
      {"ERROR :Killed (\33]0;x\7\33[2J)\r\n",
       "irc: server: ERROR Killed (\\x1b]0;x\\x07\\x1b[2J)\n"},
      {":srv 432 * vudo_____ :Erroneous Nickname\r\n",
       "irc: server: 432 vudo_____ Erroneous Nickname\n"},
      // A server that shortens nicks to its limit: the retry is over.
      {":srv 433 * vudo :in use\r\n:srv 433 * vudo :in use\r\n:srv 433 * vudo :in use\r\n",
       "irc: server: 433 vudo in use\n"},
      // After the welcome a 432 answers a NICK the administrator sent.
      {":srv 001 vudo :hi\r\n:srv 432 vudo x :Erroneous Nickname\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Timed s;
    s.t.Feed(c.lines);
    EXPECT_EQ(s.client.Run(), "EOF");
    EXPECT_EQ(s.errors.str(), c.errors);
  }
  Timed retry;
  retry.t.Feed(":srv 433 * vudo :in use\r\n:srv 433 * vudo :in use\r\n");
  retry.client.Run();
  EXPECT_EQ(retry.t.Lines(), Concat(kRegistration, {"NICK :vudo_"}));
}

// Lines are cut so the server's relayed copy fits 512 bytes: before the bot
// has seen its own prefix with the longest one the server may show, then
// with its JOIN echo, then with the host of numeric 396.
TEST(IrcClientTest, RepliesFitTheBotsPrefix) {
  const struct {
    const char* seen;
    size_t budget;
  } cases[] = {
      {"", 510 - (4 + 4 + 16 + 64)},
      {":vudo!~bix@10.0.0.1 JOIN #c\r\n", 510 - (4 + 4 + 4 + 8)},
      {":vudo!~bix@10.0.0.1 JOIN #c\r\n:srv 396 vudo a.long.cloak.example :is now your host\r\n",
       510 - (4 + 4 + 4 + 20)},
      {":srv 396 vudo id@h :is now your host\r\n", 510 - (4 + 4 + 2 + 1)},
      {":other!~o@somewhere.example JOIN #c\r\n", 510 - (4 + 4 + 16 + 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    // The second reply waits in the queue and is cut when it goes out.
    Timed s(Timed::Pacing(1, 1000));
    const std::string say = ":n!u@h PRIVMSG vudo :" + std::string(8000, 'z') + "\r\n";
    s.t.Feed(std::string(c.seen) + say + say);
    s.t.FeedAt(5000, "");
    EXPECT_EQ(s.client.Run(), "EOF");
    EXPECT_EQ(s.client.LineBudgetNow(), c.budget);
    const Timeline written = s.Written();
    ASSERT_EQ(written.size(), 2u);
    for (const auto& [at, reply] : written) {
      EXPECT_EQ(reply.size(), c.budget);
      EXPECT_TRUE(reply.starts_with("PRIVMSG #c :re zzz")) << reply;
    }
  }
}

}  // namespace
}  // namespace bix::irc
