// bix_floor: the database work of the load benchmark's command mix, and
// nothing else: no IRC, no TLS, no line parsing or writing, no console log
// output. It opens a copy of the same N-player file with the store's own
// BixDb::Open (the same file settings: serialised, busy timeout, locking_mode
// NORMAL, the journal mode of --journal with its synchronous setting, the
// same migration), and runs the same command
// list as bix_load, in the same order, through one of two paths:
//
//   --mode store  (the floor) for each command, exactly the BixDb calls
//                 that its handler makes on the path taken: the sender's
//                 User, the target's lookup, the saves in the handler's
//                 order, the bot's reload, CanAct / Act, TopTen; every
//                 lookup a search in an index, and all the command's writes
//                 in one transaction (BixDb::BeginCommand, the write lock
//                 at the first write, as the bot's), so one commit for
//                 each command that changes anything and no write lock for
//                 the others. The draws come from a fixed seed in the handlers'
//                 order, so both modes take the same branches. This is the
//                 physical limit of the work: nothing of the game's rules or
//                 texts, and no fewer lookups or commits.
//   --mode game   the bot minus its connection: BixDb::User and
//                 BixGame::Msg for each command, with replies checked and
//                 thrown away; the difference to the store floor is the
//                 game's own cost.
//
// The first `closed` commands are timed one by one (the floor of the
// closed-loop latency), the remaining `pipelined` ones together (the floor
// of the throughput). --census counts the statements each mode runs, by
// statement text (untimed: a trace hook on the connection), to show that
// both paths run the same statements.
//
// Prints "floor mode=... key=value ...", for scripts/bench.sh.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/core/unicode.h"
#include "bix/game/bix_game.h"
#include "bix/store/bix_db.h"
#include "workload.h"

namespace bix::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using game::Conscious;
using game::Level;
using game::LoseCoins;
using store::Player;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bix_floor: %s\n", why.c_str());
  std::exit(1);
}

// --census: every statement the connection runs, counted by its text.
std::map<std::string, size_t>& Census() {
  static std::map<std::string, size_t> counts;
  return counts;
}
int CountStatement(unsigned, void*, void* stmt, void*) {
  std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  // The column lists make the texts long; the start and the condition say
  // which statement it is.
  const size_t from = sql.find(" FROM ");
  const size_t where = sql.find(" WHERE ");
  if (sql.starts_with("SELECT ") && from != std::string::npos) {
    sql = "SELECT ..." + sql.substr(from);
  } else if (sql.starts_with("UPDATE `players`") && where != std::string::npos) {
    sql = "UPDATE `players` SET ..." + sql.substr(where);
  } else if (sql.starts_with("INSERT INTO `players`")) {
    sql = "INSERT INTO `players` ...";
  }
  ++Census()[sql];
  return 0;
}
int InstallCensus(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, CountStatement, nullptr);
  return SQLITE_OK;
}

// The store calls of each handler in the mix, on the path its draws take.
class StoreFloor {
 public:
  StoreFloor(store::BixDb& db, Clock& clock, RandomSource& random)
      : db_(db), clock_(clock), random_(random) {
    me_ = db_.User(Settings().Irc.Nick, Settings().Game.BotHost);
  }

  // One command: its lookups, and its writes in one transaction.
  void Run(const Command& c) {
    db_.BeginCommand(store::BixDb::CommandLock::AtFirstWrite);
    Steps(c);
    if (!db_.EndCommand()) Die("a command's transaction failed");
  }

 private:
  void Steps(const Command& c) {
    Player p = db_.User(LowerCase(c.nick), c.host);
    switch (c.kind) {
      case Kind::Coins:
        return;
      case Kind::Watch:
        db_.UserByNick(LowerCase(PlayerNick(c.target)));
        return;
      case Kind::Mine: {
        const uint64_t wait =
            static_cast<uint64_t>(clock_.NowUnix()) - static_cast<uint64_t>(p.LastMined);
        if (wait < 600) return;
        if (p.LastMined != 0) p.Coins += wait < 36000 ? wait / 600 : 25;
        p.LastMined = clock_.NowUnix();
        db_.Update(p);
        return;
      }
      case Kind::Roll: {
        if (p.Coins < 1) return;
        if (Below(100) + 1 < 50) {
          ++p.Coins;
          db_.Update(p);
          return;
        }
        Player& bot = ReloadMe();
        LoseCoins(p, 1);
        ++bot.Coins;
        db_.Update(bot);
        db_.Update(p);
        return;
      }
      case Kind::Send: {
        if (p.Coins < 1) return;
        std::optional<Player> found = db_.UserByNick(LowerCase(PlayerNick(c.target)));
        if (!found) return;
        Player& t = *found;
        if (t.Nick == p.Nick) return;
        --p.Coins;
        ++t.Coins;
        db_.Update(p);
        db_.Update(t);
        return;
      }
      case Kind::Rest: {
        const int64_t now = clock_.NowUnix();
        if (p.LastRested != 0 && now - p.LastRested < 43200) return;
        p.Health = p.LastRested == 0 ? 10 : p.Health + static_cast<int64_t>(Below(10)) + 1;
        p.LastRested = clock_.NowUnix();
        db_.Update(p);
        return;
      }
      case Kind::Punch: {
        if (!Conscious(p)) return;
        std::optional<Player> found = db_.UserByNick(LowerCase(PlayerNick(c.target)));
        if (!found) return;
        Player& t = *found;
        if (t.Nick == p.Nick || !Conscious(t)) return;
        const uint64_t hit = Below(6) + 1;
        const int64_t dmg = static_cast<int64_t>(Below(6)) + Level(p.Anarchy) + 1;
        if (hit >= 4) {
          t.Health -= dmg;
          db_.Update(t);
        } else {
          p.Health -= 2 * dmg;
          --p.Anarchy;
          db_.Update(p);
        }
        return;
      }
      case Kind::Steal: {
        if (!Conscious(p) || p.Coins < 2) return;
        std::optional<Player> found = db_.UserByNick(LowerCase(PlayerNick(c.target)));
        if (!found) return;
        Player& t = *found;
        if (t.Nick == p.Nick || t.Coins < 1) return;
        if (Below(6) + 1 >= 3) {
          Player& bot = ReloadMe();
          LoseCoins(p, 2);
          bot.Coins += 2;
          db_.Update(bot);
          db_.Update(p);
        } else {
          --t.Coins;
          ++p.Coins;
          ++p.Anarchy;
          db_.Update(t);
          db_.Update(p);
        }
        return;
      }
      case Kind::Bench: {
        if (!Conscious(p)) return;
        const std::optional<int64_t> last = db_.LastActedAt(p, game::ActionBench);
        if (!game::CanAct(last.value_or(0), db_.clock().NowUnix(), 115200)) return;
        const uint64_t weight = Below(370) + 50;
        Below(10);  // reps
        if (weight < 150) return;
        db_.Act(p, game::ActionBench, last.has_value());
        p.Anarchy += weight < 250 ? 1 : 2;
        db_.Update(p);
        return;
      }
      case Kind::Richest:
        db_.TopTen();
        return;
    }
  }

  uint64_t Below(uint64_t n) { return random_.Below(n); }
  Player& ReloadMe() {
    if (std::optional<Player> stored = db_.UserById(me_.ID)) me_ = std::move(*stored);
    return me_;
  }

  store::BixDb& db_;
  Clock& clock_;
  RandomSource& random_;
  Player me_;
};

// Draws from a fixed seed. Each handler in the mix draws the same bounds in
// the same order as StoreFloor does, so both modes take the same branches.
class SeededRandom final : public RandomSource {
 public:
  uint64_t Below(uint64_t bound) override {
    return bound == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng_);
  }

 private:
  std::mt19937_64 rng_{99};
};

// The game below the gate, with replies checked and dropped.
class GameFloor final {
 public:
  GameFloor(store::BixDb& db, Clock& clock, RandomSource& random)
      : db_(db), game_(Settings().Irc.Nick, db, clock, random, Settings().Game) {}

  void Run(const Command& c) {
    game::Fields words;
    for (size_t i = 0; i < c.text.size();) {
      const size_t end = std::min(c.text.find(' ', i), c.text.size());
      if (end > i) words.emplace_back(c.text, i, end - i);
      i = end + 1;
    }
    words[0].erase(0, 1);
    db_.BeginCommand(store::BixDb::CommandLock::AtFirstWrite);
    Player p = db_.User(LowerCase(c.nick), c.host);
    const std::optional<std::string> reply = game_.Msg(p, words);
    if (!db_.EndCommand()) Die("\"" + c.text + "\": the transaction failed");
    if (!reply) Die("\"" + c.text + "\" got no reply");
    if (!ReplyFits(c.kind, *reply)) Die("reply \"" + *reply + "\" does not fit");
  }

 private:
  store::BixDb& db_;
  game::BixGame game_;
};

// The CPU time of this process so far.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double TvMs(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1000 + static_cast<double>(tv.tv_usec) / 1000;
}

int Main(int argc, char** argv) {
  std::string db_file, work, mode = "store", journal = "delete";
  int64_t players = 0;
  size_t closed = 500, pipelined = 1500;
  bool census = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--census") {
      census = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value after " + k);
    const std::string v = argv[++i];
    if (k == "--db") {
      db_file = v;
    } else if (k == "--work") {
      work = v;
    } else if (k == "--players") {
      players = std::stoll(v);
    } else if (k == "--closed") {
      closed = std::stoul(v);
    } else if (k == "--pipelined") {
      pipelined = std::stoul(v);
    } else if (k == "--mode") {
      mode = v;
    } else if (k == "--journal") {
      journal = v;
    } else {
      Die("unknown option " + k);
    }
  }
  if (db_file.empty() || work.empty() || players <= 0 || (mode != "store" && mode != "game") ||
      (journal != "delete" && journal != "wal")) {
    Die("usage: bix_floor --db FILE --players N --work DIR [--mode store|game] [--closed C] "
        "[--pipelined P] [--journal delete|wal] [--census]");
  }
  if (census) sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallCensus));

  const std::string dir =
      fs::absolute(work) / ("floor-" + mode + "-" + journal + "-" + std::to_string(players));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/bix.db";
  fs::copy_file(db_file, path);
  WarmUp(path);

  SystemClock clock;
  SeededRandom random;
  NullStream log;
  auto opened =
      store::BixDb::Open(path, clock, log, Settings().Irc.Nick, store::ConsoleStyle::Full,
                         journal == "wal" ? store::JournalMode::Wal : store::JournalMode::Delete);
  if (!opened) Die("open: " + opened.error());
  std::unique_ptr<store::BixDb> db = std::move(*opened);

  const std::vector<Command> all = MakeWorkload(players, closed + pipelined);
  std::unique_ptr<StoreFloor> store_floor;
  std::unique_ptr<GameFloor> game_floor;
  if (mode == "store") {
    store_floor = std::make_unique<StoreFloor>(*db, clock, random);
  } else {
    game_floor = std::make_unique<GameFloor>(*db, clock, random);
  }
  auto run = [&](const Command& c) {
    if (store_floor) {
      store_floor->Run(c);
    } else {
      game_floor->Run(c);
    }
  };
  if (census) Census().clear();  // the set-up's statements do not count

  std::vector<double> us;
  us.reserve(closed);
  double closed_ms = 0;
  for (size_t i = 0; i < closed; ++i) {
    const auto t0 = Steady::now();
    run(all[i]);
    const double d = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
    us.push_back(d);
    closed_ms += d / 1000;
  }
  const auto t0 = Steady::now();
  const double cpu0 = CpuMs();
  for (size_t i = closed; i < all.size(); ++i) run(all[i]);
  const double piped_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  const double piped_cpu_ms = CpuMs() - cpu0;

  const Percentiles p = Summarize(us);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "floor mode=%s journal=%s players=%lld closed=%zu closed_cps=%.1f lat_median_us=%.1f "
      "lat_p95_us=%.1f "
      "lat_p99_us=%.1f pipelined=%zu pipelined_cps=%.1f pipelined_cpu_us=%.1f cpu_user_ms=%.0f "
      "cpu_sys_ms=%.0f\n",
      mode.c_str(), journal.c_str(), static_cast<long long>(players), closed,
      static_cast<double>(closed) / (closed_ms / 1000), p.median, p.p95, p.p99, pipelined,
      static_cast<double>(pipelined) / (piped_ms / 1000),
      piped_cpu_ms * 1000 / static_cast<double>(std::max<size_t>(pipelined, 1)), TvMs(ru.ru_utime),
      TvMs(ru.ru_stime));
  if (census) {
    size_t total = 0;
    for (const auto& [sql, n] : Census()) total += n;
    std::printf("census mode=%s commands=%zu statements=%zu\n", mode.c_str(), all.size(), total);
    for (const auto& [sql, n] : Census()) std::printf("  %6zu  %s\n", n, sql.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace bix::bench

int main(int argc, char** argv) { return bix::bench::Main(argc, argv); }
