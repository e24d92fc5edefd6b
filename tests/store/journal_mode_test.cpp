// BixDb::Open's journal modes: each start puts the file in the mode asked
// for, both ways, with the synchronous setting that belongs to it on the
// store's own connection, and keeps every record across the changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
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

}  // namespace
}  // namespace bix::store
