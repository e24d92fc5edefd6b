// The read-only store: what it refuses to open, that it never changes the
// file, that it ranks exactly as the game does, and that each of its
// statements is a search.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bix/game/standings.h"
#include "bix/store/accounts.h"
#include "support/sql_rows.h"
#include "web/web_fixture.h"

namespace bix::testing {
namespace {

namespace fs = std::filesystem;
using store::Board;
using store::ReadOnlyDb;

// Reads in binary mode so that comparisons see the bytes as they lie on disk. A file that cannot
// be opened gives an empty string, so callers check separately that it exists.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs SQL over a connection of its own, apart from the store under test; sqlite3_open creates the
// file if there is none. An ASSERT here leaves this helper but not the test that called it.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

TEST(ReadOnlyOpen, RefusesWhatIsNoMigratedBotFile) {
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture and get the path as their
    // argument.
    void (*make)(const std::string& path);
    // A part of the expected message, looked for with find; the path is checked separately.
    const char* error;
  } cases[] = {
      {"missing", [](const std::string&) {}, ": No such file or directory"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, ": not a file"},
      {"text", [](const std::string& p) { std::ofstream(p) << "<html>not a database</html>\n"; },
       "file is not a database"},
      {"another program's", [](const std::string& p) { Exec(p, "CREATE TABLE notes (x)"); },
       "is not a bixbot file (or the bot has not yet opened it): it has no `players` table"},
      {"an older bot's, not yet migrated",
       [](const std::string& p) {
         // Both tables exist here, so the refusal must come from the missing column and not from a
         // missing table.
         Exec(p,
              "CREATE TABLE players (id integer PRIMARY KEY, nick text, coins integer);"
              "CREATE TABLE actions (player_id integer, type integer, performed integer)");
       },
       "its `players` table has no `created_at`"},
      {"without actions",
       [](const std::string& p) {
         // The columns of `players` are all listed so that the check gets past that table and
         // stops at the missing `actions`.
         Exec(p,
              "CREATE TABLE players (id,created_at,updated_at,deleted_at,nick,host,bixting,"
              "anarchy,trickery,coins,health,last_mined,last_rested,coins_lost,bankrupcy,"
              "ledger_head)");
       },
       "it has no `actions` table"},
  };
  for (const auto& c : cases) {
    // A new directory for every case, so that no file of an earlier case is found in its place.
    TempDir dir;
    const std::string path = dir.File("bix.db");
    c.make(path);
    // A missing path or a directory has no bytes to compare; the same test on the file type guards
    // the comparison after Open.
    const std::string before = fs::is_regular_file(path) ? Bytes(path) : "";
    auto opened = ReadOnlyDb::Open(path, "vudo");
    ASSERT_FALSE(opened) << c.what;
    EXPECT_NE(opened.error().find(path), std::string::npos) << c.what << ": " << opened.error();
    EXPECT_NE(opened.error().find(c.error), std::string::npos) << c.what << ": " << opened.error();
    // Nothing made, nothing changed.
    EXPECT_EQ(fs::exists(path), std::string(c.what) != "missing") << c.what;
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(Bytes(path), before) << c.what;
    }
    EXPECT_FALSE(fs::exists(path + "-journal")) << c.what;
  }
}

using ReadOnlyTest = WebTest;

TEST_F(ReadOnlyTest, EveryPageLeavesTheFileByteForByteAndMakesNoJournal) {
  MakePlayer("alice", 500);
  MakePlayer("bob", [](store::Player& p) { p.Anarchy = 40; });
  db->Act(db->UserByNick("bob").value(), game::ActionBench);
  // The game was built on the store and so goes first. With both gone, the bot's connection is
  // closed before the bytes are taken, and later differences can come from the web side alone.
  game.reset();
  db.reset();
  const std::string before = Bytes(path());
  // The modification time also shows a write that puts the same bytes back.
  const auto mtime = fs::last_write_time(path());
  // Includes a player who does not exist: a failed lookup must leave the file alone as well.
  for (const char* url : {"/", "/player/alice", "/player/bob", "/player/nobody",
                          "/api/leaderboards.json", "/api/players/bob.json", "/style.css"}) {
    Get(url);
  }
  // Guards against an empty success: had the pages failed to read the file, it would be unchanged
  // too.
  EXPECT_EQ(Get("/player/bob").Status, 200);
  // Both are released before the comparison, so a write made while closing would show as well.
  read_only.reset();
  site.reset();
  EXPECT_EQ(Bytes(path()), before);
  EXPECT_EQ(fs::last_write_time(path()), mtime);
  // The side files SQLite makes beside a database: the rollback journal, and the log and shared
  // memory of WAL mode.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(path() + suffix)) << suffix;
  }
}

TEST_F(ReadOnlyTest, BoardsRankAsTheGameRanksThem) {
  // Ties on every board (lowest id first), negative values, the bot's own
  // record the richest of all and under another nick, so only the game's
  // rule by record (the one the file remembers) leaves it out of the richest.
  for (int i = 0; i < 14; ++i) {
    // Integer division makes the ties: coins are 1000 for p00 to p02, 990 for p03 to p05 and so
    // on; strength drops by one every four players; the first seven have no bankruptcy and the
    // other seven have one.
    MakePlayer(fmt::format("p{:02}", i), [&](store::Player& p) {
      p.Coins = static_cast<uint64_t>(1000 - (i / 3) * 10);
      p.Anarchy = 50 - (i / 4);
      p.Health = i % 2 == 0 ? -3 : 7;
      p.CoinsLost = static_cast<uint64_t>(i % 5);
      p.Bankrupcy = i / 7;
    });
  }
  store::Player me = game->me();
  me.Nick = "oldvudo";
  me.Coins = store::kMaxStoredCoins;
  db->Update(me);

  auto me_read = ReadOnly().OwnRecord();
  // Two layers are checked: the read succeeded, and it found a record. The lambda below
  // dereferences both.
  ASSERT_TRUE(me_read && *me_read) << me_read.error();
  // Compared by ID, since the nick in the file is no longer the bot's.
  EXPECT_EQ((*me_read)->ID, game->me().ID);
  // Formats the web's ranking with the game's own PrintTwo, so that the result can be compared
  // with the game's reply as one string: order, nicks and numbers together. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  auto Listed = [&](Board board, auto field) {
    auto players = ReadOnly().BoardPlayers(board);
    EXPECT_TRUE(players) << players.error();
    std::string out;
    for (const store::Player& p : game::RankedBoard(board, *players, **me_read)) {
      out += game::BixGame::PrintTwo(p.Nick, p.*field);
    }
    return out;
  };
  EXPECT_EQ(Listed(Board::Richest, &store::Player::Coins), game->TopTen());
  EXPECT_EQ(Listed(Board::Strongest, &store::Player::Anarchy), game->Strongest());
  EXPECT_EQ(Listed(Board::Healthiest, &store::Player::Health), game->Healthiest());
  EXPECT_EQ(Listed(Board::Losers, &store::Player::CoinsLost), game->TopLost());
  EXPECT_EQ(Listed(Board::Bankruptest, &store::Player::Bankrupcy), game->Bankrupest());
  // The comparison above would also pass if both sides listed the bot's record, so its absence is
  // checked by itself.
  EXPECT_EQ(game->TopTen().find("oldvudo"), std::string::npos);
}

// The page names a player as the game's commands do: the account of that
// name, else a record without an account; never a record by a nick its
// player once borrowed.
TEST_F(ReadOnlyTest, APlayerPageNamesWhomACommandWouldName) {
  // The coins serve as tags: 1, 2 and 3 tell which record a lookup found, and 0 is left free to
  // mean nobody.
  store::Player bob = MakePlayer("bob", 1);
  store::Player mallory = MakePlayer("alice", 2);  // bound, holding a borrowed nick
  store::Player alice = MakePlayer("zed", 3);
  store::Accounts accounts(*db);
  ASSERT_TRUE(accounts.Bind("mallory", mallory.ID));
  // The record with the nick zed belongs to the account {alice}, while the record with the nick
  // alice belongs to mallory, so nick and account point to different records.
  ASSERT_TRUE(accounts.Bind("{alice}", alice.ID));
  const struct {
    const char* name;
    uint64_t coins;  // 0: nobody
  } cases[] = {{"bob", 1}, {"mallory", 2}, {"[alice]", 3}, {"{alice}", 3}, {"alice", 0}};
  // "[alice]" finds the account {alice} because IRC's case rules pair [ ] with { }. Plain "alice"
  // finds nobody: the one record with that nick is bound to another account.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = ReadOnly().UserByNick(c.name);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found ? (*found)->Coins : 0, c.coins);
  }
  // The same rule through the site, with a capital letter to show that case does not matter.
  EXPECT_EQ(Get("/player/Mallory").Status, 200);
  EXPECT_EQ(Get("/player/alice").Status, 404);
}

TEST_F(ReadOnlyTest, EveryStatementIsASearch) {
  MakePlayer("alice", 5);
  EXPECT_TRUE(ReadOnly().UserByNick("alice"));
  EXPECT_TRUE(ReadOnly().OwnRecord());
  EXPECT_TRUE(ReadOnly().Actions(1));
  const store::Player alice = db->UserByNick("alice").value();
  // Runs the board queries for every board, since each sorts by a column of its own and may get a
  // different plan.
  for (const store::BoardInfo& b : store::kBoards) {
    EXPECT_TRUE(ReadOnly().BoardPlayers(b.Which));
    EXPECT_TRUE(ReadOnly().BoardPage(b.Which, 50, 50, 1));
    EXPECT_TRUE(ReadOnly().BoardCount(b.Which, 1));
    EXPECT_TRUE(ReadOnly().BoardRank(b.Which, alice, 1));
  }
  EXPECT_TRUE(ReadOnly().NickPrefix("al", 50));
  for (const std::string& sql : ReadOnly().StatementTexts()) {
    // This reads the table's description, not the rows of players or actions.
    if (sql.find("pragma_table_info") != std::string::npos) continue;
    // EXPLAIN QUERY PLAN describes the steps without running the statement; the last column of
    // each row is the readable text of the step.
    for (const auto& row : ReadRows(path(), "EXPLAIN QUERY PLAN " + sql)) {
      const std::string& step = row.back();
      // The leading space matters: it matches the table in "SCAN players" but not the same word
      // inside an index name such as idx_players_deleted_at. Steps such as sorting name neither
      // table and are skipped.
      const bool ours =
          step.find(" players") != std::string::npos || step.find(" actions") != std::string::npos;
      if (!ours) continue;
      // A bare "SCAN players" fails, while a scan that walks an index has " USING " in its text
      // and passes.
      EXPECT_FALSE(step.starts_with("SCAN") && step.find(" USING ") == std::string::npos)
          << sql << ": " << step;
      // A count of every live row walks the smallest index there is.
      if (sql.starts_with("SELECT COUNT(*)") && step.find("COVERING INDEX") != std::string::npos) {
        continue;
      }
      // Live rows all have NULL in deleted_at, so a search by that index would still visit every
      // one of them, though the plan calls it a search.
      EXPECT_EQ(step.find("idx_players_deleted_at"), std::string::npos) << sql << ": " << step;
    }
  }
}

TEST_F(ReadOnlyTest, ReadsAWalFileWithoutHoldingUpTheBot) {
  MakePlayer("alice", 5);
  // The first connection is closed before the file is opened again in WAL mode.
  game.reset();
  db.reset();
  auto wal = store::BixDb::Open(path(), clock, log, "vudo", store::ConsoleStyle::Full,
                                store::JournalMode::Wal);
  ASSERT_TRUE(wal) << wal.error();
  db = std::move(*wal);
  db->SetBusyTimeout(1);  // the bot's write must not wait for the reader
  ASSERT_TRUE(ReadOnly().Begin());
  // This read must come before the bot's write: a deferred SQLite transaction fixes what it sees
  // at its first read, not at BEGIN. It pins the state in which alice has 5 coins.
  auto before = ReadOnly().UserByNick("alice");
  ASSERT_TRUE(before && *before) << before.error();
  store::Player alice = db->UserByNick("alice").value();
  alice.Coins = 77;
  db->Update(alice);
  // The bot's connection sees its own write at once, while the reader's transaction is still open.
  EXPECT_EQ(db->UserByNick("alice")->Coins, 77u);
  // The page's transaction reads one state of the file; the next one the new.
  EXPECT_EQ((*ReadOnly().UserByNick("alice"))->Coins, 5u);
  // Ending the transaction lets go of the old state; without this the next read would still give
  // 5.
  ReadOnly().End();
  auto after = ReadOnly().UserByNick("alice");
  ASSERT_TRUE(after && *after) << after.error();
  EXPECT_EQ((*after)->Coins, 77u);
}

}  // namespace
}  // namespace bix::testing
