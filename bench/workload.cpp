/*
 * Makes the player file the benchmarks run on, generates the commands sent against it, judges the
 * replies and sums up the timings. MakePlayersFile and MakeWorkload share PlayerNick and
 * PlayerHost, so a generated sender or target matches a row in the file as long as both get the
 * same player count. Random choices come from seeded generators, so runs can be compared.
 */
#include "workload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "bix/core/clock.h"
#include "bix/store/bix_db.h"
#include "bix/store/time_text.h"

namespace bix::bench {

// Padded to at least six digits: 42 gives p000042, and 1000000 simply grows to p1000000.
std::string PlayerNick(int64_t i) { return fmt::format("p{:06}", i); }
std::string PlayerHost(int64_t i) { return fmt::format("h{:06}.players.example", i); }

namespace {

// Finalizes the statement before closing, since sqlite3_close refuses a connection that still has
// one. Both calls accept null, so any early return is covered, and closing with a transaction open
// rolls it back.
struct Closer {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  ~Closer() {
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

// Copies SQLite's message into err while the connection is still open, and returns false so that
// callers can return its result directly.
bool Fail(std::string& err, sqlite3* db, std::string_view what) {
  err = fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "no connection");
  return false;
}

}  // namespace

// Works in two stages: the store creates the schema and the bot's row and is closed again, then a
// plain SQLite connection inserts the players in bulk. On failure it returns false with the reason
// in err. An existing file is refused, never overwritten.
bool MakePlayersFile(const std::string& path, int64_t players, std::string& err) {
  if (std::filesystem::exists(path)) {
    err = path + " exists already";
    return false;
  }
  SystemClock clock;
  {
    // The schema by the store's own migration, the bot's row by its own
    // first-start lookup.
    NullStream log;
    auto opened = store::BixDb::Open(path, clock, log, Settings().Irc.Nick);
    if (!opened) {
      err = opened.error();
      return false;
    }
    std::unique_ptr<store::BixDb> store = std::move(*opened);
    const store::Player me = store->User(Settings().Irc.Nick, Settings().Game.BotHost);
    // The rows below take ids from 2 up and the ledger statement selects ids above 1; both rely on
    // the bot holding id 1.
    if (me.ID != 1) {
      err = fmt::format("the bot's row got id {}, not 1", me.ID);
      return false;
    }
  }

  Closer c;
  if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return Fail(err, c.db, "open " + path);
  }
  // Fifteen columns but eleven placeholders: deleted_at is NULL, and bixting, trickery and
  // bankrupcy are 0 in the text. The binds below must follow the order of the question marks.
  const char* insert =
      "INSERT INTO `players` (`id`,`created_at`,`updated_at`,`deleted_at`,`nick`,`host`,"
      "`bixting`,`anarchy`,`trickery`,`coins`,`health`,`last_mined`,`last_rested`,`coins_lost`,"
      "`bankrupcy`) VALUES (?,?,?,NULL,?,?,0,?,0,?,?,?,?,?,0)";
  // One transaction for players and ledger: a commit per row would be far slower, and a failure
  // midway leaves none of these rows behind.
  if (sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(err, c.db, "BEGIN");
  }
  if (sqlite3_prepare_v2(c.db, insert, -1, &c.st, nullptr) != SQLITE_OK) {
    return Fail(err, c.db, "prepare");
  }
  const WallTime now = clock.Now();
  char created[store::kTimeTextCapacity];
  // The fixed seed makes coins and the like repeat from run to run; the times still move with the
  // current clock.
  std::mt19937_64 rng(7);
  for (int64_t i = 1; i <= players; ++i) {
    // Joined over the last year, at whole and at fractional seconds.
    const WallTime joined{now.Sec - static_cast<int64_t>(rng() % (365 * 86400)),
                          static_cast<int32_t>(rng() % 2 == 0 ? 0 : rng() % 1000000000)};
    const size_t len = store::FormatTimeTo(store::LocalTime(joined), created);
    const std::string nick = PlayerNick(i), host = PlayerHost(i);
    int k = 1;
    // Shifted by one for the bot's row: player 1, p000001, is id 2.
    sqlite3_bind_int64(c.st, k++, i + 1);
    // SQLITE_TRANSIENT makes SQLite take its own copy, as the buffer is overwritten for the next
    // player. The same text serves as created_at and updated_at.
    sqlite3_bind_text(c.st, k++, created, static_cast<int>(len), SQLITE_TRANSIENT);
    sqlite3_bind_text(c.st, k++, created, static_cast<int>(len), SQLITE_TRANSIENT);
    sqlite3_bind_text(c.st, k++, nick.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c.st, k++, host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(c.st, k++, static_cast<int64_t>(rng() % 400));             // anarchy
    // Between 1,000,000 and 1,000,999.
    sqlite3_bind_int64(c.st, k++, 1000000 + static_cast<int64_t>(rng() % 1000));  // coins
    sqlite3_bind_int64(c.st, k++, 1000000);                                       // health
    sqlite3_bind_int64(c.st, k++, now.Sec - 3600);                                // last_mined
    // 50,400 s is 14 hours ago.
    sqlite3_bind_int64(c.st, k++, now.Sec - 50400);                               // last_rested
    sqlite3_bind_int64(c.st, k++, static_cast<int64_t>(rng() % 5000));            // coins_lost
    if (sqlite3_step(c.st) != SQLITE_DONE) return Fail(err, c.db, "insert");
    // Readies the statement for the next row. Old bindings survive a reset, but all eleven are
    // bound anew each time.
    sqlite3_reset(c.st);
  }
  // Each player's coins as the coin ledger's opening row (its id the
  // record's, one command for them all), as a file that had them before its
  // ledger was made opens: every record's rows add up to its coins.
  if (sqlite3_exec(c.db,
                   "INSERT INTO `ledger` (`id`,`at`,`player_id`,`change`,`balance`,`command`,"
                   "`command_id`,`other_id`) SELECT `id`,strftime('%s','now'),`id`,`coins`,"
                   "`coins`,'open',2,NULL FROM `players` WHERE `id` > 1",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(err, c.db, "the ledger's opening rows");
  }
  if (sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(err, c.db, "COMMIT");
  }
  return true;
}

// Indexes by the enum's value, so the names must stay in the order of Kind.
std::string_view KindName(Kind k) {
  static constexpr std::string_view kNames[kKinds] = {
      "coins", "watch", "mine", "roll", "send", "rest", "punch", "steal", "bench", "richest"};
  return kNames[static_cast<int>(k)];
}

// The line comes without a line ending; the sender has to add it.
std::string Command::Line() const {
  return fmt::format(":{}!u@{} PRIVMSG {} :{}", nick, host, kChannel, text);
}

// The kinds take turns instead of being drawn, so their counts differ by at most one whatever the
// seed. Senders and targets are drawn evenly from 1 to players, which must be at least 1.
std::vector<Command> MakeWorkload(int64_t players, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> pick(1, players);
  std::vector<Command> out;
  out.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    Command c;
    c.kind = static_cast<Kind>(n % kKinds);
    c.sender = pick(rng);
    // With a single player the redraw could never find someone else and would loop forever.
    if (players > 1) {
      do {
        c.target = pick(rng);
      } while (c.target == c.sender);
    }
    c.nick = PlayerNick(c.sender);
    c.host = PlayerHost(c.sender);
    const std::string t = PlayerNick(c.target);
    switch (c.kind) {
      case Kind::Coins:
        c.text = "#coins";
        break;
      case Kind::Watch:
        c.text = "#watch " + t;
        break;
      case Kind::Mine:
        c.text = "#mine";
        break;
      case Kind::Roll:
        c.text = "#roll 1";
        break;
      case Kind::Send:
        c.text = "#send " + t + " 1";
        break;
      case Kind::Rest:
        c.text = "#rest";
        break;
      case Kind::Punch:
        c.text = "#punch " + t;
        break;
      case Kind::Steal:
        c.text = "#steal " + t + " 1";
        break;
      case Kind::Bench:
        c.text = "#bench";
        break;
      case Kind::Richest:
        c.text = "#richest";
        break;
    }
    // A target is drawn for every kind, so the random sequence does not depend on the kind; it is
    // cleared here where the text names nobody.
    if (c.kind != Kind::Watch && c.kind != Kind::Send && c.kind != Kind::Punch &&
        c.kind != Kind::Steal) {
      c.target = 0;
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Takes the message text alone, without the PRIVMSG and channel. The game's refusals count as
// fitting, since random commands run into them in normal play; only a reply of the wrong sort
// fails. Replies that begin with a varying name are matched by a fixed part inside them.
bool ReplyFits(Kind kind, std::string_view t) {
  // Accepted only for the four kinds that name a target.
  const bool who = t == "Who? bix?";
  const bool knocked_out = t == "bix, your hands fumble and fail you. try resting, weakling.";
  switch (kind) {
    case Kind::Coins:
      return Has(t, "'s bixcoin balance: ");
    case Kind::Watch:
      return Has(t, "'s Strength: ") || who;
    case Kind::Mine:
      return Has(t, " mined ") || t.starts_with("bix? 2 soon.") ||
             t.starts_with("u forgot ur pickaxe");
    case Kind::Roll:
      return Has(t, " sided die... ") || t == "bix? brokeass";
    case Kind::Send:
      return Has(t, " sent ") || t == "bix? you're too poor!" || who;
    case Kind::Rest:
      return t.starts_with("you've never slept before") ||
             t.starts_with("bix were you thinking, sleeping") || t.starts_with("bix a nap") ||
             t.starts_with("wow ur beat up");
    case Kind::Punch:
      return Has(t, " rolls a d6... ") || t.starts_with("bix? you're punching someone") ||
             knocked_out || who;
    case Kind::Steal:
      return Has(t, " is trying to steal ") || t.starts_with("bix? you need double") ||
             Has(t, " is poor and doesn't have that much") || knocked_out || who;
    case Kind::Bench:
      return Has(t, " benches ") || t.starts_with("you're tired.") ||
             Has(t, "their heart literally exploded") || knocked_out;
    case Kind::Richest:
      return t.starts_with("bixcoin holders: ");
  }
  return false;
}

// Reads the whole file so that it sits in the system's page cache, then flushes it, so that
// neither cold reads nor old writes land in the measurements.
void WarmUp(const std::string& path) {
  {
    std::ifstream in(path, std::ios::binary);
    char buf[1 << 16];
    // The last, short read sets the stream's fail state but still has bytes, hence the gcount
    // test. A file of 100,000 bytes gives 65,536, then 34,464, then 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    }
  }
  // The copy was just written: without this, the first commit's sync would
  // write the whole file back (a quarter of a second at 1,000,000 players).
  const int fd = ::open(path.c_str(), O_RDONLY);
  // A read-only descriptor is enough, as fsync works on the file's unwritten data whoever wrote
  // it.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Sorts its own copy and picks real samples, without interpolating. No samples give a default
// Percentiles.
Percentiles Summarize(std::vector<double> us) {
  Percentiles p;
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    // Rounds to the nearest rank: with 100 samples the median is us[50] (49.5 + 0.5), p95 is
    // us[94] and p99 is us[98].
    const size_t i = static_cast<size_t>(q * static_cast<double>(us.size() - 1) + 0.5);
    return us[std::min(i, us.size() - 1)];
  };
  p.median = at(0.5);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  p.max = us.back();
  return p;
}

}  // namespace bix::bench
