// Store test fixture: a temporary bix.db opened through BixDb with a fixed
// clock and zone, the console log captured, and raw SQL access to the file
// (values as text, NULL as "NULL") to set up and inspect rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bix/core/clock.h"
#include "bix/store/bix_db.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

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

inline Rows Query(const std::string& path, const std::string& sql) { return ReadRows(path, sql); }
inline std::string QueryOne(const std::string& path, const std::string& sql) {
  return ReadOne(path, sql);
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
