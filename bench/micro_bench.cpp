// Micro-benchmarks of the hot paths: one IRC line parsed and written, one
// PRIVMSG through the gate and routing (BixBot::Msg into a transport that
// throws the reply away), and the store's lookups and saves with 100, 10,000
// and 100,000 stored players.
//
// The player files are made once per run in a fresh directory under
// $BIX_BENCH_DIR (default: the system's temporary directory), on disk, so
// commits pay for their file syncs as the bot's do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bix/bot/bix_bot.h"
#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/irc/irc_message.h"
#include "bix/store/bix_db.h"
#include "workload.h"

namespace bix::bench {
namespace {

namespace fs = std::filesystem;

// One directory for the run, removed at exit.
class RunDir {
 public:
  RunDir() {
    const char* base = std::getenv("BIX_BENCH_DIR");
    std::string tmpl =
        (base != nullptr ? fs::path(base) : fs::temp_directory_path()) / "bix-micro-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~RunDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

RunDir& Dir() {
  static RunDir dir;
  return dir;
}

// A private copy of the N-player file for one benchmark (the pristine file
// is made once and copied, so saves of one benchmark do not reach another).
std::string PlayersFile(int64_t n, const std::string& name) {
  static std::map<int64_t, std::string> pristine;
  auto it = pristine.find(n);
  if (it == pristine.end()) {
    const std::string path = Dir().path() / ("players-" + std::to_string(n) + ".db");
    std::string err;
    if (!MakePlayersFile(path, n, err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      std::abort();
    }
    it = pristine.emplace(n, path).first;
  }
  const std::string copy = Dir().path() / (name + "-" + std::to_string(n) + ".db");
  fs::copy_file(it->second, copy, fs::copy_options::overwrite_existing);
  return copy;
}

// Counts what is written and keeps nothing.
class SinkTransport final : public Transport {
 public:
  Wait WaitReadable(int, int) override { return Wait::kReady; }
  long Read(char*, size_t, std::string& err) override {
    err = "no input";
    return -1;
  }
  bool Write(std::string_view data, std::string&) override {
    bytes_ += data.size();
    ++writes_;
    return true;
  }
  void Close() override {}
  size_t writes() const { return writes_; }

 private:
  size_t bytes_ = 0;
  size_t writes_ = 0;
};

constexpr const char* kLine = ":p000123!u@h000123.players.example PRIVMSG #bix :#steal p004567 1";

void BM_ParseIrcLine(benchmark::State& state) {
  irc::IrcMessage m;
  std::string err;
  for (auto _ : state) {
    bool ok = irc::ParseIrcLine(kLine, m, err);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseIrcLine);

void BM_FormatIrcLine(benchmark::State& state) {
  irc::IrcMessage m;
  m.Command = "PRIVMSG";
  m.Params = {"#bix",
              "p000123 is trying to steal 1 bixcoin from p004567... You did it! Sneaky bastard!"};
  for (auto _ : state) {
    std::string line = irc::FormatIrcLine(m);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatIrcLine);

// The bot over a sink, its store on a copy of the N-player file.
struct Bot {
  SystemClock clock;
  OsRandom random;
  NullStream out;
  SinkTransport* sink = nullptr;
  std::unique_ptr<BixBot> bot;

  // `flood`: the command budget; the default plays every command, however
  // fast.
  Bot(int64_t n, const std::string& name, FloodSettings flood = {.Burst = 0}) {
    BotSettings o = BuiltInSettings("");
    o.Irc.SendIntervalMs = 0;  // every reply straight to the sink
    o.Flood = flood;
    o.DbPath = PlayersFile(n, name);
    auto conn = std::make_unique<SinkTransport>();
    sink = conn.get();
    auto made = BixBot::NewBixBot(std::move(o), std::move(conn), clock, random, out);
    if (!made) {
      std::fprintf(stderr, "NewBixBot: %s\n", made.error().c_str());
      std::abort();
    }
    bot = std::move(*made);
  }
};

irc::IrcMessage Parsed(const std::string& line) {
  irc::IrcMessage m;
  std::string err;
  if (!irc::ParseIrcLine(line, m, err)) std::abort();
  return m;
}

// The gate alone: a channel the bot does not serve.
void BM_MsgDropped(benchmark::State& state) {
  Bot b(100, "dropped");
  const irc::IrcMessage m = Parsed(":p000050!u@h000050.players.example PRIVMSG #elsewhere :#coins");
  for (auto _ : state) b.bot->Msg(m);
  if (b.sink->writes() != 0) state.SkipWithError("a dropped message was answered");
}
BENCHMARK(BM_MsgDropped);

// "#ping" from the middle row of N, over and over, each answered once.
void PingFromTheMiddle(benchmark::State& state, Bot& b) {
  const int64_t who = state.range(0) / 2;
  const irc::IrcMessage m =
      Parsed(":" + PlayerNick(who) + "!u@" + PlayerHost(who) + " PRIVMSG #bix :#ping");
  for (auto _ : state) b.bot->Msg(m);
  if (static_cast<int64_t>(b.sink->writes()) != state.iterations())
    state.SkipWithError("not one reply per #ping");
}

// Gate, routing, the sender's lookup (the middle row of N), dispatch and the
// reply line: "#ping", the cheapest command.
void BM_MsgPing(benchmark::State& state) {
  Bot b(state.range(0), "ping");
  PingFromTheMiddle(state, b);
}
BENCHMARK(BM_MsgPing)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

// The same with the command budget counting (a budget no run spends, so
// every #ping is still played): its cost over BM_MsgPing is the count.
void BM_MsgPingCounted(benchmark::State& state) {
  Bot b(state.range(0), "ping-counted",
        FloodSettings{.Burst = 1000000, .IntervalMs = 1, .IgnoreSeconds = 1});
  PingFromTheMiddle(state, b);
}
BENCHMARK(BM_MsgPingCounted)->Arg(100)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// "#send <nick> 1" between two players of N (the middle row and the next),
// each way in turn: the sender, the target, both rows written and the
// commit; the file's syncs included (BIX_BENCH_DIR on a disk or in memory).
void BM_MsgSend(benchmark::State& state) {
  Bot b(state.range(0), "send");
  const int64_t one = state.range(0) / 2, other = one + 1;
  const auto send = [](int64_t from, int64_t to) {
    return Parsed(":" + PlayerNick(from) + "!u@" + PlayerHost(from) + " PRIVMSG #bix :#send " +
                  PlayerNick(to) + " 1");
  };
  const irc::IrcMessage there = send(one, other), back = send(other, one);
  bool way = false;
  for (auto _ : state) {
    b.bot->Msg(way ? back : there);
    way = !way;
  }
  if (static_cast<int64_t>(b.sink->writes()) != state.iterations())
    state.SkipWithError("not one reply per #send");
}
BENCHMARK(BM_MsgSend)->Arg(100)->Arg(1000000)->Unit(benchmark::kMicrosecond);

struct Store {
  SystemClock clock;
  NullStream log;
  std::unique_ptr<store::BixDb> db;
  Store(int64_t n, const std::string& name,
        store::JournalMode journal = store::JournalMode::Delete) {
    auto opened = store::BixDb::Open(PlayersFile(n, name), clock, log, Settings().Irc.Nick,
                                     store::ConsoleStyle::Full, journal);
    if (!opened) std::abort();
    db = std::move(*opened);
  }
};

// FindUser(nick, host) for the first stored player, the middle one, the
// last one, and a nick and host nobody has (nothing is written).
enum Where : int64_t { kFirst, kMiddle, kLast, kNobody };

void BM_User(benchmark::State& state) {
  const int64_t n = state.range(0);
  Store s(n, "user");
  int64_t who = 0;
  switch (state.range(1)) {
    case kFirst:
      who = 1;
      break;
    case kMiddle:
      who = n / 2;
      break;
    case kLast:
      who = n;
      break;
    default:
      who = n + 1;
  }
  const std::string nick = PlayerNick(who), host = PlayerHost(who);
  const bool found_wanted = state.range(1) != kNobody;
  for (auto _ : state) {
    const std::optional<store::Player> p = s.db->FindUser(nick, host);
    if (p.has_value() != found_wanted) {
      state.SkipWithError("wrong lookup result");
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_User)
    ->ArgsProduct({{100, 10000, 100000, 1000000}, {kFirst, kMiddle, kLast, kNobody}})
    ->ArgNames({"players", "where"})
    ->Unit(benchmark::kMicrosecond);

// One Update of one loaded record (BEGIN, UPDATE by id, COMMIT): the cost of
// a commit, in each journal mode (journal 0: delete, 1: wal).
void BM_Update(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool wal = state.range(1) == 1;
  Store s(n, wal ? "update-wal" : "update",
          wal ? store::JournalMode::Wal : store::JournalMode::Delete);
  store::Player p = s.db->FindUser(PlayerNick(n / 2), PlayerHost(n / 2)).value();
  if (p.ID == 0) std::abort();
  for (auto _ : state) {
    ++p.Coins;
    s.db->Update(p);
  }
  if (s.db->FindUser(PlayerNick(n / 2), PlayerHost(n / 2)).value().Coins != p.Coins) {
    state.SkipWithError("the save did not reach the file");
  }
}
BENCHMARK(BM_Update)
    ->ArgsProduct({{100, 10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"players", "journal"})
    ->Unit(benchmark::kMicrosecond);

// The richest list: the ten live rows at the top of the coins index.
void BM_TopTen(benchmark::State& state) {
  Store s(state.range(0), "topten");
  for (auto _ : state) {
    auto top = s.db->TopTen();
    if (top.size() != std::min<size_t>(10, static_cast<size_t>(state.range(0)))) {
      state.SkipWithError("short list");
      break;
    }
    benchmark::DoNotOptimize(top);
  }
}
BENCHMARK(BM_TopTen)->Arg(100)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(
    benchmark::kMicrosecond);

}  // namespace
}  // namespace bix::bench

BENCHMARK_MAIN();
