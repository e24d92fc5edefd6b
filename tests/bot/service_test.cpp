// What the bot tells the service manager (a test notification socket) and
// what it writes to its metrics file, on a test clock over an in-memory
// connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bix/bot/bix_bot.h"
#include "bix/bot/metrics_file.h"
#include "support/memory_transport.h"
#include "support/notify_listener.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"
#include "support/test_settings.h"

namespace bix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bot on a ManualClock whose connection stays open; `Run` plays it to its
// end and returns the notifications, each with the clock's time when the
// loop next waited.
struct ServiceBot {
  explicit ServiceBot(bool autojoin, int64_t watchdog_ms = 0, std::string metrics = "") {
    auto conn = std::make_unique<testing::MemoryTransport>();
    t = conn.get();
    t->SetClock(&clock);
    BotSettings o = testing::TestSettings(dir.File("bix.db"));
    o.AutoJoin = autojoin;
    o.Irc.IdleSeconds = 0;
    o.MetricsFile = std::move(metrics);
    auto made = BixBot::NewBixBot(std::move(o), std::move(conn), wall, random, out);
    EXPECT_TRUE(made) << made.error();
    bot = std::move(*made);
    bot->client().SetRuntime(irc::IrcRuntime{.Clock = &clock, .Console = &out});
    std::string err;
    EXPECT_TRUE(notify.Open(listener.address(), err)) << err;
    bot->SetService(ServiceHooks{.Notify = &notify, .WatchdogMs = watchdog_ms});
    t->OnWait([this] {
      for (std::string& m : listener.Take()) told.emplace_back(clock.NowMs(), std::move(m));
      return false;
    });
  }
  // Plays the lines (at 0, or at the given time) and the end at `end_ms`.
  std::vector<std::string> Told(const std::vector<std::pair<int64_t, std::string>>& lines,
                                int64_t end_ms = 1) {
    for (const auto& [at, line] : lines) t->FeedAt(at, line + "\r\n");
    t->FeedAt(end_ms, "");
    bot->Run();
    for (std::string& m : listener.Take()) told.emplace_back(clock.NowMs(), std::move(m));
    std::vector<std::string> texts;
    for (const auto& [at, m] : told) texts.push_back(m);
    return texts;
  }

  testing::TempDir dir;
  testing::NotifyListener listener;
  NotifySocket notify;
  ManualClock clock;
  FixedClock wall{1'800'000'000};
  ScriptedRandom random;
  std::ostringstream out;
  testing::MemoryTransport* t = nullptr;
  std::unique_ptr<BixBot> bot;
  std::vector<std::pair<int64_t, std::string>> told;
};

const std::string kStarting = "STATUS=registering with 127.0.0.1:6697 as vudo";
const std::string kEnded = "STOPPING=1\nSTATUS=ended: EOF";

// READY comes once the server has welcomed the bot and, when it joins by
// itself, once each of its channels answered the JOIN; the status names
// where it is.
TEST(ServiceTest, ReadyOnceRegisteredAndJoined) {
  const std::string welcome = ":srv 001 vudo :Welcome";
  const struct {
    const char* name;
    bool autojoin;
    std::vector<std::string> lines;
    std::vector<std::string> told;
  } cases[] = {
      {"no autojoin: ready at the welcome",
       false,
       {":srv NOTICE * :hello", welcome, ":vudo!bix@h JOIN #bix"},
       {kStarting, "READY=1\nSTATUS=vudo on 127.0.0.1:6697, in no channel",
        "STATUS=vudo on 127.0.0.1:6697 in #bix", kEnded}},
      {"autojoin: ready when both channels answered",
       true,
       {welcome, ":vudo!bix@h JOIN #BIX", ":vudo!bix@h JOIN :#bixcasino"},
       {kStarting, "READY=1\nSTATUS=vudo on 127.0.0.1:6697 in #BIX #bixcasino", kEnded}},
      {"autojoin: a refused channel counts as answered",
       true,
       {welcome, ":srv 474 vudo #bixcasino :Cannot join channel (+b)", ":vudo!bix@h JOIN #bix",
        ":op!o@h KICK #bix vudo :out", ":vudo!bix@h JOIN #bixcasino"},
       {kStarting, "READY=1\nSTATUS=vudo on 127.0.0.1:6697 in #bix; not in #bixcasino",
        "STATUS=vudo on 127.0.0.1:6697, in no channel; not in #bixcasino",
        "STATUS=vudo on 127.0.0.1:6697 in #bixcasino", kEnded}},
      {"autojoin: one channel unanswered, never ready",
       true,
       {welcome, ":vudo!bix@h JOIN #bix", ":someone!x@h JOIN #bixcasino"},
       {kStarting, kEnded}},
      {"autojoin under the retried nick",
       true,
       {":srv 433 * vudo :in use", ":srv 001 vudo_ :Welcome", ":vudo_!bix@h JOIN #bix",
        ":vudo_!bix@h JOIN #bixcasino", ":vudo_!bix@h PART #bix"},
       {kStarting, "READY=1\nSTATUS=vudo_ on 127.0.0.1:6697 in #bix #bixcasino",
        "STATUS=vudo_ on 127.0.0.1:6697 in #bixcasino", kEnded}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceBot s(c.autojoin);
    std::vector<std::pair<int64_t, std::string>> lines;
    for (const auto& l : c.lines) lines.emplace_back(0, l);
    EXPECT_THAT(s.Told(lines), ElementsAreArray(c.told));
  }
}

// WATCHDOG=1 every half interval from the loop, also while nothing arrives.
TEST(ServiceTest, WatchdogPingsFromTheLoop) {
  ServiceBot s(false, 10'000);
  s.Told({{0, ":srv 001 vudo :Welcome"}, {7'000, "PING :x"}}, 23'000);
  std::vector<int64_t> pings;
  for (const auto& [at, m] : s.told) {
    if (m == "WATCHDOG=1") pings.push_back(at);
  }
  EXPECT_THAT(pings, ElementsAre(0, 5'000, 10'000, 15'000, 20'000));
  EXPECT_EQ(s.told.back().second, kEnded);
}

// Outside a service manager nothing is told, and the loop has no tick: it
// waits as it would without (here: at once to the end of the stream).
TEST(ServiceTest, NothingWithoutANotifySocket) {
  ServiceBot s(false, 10'000);
  NotifySocket none;
  s.bot->SetService(ServiceHooks{.Notify = &none, .WatchdogMs = 10'000});
  EXPECT_THAT(s.Told({{0, ":srv 001 vudo :Welcome"}}, 60'000), IsEmpty());
  EXPECT_EQ(s.clock.NowMs(), 60'000);
  EXPECT_THAT(s.t->write_times(), ElementsAre(0, 0));
}

// The metrics file: written when the loop starts, every five seconds while
// it runs, and at the end, each time whole and by rename.
TEST(ServiceTest, MetricsFileIsReplacedWhileTheLoopRuns) {
  testing::TempDir metrics_dir;
  const std::string path = metrics_dir.File("bixbot.prom");
  ServiceBot s(false, 0, path);
  std::vector<std::pair<int64_t, std::string>> seen;  // the file's answered count when it changed
  ino_t last_inode = 0;
  s.t->OnWait([&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_ino != last_inode) {
      last_inode = st.st_ino;
      std::string text = ReadFile(path);
      size_t at = text.find("{outcome=\"answered\"} ");
      seen.emplace_back(s.clock.NowMs(), text.substr(at + 21, text.find('\n', at) - at - 21));
    }
    return false;
  });
  const std::string ping = ":Alice!a@alice.example.net PRIVMSG #bix :#ping";
  s.Told({{0, ":srv 001 vudo :Welcome"}, {2'000, ping}, {6'000, ping}, {7'000, ping}}, 12'000);
  EXPECT_EQ(seen,
            (std::vector<std::pair<int64_t, std::string>>{{0, "0"}, {5'000, "1"}, {10'000, "3"}}));
  BotMetrics end = s.bot->Metrics();
  EXPECT_EQ(end.Answered, 3u);
  EXPECT_EQ(end.PlayersActive, 1u);
  EXPECT_EQ(end.LinesSent, 5u);  // NICK, USER and three replies
  EXPECT_EQ(end.ConnectionStartUnix, 1'800'000'000);
  EXPECT_EQ(ReadFile(path), MetricsText(end));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace bix
