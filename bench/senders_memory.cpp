// bix_senders: the bot's heap after waves of distinct players, once they are
// quiet. In process, over an in-memory connection whose clock the program
// plays: each wave is N new senders' `#ping` (each makes a record and a
// budget entry, and counts as an active player), then 400 s of quiet (with a
// server PING a minute); the heap in use (mallinfo2) is read before the
// first wave, with one player, and after each wave's quiet.
//
//   bix_senders [--senders 100000] [--waves 3] [--work DIR]
//
// Prints "senders idle_kb=... wave1_kb=... wave2_kb=... ..." (the whole heap in
// use) and the part of it that is SQLite's own (its page cache of the grown
// file and its statements: sqlite_kb=...).
#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "bix/bot/bix_bot.h"
#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/net/monotonic_clock.h"
#include "support/memory_transport.h"
#include "support/test_settings.h"

namespace {

constexpr int64_t kQuietMs = 400'000;

std::string HeapKb() {
  return std::to_string(mallinfo2().uordblks / 1024) +
         " (sqlite_kb=" + std::to_string(sqlite3_memory_used() / 1024) + ")";
}

// One wave's lines at `at_ms` and the server's PINGs through its quiet.
void FeedWave(bix::testing::MemoryTransport& t, int64_t at_ms, int wave, int senders) {
  std::string lines;
  lines.reserve(static_cast<size_t>(senders) * 48);
  for (int i = 0; i < senders; ++i) {
    lines += ":w" + std::to_string(wave) + "p" + std::to_string(i) + "!u@h" + std::to_string(i) +
             ".w" + std::to_string(wave) + " PRIVMSG #bix :#ping\r\n";
  }
  t.FeedAt(at_ms, lines);
  for (int64_t ping = 60'000; ping < kQuietMs; ping += 60'000) {
    t.FeedAt(at_ms + ping, "PING :keep\r\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int senders = 100'000;
  int waves = 3;
  std::string work = "/tmp/bix_senders";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--senders") == 0) senders = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--waves") == 0) waves = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--work") == 0) work = argv[i + 1];
  }
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);

  auto conn = std::make_unique<bix::testing::MemoryTransport>();
  bix::testing::MemoryTransport& t = *conn;
  bix::ManualClock mono;
  t.SetClock(&mono);
  bix::SystemClock clock;
  bix::OsRandom random;
  std::ostringstream console;  // the console log, emptied as it goes
  bix::BotSettings settings = bix::testing::TestSettings(work + "/bix.db");
  settings.Flood = bix::FloodSettings{};  // the built-in budget
  settings.ConsoleLog = bix::store::ConsoleStyle::Quiet;
  auto bot = bix::BixBot::NewBixBot(std::move(settings), std::move(conn), clock, random, console);
  if (!bot) {
    std::fprintf(stderr, "bix_senders: %s\n", bot.error().c_str());
    return 1;
  }
  (*bot)->client().SetRuntime(bix::irc::IrcRuntime{.Clock = &mono, .Console = &console});

  std::string report = "senders";
  int measured = -1;  // the waves measured so far; -1: not even idle
  int64_t next_measure = 0;
  t.Feed(":srv 001 vudo :Welcome\r\n:one!u@one PRIVMSG #bix :#ping\r\n");
  t.OnWait([&] {
    t.ClearWrites();
    console.str("");
    if (mono.NowMs() < next_measure || measured >= waves) return false;
    report += (measured < 0 ? std::string(" idle_kb=")
                            : " wave" + std::to_string(measured + 1) + "_kb=") +
              HeapKb();
    ++measured;
    if (measured < waves) {
      FeedWave(t, mono.NowMs() + 1, measured + 1, senders);
      next_measure = mono.NowMs() + 1 + kQuietMs;
    }
    return false;
  });
  t.StayOpen();
  // The stream stays open past the last wave: the client's idle check ends
  // it once no PING comes.
  (*bot)->Run();
  std::printf("%s\n", report.c_str());
  return measured == waves ? 0 : 1;
}
