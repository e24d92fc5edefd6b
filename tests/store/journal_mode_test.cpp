// BixDb::Open's journal modes: each start puts the file in the mode asked
// for, both ways, with the synchronous setting that belongs to it on the
// store's own connection, and keeps every record across the changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

#include "bix/store/bix_db.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace bix::store {
namespace {

namespace fs = std::filesystem;
using testing::ReadOne;
using testing::ReadRows;

// The connection opened last in this process: every sqlite3_open passes here.
sqlite3* last_opened = nullptr;
int NoteConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  last_opened = db;
  return SQLITE_OK;
}

class JournalModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(NoteConnection));
  }
  static void TearDownTestSuite() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(NoteConnection));
  }

  // Opens the store in `mode`; `conn` becomes its connection.
  std::unique_ptr<BixDb> Open(JournalMode mode) {
    auto opened = BixDb::Open(path_, clock_, log_, "vudo", ConsoleStyle::Full, mode);
    conn_ = last_opened;
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return nullptr;
    }
    return std::move(*opened);
  }
  // A pragma's value on the store's own connection.
  std::string OnStore(const std::string& pragma) {
    testing::Rows rows = ReadRows(conn_, "PRAGMA " + pragma);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
  bool Beside(const char* suffix) const { return fs::exists(path_ + suffix); }

  testing::TempDir dir_;
  const std::string path_ = dir_.File("bix.db");
  FixedClock clock_{1'800'000'000};
  std::ostringstream log_;
  sqlite3* conn_ = nullptr;
};

TEST_F(JournalModeTest, EachStartPutsTheFileInItsModeBothWays) {
  const struct {
    JournalMode mode;
    const char* file_mode;    // as another connection finds the file
    const char* synchronous;  // on the store's connection: 1 NORMAL, 2 FULL
  } starts[] = {
      {JournalMode::Delete, "delete", "1"}, {JournalMode::Wal, "wal", "2"},
      {JournalMode::Wal, "wal", "2"},       {JournalMode::Delete, "delete", "1"},
      {JournalMode::Wal, "wal", "2"},       {JournalMode::Delete, "delete", "1"},
  };
  int n = 0;
  for (const auto& s : starts) {
    SCOPED_TRACE("start " + std::to_string(n + 1) + " in " + s.file_mode);
    {
      std::unique_ptr<BixDb> db = Open(s.mode);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(OnStore("journal_mode"), s.file_mode);
      EXPECT_EQ(OnStore("synchronous"), s.synchronous);
      EXPECT_EQ(OnStore("locking_mode"), "normal");
      ++n;
      db->User("p" + std::to_string(n), "h" + std::to_string(n));
      // Another connection reads the commit while the store has the file open.
      EXPECT_EQ(ReadOne(path_, "PRAGMA journal_mode"), s.file_mode);
      EXPECT_EQ(ReadOne(path_, "SELECT count(*) FROM players"), std::to_string(n));
      EXPECT_EQ(Beside("-wal"), s.mode == JournalMode::Wal);
    }
    // The last connection to close takes the log back into the file.
    EXPECT_FALSE(Beside("-wal"));
    EXPECT_FALSE(Beside("-journal"));
    EXPECT_EQ(ReadOne(path_, "SELECT count(*) FROM players"), std::to_string(n));
    EXPECT_EQ(ReadOne(path_, "PRAGMA integrity_check"), "ok");
  }
  EXPECT_EQ(log_.str().find("Journal mode"), std::string::npos) << log_.str();
}

// Leaving WAL needs the file to itself: while another connection has the log
// open, the store starts in WAL (with FULL, so no commit is less durable than
// asked), says so, and a later start switches.
TEST_F(JournalModeTest, AFileThatCannotLeaveWalNowStaysInWalWithFullSync) {
  ASSERT_NE(Open(JournalMode::Wal), nullptr);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(ReadRows(other, "SELECT count(*) FROM players"), (testing::Rows{{"0"}}));
  {
    std::unique_ptr<BixDb> db = Open(JournalMode::Delete);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(OnStore("journal_mode"), "wal");
    EXPECT_EQ(OnStore("synchronous"), "2");
    EXPECT_NE(log_.str().find("Journal mode delete asked for, the file stays in wal mode: "),
              std::string::npos)
        << log_.str();
    db->User("p1", "h");
  }
  sqlite3_close(other);
  std::unique_ptr<BixDb> db = Open(JournalMode::Delete);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(OnStore("journal_mode"), "delete");
  EXPECT_EQ(ReadOne(path_, "SELECT count(*) FROM players"), "1");
}

// A command that only reads holds no write lock: another connection takes
// it meanwhile. When the command then writes, its write fails at once (the
// lock is taken; with WAL the file has changed under its snapshot too), the
// command keeps nothing, logs no failure and must start again; started again
// with the write lock, it reads the other's commit and saves on top of it.
TEST_F(JournalModeTest, ACommandTakesTheWriteLockAtItsFirstWriteOrStartsAgain) {
  for (JournalMode mode : {JournalMode::Delete, JournalMode::Wal}) {
    SCOPED_TRACE(mode == JournalMode::Wal ? "wal" : "delete");
    fs::remove(path_);
    std::unique_ptr<BixDb> db = Open(mode);
    ASSERT_NE(db, nullptr);
    const Player made = db->User("a", "a.host");
    log_.str("");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);

    db->BeginCommand(BixDb::CommandLock::AtFirstWrite);
    std::optional<Player> a = db->FindUser("a", "");
    ASSERT_TRUE(a);
    ReadRows(other, "BEGIN IMMEDIATE; UPDATE players SET coins = 7 WHERE nick = 'a'");
    a->Coins = 50;
    db->Update(*a);
    EXPECT_FALSE(db->EndCommand());
    EXPECT_TRUE(db->MustStartAgain());
    EXPECT_EQ(log_.str(), "");
    ReadRows(other, "COMMIT");
    EXPECT_EQ(ReadOne(path_, "SELECT coins FROM players"), "7");

    db->BeginCommand(BixDb::CommandLock::AtBegin);
    a = db->FindUser("a", "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Coins, 7u);
    a->Coins += 50;
    db->Update(*a);
    EXPECT_TRUE(db->EndCommand());
    EXPECT_FALSE(db->MustStartAgain());
    EXPECT_EQ(ReadOne(path_, "SELECT coins FROM players"), "57");

    // Only reads: done, with another writer's commit before the end.
    db->BeginCommand(BixDb::CommandLock::AtFirstWrite);
    EXPECT_EQ(db->UserById(made.ID).value().Coins, 57u);
    ReadRows(other, "BEGIN IMMEDIATE; ROLLBACK");
    EXPECT_TRUE(db->EndCommand());
    EXPECT_FALSE(db->MustStartAgain());
    sqlite3_close(other);
  }
}

// With WAL no commit copies the log into the file; the store does when the
// bot asks. A passive checkpoint copies what no reader still reads and
// holds nobody up; past the log's bound the log is written from its start
// again; a clean end leaves an empty log also while another connection
// keeps it.
TEST_F(JournalModeTest, TheLogIsCopiedWhenAskedNeverInACommit) {
  std::unique_ptr<BixDb> db = Open(JournalMode::Wal);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(OnStore("wal_autocheckpoint"), "0");
  for (int i = 0; i < 400; ++i) db->User("p" + std::to_string(i), "hp" + std::to_string(i));
  // More than SQLite's own checkpoint would have let pile up (1000 pages).
  EXPECT_GT(db->LogPages(), 1000);
  EXPECT_EQ(db->LogWaiting(), db->LogPages());

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  ReadRows(reader, "BEGIN; SELECT count(*) FROM players");
  for (int i = 0; i < 10; ++i) db->User("q" + std::to_string(i), "hq" + std::to_string(i));
  const int64_t waiting = db->LogWaiting();
  db->CheckpointIdle();
  EXPECT_GT(db->LogWaiting(), 0);  // what the reader's snapshot does not hold
  EXPECT_LT(db->LogWaiting(), waiting);
  EXPECT_EQ(ReadRows(reader, "SELECT count(*) FROM players; COMMIT"), (testing::Rows{{"400"}}));
  db->CheckpointIdle();
  EXPECT_EQ(db->LogWaiting(), 0);

  // Past a bound of 50 pages, the log starts again, readers coming and going.
  db->SetLogBound(50);
  int64_t longest = 0;
  for (int i = 0; i < 200; ++i) {
    db->User("r" + std::to_string(i), "hr" + std::to_string(i));
    if (i % 3 == 0) ReadRows(reader, "SELECT count(*) FROM players");
    db->CheckpointPastBound();
    if (i > 0) longest = std::max(longest, db->LogPages());
  }
  // The bound and one commit's pages (a new record, its ledger row and
  // their indexes' leaves), never the 200 commits' pages.
  EXPECT_LE(longest, 70);
  EXPECT_EQ(ReadOne(path_, "SELECT count(*) FROM players"), "610");

  db.reset();
  EXPECT_TRUE(Beside("-wal"));  // the reader keeps it
  EXPECT_EQ(fs::file_size(path_ + "-wal"), 0u);
  EXPECT_EQ(ReadRows(reader, "SELECT count(*) FROM players"), (testing::Rows{{"610"}}));
  sqlite3_close(reader);
}

}  // namespace
}  // namespace bix::store
