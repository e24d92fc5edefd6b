// bix_ledger_cost: what the coin ledger adds to a #send. Opens a copy of an
// N-player file (bix_players) with the store's BixDb::Open in the journal
// mode asked for, fills the ledger with synthetic rows up to --ledger-rows
// (each a zero change, so every sum still holds), then plays --sends #send
// commands through the game as the bot plays them (BeginCommand, the
// sender's User, BixGame::Msg, EndCommand), senders and receivers drawn with
// a fixed seed, each timed alone.
//
// Built against a tree without the ledger (the same source compiles there:
// it uses only what both have, and --ledger-rows is then ignored), it gives
// the cost without one; docs/performance.md shows both side by side.
//
// Prints "ledger_cost key=value ...": the per-command median, mean and p99
// in microseconds, the ledger's rows, and the file's bytes before and after
// the fill (the size of the rows, for the size per million commands).
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/game/bix_game.h"
#include "bix/store/bix_db.h"
#include "workload.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The rows to add: zero changes of random players, two to a command, as a
// #send writes them. Nothing when the file has no ledger.
bool Fill(const std::string& path, int64_t players, int64_t rows, int64_t& had) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  had = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM ledger", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    had = sqlite3_column_int64(st, 0);
  } else {
    sqlite3_finalize(st);
    sqlite3_close(db);
    return true;  // no ledger here
  }
  sqlite3_finalize(st);
  const int64_t add = rows - had;
  if (add > 0) {
    std::string sql =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(add) +
        ") INSERT INTO ledger (id, at, player_id, change, balance, command, command_id, other_id) "
        "SELECT m + i, 1700000000 + i / 20, 2 + abs(random()) % " +
        std::to_string(players) + ", 0, 100, 'send', m + i - (1 - i % 2), 2 + abs(random()) % " +
        std::to_string(players) + " FROM n, (SELECT max(id) AS m FROM ledger); COMMIT;";
    // Where the rows are a chain by record (each row naming the record's
    // row before it, each record its newest), the new rows are linked in.
    bool chained = false;
    if (sqlite3_prepare_v2(db, "SELECT `prev_id` FROM `ledger` LIMIT 0", -1, &st, nullptr) ==
        SQLITE_OK) {
      chained = true;
    }
    sqlite3_finalize(st);
    if (chained) {
      sql =
          "PRAGMA temp_store=FILE; " + sql +
          " BEGIN; UPDATE ledger SET prev_id = c.prev FROM (SELECT id, lag(id) OVER (PARTITION BY "
          "player_id ORDER BY id) AS prev FROM ledger) c WHERE c.id = ledger.id AND c.prev IS NOT "
          "NULL AND ledger.id > " +
          std::to_string(had) +
          "; UPDATE players SET ledger_head = h.head FROM (SELECT player_id, max(id) AS head FROM "
          "ledger GROUP BY player_id) h WHERE h.player_id = players.id; COMMIT;";
    }
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "fill: %s\n", err);
      sqlite3_free(err);
      sqlite3_close(db);
      return false;
    }
  }
  had = rows;
  sqlite3_close(db);
  return true;
}

// --cache-kib and --mmap-mib: the page cache and the memory-mapped part of
// the file of every connection the process opens (the store's own
// included), set as each opens; 0 leaves SQLite's defaults. What the two
// settings would buy both sides, measured; the store keeps its own.
int64_t g_cache_kib = 0, g_mmap_mib = 0;
int SetConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  std::string sql;
  if (g_cache_kib > 0) sql += "PRAGMA cache_size=-" + std::to_string(g_cache_kib) + ";";
  if (g_mmap_mib > 0) sql += "PRAGMA mmap_size=" + std::to_string(g_mmap_mib << 20) + ";";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::string db_src, work, journal = "wal";
  int64_t players = 0, ledger_rows = 0, sends = 2000;
  bool reuse = false;  // --reuse 1: the work directory's file as a last run left it
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--db") db_src = v;
    if (k == "--work") work = v;
    if (k == "--players") players = std::stoll(v);
    if (k == "--ledger-rows") ledger_rows = std::stoll(v);
    if (k == "--sends") sends = std::stoll(v);
    if (k == "--journal") journal = v;
    if (k == "--reuse") reuse = v == "1";
    if (k == "--cache-kib") g_cache_kib = std::stoll(v);
    if (k == "--mmap-mib") g_mmap_mib = std::stoll(v);
  }
  if (g_cache_kib > 0 || g_mmap_mib > 0) {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(SetConnection));
  }
  if (db_src.empty() || work.empty() || players < 2) {
    std::fprintf(stderr,
                 "usage: bix_ledger_cost --db FILE --players N --work DIR [--ledger-rows M] "
                 "[--sends K] [--journal wal|delete] [--cache-kib K] [--mmap-mib M]\n");
    return 2;
  }
  const std::string path = work + "/bix.db";
  if (!reuse || !fs::exists(path)) {
    reuse = false;
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    fs::copy_file(db_src, path);
  }
  const bix::store::JournalMode mode =
      journal == "wal" ? bix::store::JournalMode::Wal : bix::store::JournalMode::Delete;
  bix::SystemClock clock;
  bix::bench::NullStream quiet;
  int64_t before = 0, after = 0, rows = 0;
  {
    // The first open makes the ledger (its opening rows) where there is one.
    auto db =
        bix::store::BixDb::Open(path, clock, quiet, "vudo", bix::store::ConsoleStyle::Quiet, mode);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().c_str());
      return 1;
    }
  }
  before = FileBytes(path);
  if (!reuse && !Fill(path, players, ledger_rows, rows)) return 1;
  after = FileBytes(path);
  bix::bench::WarmUp(path);

  auto db =
      bix::store::BixDb::Open(path, clock, quiet, "vudo", bix::store::ConsoleStyle::Quiet, mode);
  if (!db) return 1;
  bix::OsRandom random;
  bix::game::BixGame game("vudo", **db, clock, random, {"bot.example.org", ""});
  std::mt19937_64 rng(20240601);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(sends));
  for (int64_t i = 0; i < sends; ++i) {
    const int64_t from = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(players));
    int64_t to = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(players - 1));
    if (to >= from) ++to;
    const auto t0 = Steady::now();
    (*db)->BeginCommand();
    bix::store::Player p = (*db)->User(bix::bench::PlayerNick(from), bix::bench::PlayerHost(from));
    auto reply = game.Msg(p, {"send", bix::bench::PlayerNick(to), "1"});
    const bool saved = (*db)->EndCommand();
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    if (!saved || !reply || reply->find(" sent ") == std::string::npos) {
      std::fprintf(stderr, "send %lld: %s\n", static_cast<long long>(i),
                   reply.value_or("(none)").c_str());
      return 1;
    }
  }
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf(
      "ledger_cost players=%lld ledger_rows=%lld journal=%s sends=%lld median_us=%.1f "
      "mean_us=%.1f p99_us=%.1f bytes_before_fill=%lld bytes_after_fill=%lld cache_kib=%lld "
      "mmap_mib=%lld\n",
      static_cast<long long>(players), static_cast<long long>(rows), journal.c_str(),
      static_cast<long long>(sends), sorted[sorted.size() / 2],
      sum / static_cast<double>(us.size()), sorted[sorted.size() * 99 / 100],
      static_cast<long long>(before), static_cast<long long>(after),
      static_cast<long long>(g_cache_kib), static_cast<long long>(g_mmap_mib));
  return 0;
}
