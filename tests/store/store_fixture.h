// Store test fixture: a temporary bix.db opened through BixDb with a fixed
// clock and zone, the console log captured, and raw SQL access to the file
// (values as text, NULL as "NULL") to set up and inspect rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bix/core/clock.h"
#include "bix/store/bix_db.h"
#include "support/temp_dir.h"

namespace bix::testing {

// Sets the process's zone for the test's life (POSIX TZ text, e.g. "UTC0").
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(tz);
  }
  ~ScopedZone() {
    if (had_) {
      Set(old_.c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  static void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on the file through its own connection; a failure fails the test.
inline Rows Query(const std::string& path, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  char* err = nullptr;
  auto add = [](void* out, int n, char** values, char**) {
    std::vector<std::string> row;
    for (int i = 0; i < n; ++i) row.push_back(values[i] ? values[i] : "NULL");
    static_cast<Rows*>(out)->push_back(std::move(row));
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), add, &rows, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err ? err : "?");
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return rows;
}

// The single value of a one-row, one-column query.
inline std::string QueryOne(const std::string& path, const std::string& sql) {
  Rows rows = Query(path, sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << sql << ": " << rows.size() << " rows";
    return "";
  }
  return rows[0][0];
}

class StoreTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

  StoreTest() : zone_("UTC0"), clock(kNow) { Open(); }

  void Open() {
    db.reset();
    auto opened = store::BixDb::Open(path(), clock, log, "vudo");
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }
  // Closes and opens the file again (a restart), with a fresh log.
  void Reopen() {
    db.reset();
    log.str("");
    Open();
  }
  std::string path() const { return dir.File("bix.db"); }
  Rows Sql(const std::string& sql) const { return Query(path(), sql); }
  std::string SqlOne(const std::string& sql) const { return QueryOne(path(), sql); }
  std::string TakeLog() {
    std::string s = log.str();
    log.str("");
    return s;
  }

  TempDir dir;
  ScopedZone zone_;
  FixedClock clock;
  std::ostringstream log;
  std::unique_ptr<store::BixDb> db;
};

}  // namespace bix::testing
