// The console log's events, byte for byte (fixed clock, fixed zone), written
// directly and as the store writes them.
#include "bix/store/console_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "bix/store/bix_db.h"
#include "store/store_fixture.h"
#include "support/test_clock.h"

namespace bix::store {
namespace {

using testing::ScopedZone;
using testing::StoreTest;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

// `actual` equals `expected`, where "{LOC}" in `expected` stands for
// "bix/store/<file>:<any line>" and "{MS}" for any elapsed time.
void ExpectEvent(const std::string& actual, const std::string& expected, const char* file) {
  // The expected text is turned into a regular expression piece by piece, so that the two
  // placeholders can match varying text while the rest must match exactly.
  std::string pattern;
  // The loop header does not advance i, because each branch consumes a different length: five for
  // a location, four for a time, one for a plain character.
  for (size_t i = 0; i < expected.size();) {
    if (expected.compare(i, 5, "{LOC}") == 0) {
      // The dots of the file name are escaped, so bix_db.cpp becomes bix_db\.cpp and matches a
      // literal dot.
      pattern += "bix/store/" + std::regex_replace(file, std::regex(R"(\.)"), R"(\.)") + ":[0-9]+";
      i += 5;
    } else if (expected.compare(i, 4, "{MS}") == 0) {
      pattern += "[0-9]+\\.[0-9]{3}";
      i += 4;
    } else {
      const char c = expected[i++];
      // Log text is full of regex metacharacters, such as the bracket in each colour code and in
      // [rows:0]. Without the backslash they would change the pattern's meaning.
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
  }
  // regex_match must cover the whole text, so an extra or missing event fails the check too, not
  // just a wrong one.
  EXPECT_TRUE(std::regex_match(actual, std::regex(pattern))) << "actual:\n"
                                                             << actual << "\nexpected:\n"
                                                             << expected;
}

const std::string kSelect =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`nick`,`host`,`bixting`,`anarchy`,"
    "`trickery`,`coins`,`health`,`last_mined`,`last_rested`,`coins_lost`,`bankrupcy`,`ledger_head` "
    "FROM "
    "`players`";

TEST(ConsoleLogTest, WritesEachEventWithDateTimeAndColours) {
  // POSIX zone strings count west of Greenwich as positive, so XYZ-1 is one hour ahead of UTC and
  // 08:00 is logged as 09:00.
  ScopedZone zone("XYZ-1");
  // The clock stands 900 ms into the second, yet 09:00:00 is expected: the fraction is cut off,
  // not rounded up.
  FixedClock clock(kNow, 900'000'000);
  std::ostringstream out;
  ConsoleLog log(out, clock);
  // A made-up file and line keep the expected text independent of where the calls below stand.
  const SourceLocation here =
      SourceLocation::current("/home/b/bixbot/src/bix/store/bix_db.cpp", 77);
  const std::string loc = "bix/store/bix_db.cpp:77";

  // A row count of nullopt is written as a dash, which keeps "unknown" apart from the 0 of the
  // next call. Times get three decimals, so 0.0004 there becomes 0.000.
  log.FailedStatement(here, "database is locked", 1.5, std::nullopt, "BEGIN");
  log.FailedStatement(here, "record not found", 0.0004, 0, "SELECT 1");
  log.SlowStatement(here, 250.25, 3, "SELECT 2");
  log.OpenFailure(here, "unable to open database file");
  // Line adds nothing but the line break: no date, location or colour.
  log.Line("Creating user: record not found");
  EXPECT_EQ(out.str(),
            "\r\n2027/01/15 09:00:00 \33[31;1m" + loc +
                " \33[35;1mdatabase is locked\n\33[0m\33[33m[1.500ms] \33[34;1m[rows:-]\33[0m "
                "BEGIN\n"
                "\r\n2027/01/15 09:00:00 \33[31;1m" +
                loc +
                " \33[35;1mrecord not found\n\33[0m\33[33m[0.000ms] \33[34;1m[rows:0]\33[0m "
                "SELECT 1\n"
                "\r\n2027/01/15 09:00:00 \33[32m" +
                loc +
                " \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[250.250ms] \33[33m[rows:3]\33[35m "
                "SELECT 2\33[0m\n"
                "\r\n2027/01/15 09:00:00 \33[35m" +
                loc +
                "\n\33[0m\33[31m[error] \33[0mfailed to initialize database, got error unable to "
                "open database file\n"
                "Creating user: record not found\n");
}

// The same events in the plain and the quiet log: no colour codes and no CR;
// the quiet one leaves out the misses and the routine lines, but keeps the
// faults.
TEST(ConsoleLogTest, PlainAndQuietStyles) {
  ScopedZone zone("XYZ-1");
  FixedClock clock(kNow, 900'000'000);
  const SourceLocation here =
      SourceLocation::current("/home/b/bixbot/src/bix/store/bix_db.cpp", 77);
  const std::string locked =
      "\n2027/01/15 09:00:00 bix/store/bix_db.cpp:77 database is locked\n[1.500ms] [rows:-] "
      "BEGIN\n";
  const std::string miss =
      "\n2027/01/15 09:00:00 bix/store/bix_db.cpp:77 record not found\n[0.000ms] [rows:0] "
      "SELECT 1\n";
  const std::string slow =
      "\n2027/01/15 09:00:00 bix/store/bix_db.cpp:77 SLOW SQL >= 200ms\n[250.250ms] [rows:3] "
      "SELECT \"\\x1b[31m\"\n";
  const std::string open =
      "\n2027/01/15 09:00:00 bix/store/bix_db.cpp:77\n[error] failed to initialize database, "
      "got error unable to open database file\n";
  // Both outcomes logged through FailedStatement appear in the plain log, while the quiet one
  // drops "record not found" and keeps "database is locked". The slow statement and the open
  // failure stay in both.
  const struct {
    ConsoleStyle style;
    std::string out;
  } cases[] = {
      {ConsoleStyle::Plain,
       locked + miss + slow + open + "Creating user: record not found\nPlayer 3: negative\n"},
      {ConsoleStyle::Quiet, locked + slow + open + "Player 3: negative\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ConsoleLog log(out, clock, c.style);
    // A value that carries an ESC itself: even in a style without colours it has to come out as
    // the four characters \x1b.
    const SqlValue colour[] = {SqlValue::Text("\33[31m")};
    log.FailedStatement(here, "database is locked", 1.5, std::nullopt, "BEGIN");
    log.FailedStatement(here, "record not found", 0.0004, 0, "SELECT 1");
    log.SlowStatement(here, 250.25, 3, ConsoleLog::ExpandStatement("SELECT ?", colour));
    log.OpenFailure(here, "unable to open database file");
    // Routine and Line write the same way in the plain log; they differ in the quiet one, which
    // drops the first and keeps the second.
    log.Routine("Creating user: record not found");
    log.Line("Player 3: negative");
    EXPECT_EQ(out.str(), c.out);
  }
}

// A player's text reaches the console with its control characters escaped:
// no ESC, BEL, OSC title or C1 control can drive the terminal or journal.
TEST(ConsoleLogTest, ControlCharactersInValuesAreEscaped) {
  // The literal holding \x9B is split because a hex escape takes as many hex digits as follow and
  // would swallow the 2. The bytes C2 9B are the UTF-8 form of the control U+009B, C3 A9 is a
  // printable letter, and FF is not valid UTF-8.
  const SqlValue params[] = {SqlValue::Text("a\33]0;owned\7b"), SqlValue::Text("\r\n\x7f\t"),
                             SqlValue::Text("\xC2\x9B"
                                            "2J \xC3\xA9"),
                             SqlValue::Text("\xff")};
  EXPECT_EQ(ConsoleLog::ExpandStatement("?,?,?,?", params),
            "\"a\\x1b]0;owned\\x07b\",\"\\x0d\\x0a\\x7f\t\",\"\\u009b2J \xC3\xA9\",\"\\xff\"");
}

TEST(ConsoleLogTest, LocationNamesTheFileBelowTheSourceRoot) {
  // The path is cut after its last src directory, as the second case with two of them shows; a
  // path without one is kept whole.
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"/work/src/bix/store/bix_db.cpp", "bix/store/bix_db.cpp:9"},
      {"/a/src/b/src/bix/store/bix_db.h", "bix/store/bix_db.h:9"},
      {"src/bix/store/sqlite.cpp", "bix/store/sqlite.cpp:9"},
      {"elsewhere/file.cpp", "elsewhere/file.cpp:9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleLog::Location(SourceLocation::current(c.file, 9)), c.text);
  }
}

TEST(ConsoleLogTest, ExpandStatementWritesEachParameterInPlace) {
  ScopedZone zone("XYZ-1");  // a time is written in local time
  Time t;
  t.UnixSec = kNow;
  // The value is cut to milliseconds: .987654321 is expected as .987, where rounding would give
  // .988.
  t.Nsec = 987'654'321;
  t.Offset = 3600;
  // The second value is the largest unsigned 64-bit number, which would print as -1 if it passed
  // through a signed type. The third holds quotes, a backslash and a question mark of its own.
  const SqlValue params[] = {SqlValue::Int(-5),
                             SqlValue::Uint(18446744073709551615ULL),
                             SqlValue::Text("say \"hi\" \\ ?"),
                             SqlValue::TimeOf(t),
                             SqlValue::Null(),
                             SqlValue::Text("")};
  // Six parameters fill a to f. The question marks inside quotes or backticks, and the one within
  // the third value, are no placeholders; the last real one finds no parameter left and stays. In
  // values a quote gets a backslash, but a backslash is not doubled.
  EXPECT_EQ(ConsoleLog::ExpandStatement(
                "UPDATE t SET a=?,b=?,c=?,d=?,e=?,f=? WHERE g != '?' AND `h?` = ?", params),
            "UPDATE t SET a=-5,b=18446744073709551615,c=\"say \\\"hi\\\" \\ ?\","
            "d=\"2027-01-15 09:00:00.987\",e=NULL,f=\"\" WHERE g != '?' AND `h?` = ?");
}

class StoreLogTest : public StoreTest {
 protected:
  // The expected events are stamped 09:00:00, so the zone must be set before a test body makes the
  // store log something.
  StoreLogTest() { ScopedZone::Set("XYZ-1"); }
};

TEST_F(StoreLogTest, ALookupThatFindsNothingLogsRecordNotFound) {
  EXPECT_EQ(db->UserByNick("nobody"), std::nullopt);
  ExpectEvent(TakeLog(),
              "\r\n2027/01/15 09:00:00 \33[31;1m{LOC} \33[35;1mrecord not found\n\33[0m"
              "\33[33m[{MS}ms] \33[34;1m[rows:0]\33[0m " +
                  kSelect +
                  " WHERE `nick` = \"nobody\" AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1\n",
              "bix_db.cpp");

  Player p;
  p.ID = 1;
  // A player without a row for this action counts as having last acted at 0, and the miss is
  // logged like that of a player lookup.
  EXPECT_EQ(db->LastActed(p, 5), 0);  // the pity action
  ExpectEvent(TakeLog(),
              "\r\n2027/01/15 09:00:00 \33[31;1m{LOC} \33[35;1mrecord not found\n\33[0m"
              "\33[33m[{MS}ms] \33[34;1m[rows:0]\33[0m SELECT `player_id`,`type`,`performed` "
              "FROM `actions` WHERE type = 5 AND player_id = 1 ORDER BY `player_id` LIMIT 1\n",
              "bix_db.cpp");
}

TEST_F(StoreLogTest, AFailedStatementLogsTheDatabaseError) {
  // With the table gone, the next lookup fails in the database itself instead of finding no row.
  // The quote in the nick also checks that values are escaped in the logged statement.
  Sql("DROP TABLE players");
  EXPECT_EQ(db->FindUser("al\"ice", "a.host"), std::nullopt);
  ExpectEvent(TakeLog(),
              "\r\n2027/01/15 09:00:00 \33[31;1m{LOC} \33[35;1mno such table: players\n\33[0m"
              "\33[33m[{MS}ms] \33[34;1m[rows:0]\33[0m " +
                  kSelect +
                  " WHERE (nick = \"al\\\"ice\" or host = \"a.host\") AND +`deleted_at` IS NULL "
                  "ORDER BY `id` LIMIT 1\n",
              "bix_db.cpp");

  // A lookup that failed is no "not found": nothing is created, so there is
  // no "Creating user: " line either.
  EXPECT_EQ(db->User("bob", "b.host").ID, 0u);
  // TakeLog empties the log, so the text is kept in a variable for the two checks.
  const std::string log = TakeLog();
  EXPECT_NE(log.find("no such table: players"), std::string::npos) << log;
  EXPECT_EQ(log.find("Creating user"), std::string::npos) << log;
}

TEST_F(StoreLogTest, ASaveIsLoggedWithTheLocationOfUpdateAndItsValues) {
  clock.Set(kNow, 5'000'000);
  Player p = db->User("carl", "c.host");
  TakeLog();
  p.Coins = kMaxStoredCoins + 1;
  db->Update(p);
  ExpectEvent(TakeLog(),
              "\r\n2027/01/15 09:00:00 \33[31;1m{LOC} \33[35;1minteger 9223372036854775808 is "
              "above 9223372036854775807, the largest the database can store\n\33[0m"
              "\33[33m[{MS}ms] \33[34;1m[rows:0]\33[0m UPDATE `players` SET "
              "`created_at`=\"2027-01-15 09:00:00.005\",`updated_at`=\"2027-01-15 09:00:00.005\","
              "`deleted_at`=NULL,`nick`=\"carl\",`host`=\"c.host\",`bixting`=0,`anarchy`=0,"
              "`trickery`=0,`coins`=9223372036854775808,`health`=0,`last_mined`=0,"
              "`last_rested`=0,`coins_lost`=0,`bankrupcy`=0,`ledger_head`=2 WHERE `id` = 1\n",
              "bix_db.h");
}

TEST_F(StoreLogTest, ASlowStatementIsLoggedWithItsRows) {
  db->User("dora", "d.host");
  TakeLog();
  // With a threshold of zero a lookup of whatever speed counts as slow, so no delay is needed; the
  // message names the threshold in force, 0ms.
  db->log().SetSlowThreshold(std::chrono::nanoseconds(0));
  db->UserById(1);
  ExpectEvent(TakeLog(),
              "\r\n2027/01/15 09:00:00 \33[32m{LOC} \33[33mSLOW SQL >= 0ms\n\33[0m"
              "\33[31;1m[{MS}ms] \33[33m[rows:1]\33[35m " +
                  kSelect + " WHERE `id` = 1 AND `deleted_at` IS NULL LIMIT 1\33[0m\n",
              "bix_db.cpp");
}

TEST(OpenLogTest, AnOpenFailureIsLoggedOnce) {
  testing::TempDir dir;
  ScopedZone zone("XYZ-1");
  // A regular file stands where the database path needs a directory, so creating the lock file
  // beside the database fails with "Not a directory". The temporary stream closes it at the end of
  // the statement.
  std::ofstream(dir.File("plain")) << "x";
  FixedClock clock(kNow);
  std::ostringstream log;
  EXPECT_FALSE(BixDb::Open(dir.File("plain/bix.db"), clock, log, "vudo"));
  ExpectEvent(log.str(),
              "\r\n2027/01/15 09:00:00 \33[35m{LOC}\n\33[0m\33[31m[error] \33[0mfailed to "
              "initialize database, got error cannot open the lock file " +
                  dir.File("plain/bix.db.lock") + ": Not a directory\n",
              "bix_db.cpp");
}

}  // namespace
}  // namespace bix::store
