// The coin ledger in the file: the opening rows an older file gets, the check
// that names every record whose rows do not add up, the fold of old rows,
// the history pages and the boards by period.
#include "bix/store/ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bix/store/ledger_writes.h"
#include "store/store_fixture.h"
#include "support/sql_rows.h"

namespace bix::store {
namespace {

using testing::Rows;
using testing::StoreTest;

// A file from before the ledger: records with coins, one deleted, one with a
// negative balance (another program's), one with a text.
constexpr const char* kOldFile =
    "CREATE TABLE players (id integer PRIMARY KEY, created_at datetime, updated_at datetime, "
    "deleted_at datetime, nick text, host text, bixting integer, anarchy integer, trickery "
    "integer, coins integer DEFAULT 100, health integer, last_mined integer, last_rested integer, "
    "coins_lost integer, bankrupcy integer);"
    "INSERT INTO players (id, nick, host, coins, deleted_at) VALUES (3, 'old', 'o.host', 140, "
    "NULL), (4, 'gone', 'g.host', 7, '2021-01-01'), (9, 'neg', 'n.host', -5, NULL), (12, 'txt', "
    "'t.host', 'lots', NULL);";

class LedgerTest : public StoreTest {
 protected:
  Database& Conn() {
    if (!conn_) {
      std::string err;
      conn_ = Database::Open(path(), SQLITE_OPEN_READWRITE, err);
    }
    return *conn_;
  }
  LedgerCheck Check() {
    auto c = LedgerReader(Conn()).Check();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : LedgerCheck{};
  }
  std::unique_ptr<Database> conn_;
};

TEST_F(LedgerTest, AnOlderFileOpensWithOneRowPerRecordAndTheCheckNamesWhatDoesNotAddUp) {
  db.reset();
  std::remove(path().c_str());
  Sql(kOldFile);
  Open();
  EXPECT_EQ(Sql("SELECT id, at, player_id, change, balance, command, command_id, "
                "ifnull(other_id, 'NULL') FROM ledger ORDER BY id"),
            (Rows{{"3", "1800000000", "3", "140", "140", "open", "3", "NULL"},
                  {"4", "1800000000", "4", "7", "7", "open", "3", "NULL"},
                  {"9", "1800000000", "9", "0", "0", "open", "3", "NULL"},
                  {"12", "1800000000", "12", "0", "0", "open", "3", "NULL"}}));
  // Each opening row is its record's chain, whole.
  EXPECT_EQ(Sql(testing::kBrokenChainsSql), Rows{});
  // The hostile balances are the check's to name; the bot reads both as 0.
  LedgerCheck c = Check();
  EXPECT_EQ(c.Checked, 4);
  ASSERT_EQ(c.Mismatches.size(), 2u);
  EXPECT_EQ(MismatchText(c.Mismatches[0]), "record 9 (neg): coins -5, its rows add up to 0");
  EXPECT_EQ(MismatchText(c.Mismatches[1]), "record 12 (txt): coins 0, its rows add up to 0");
  // A save of the record puts the read balance back, with a row.
  Player neg = db->UserByNick("neg").value();
  neg.Coins = 30;
  db->Update(neg);
  EXPECT_EQ(Check().Mismatches.size(), 1u);
  // A second start writes no opening rows again.
  Reopen();
  EXPECT_EQ(SqlOne("SELECT count(*) FROM ledger"), "5");
}

TEST_F(LedgerTest, TheCheckNamesAnOperatorsEditAndRowsOfARecordThatIsGone) {
  Player bob = db->User("bob", "b.host");
  Player eve = db->User("eve", "e.host");
  EXPECT_TRUE(Check().ok());
  Sql("UPDATE players SET coins = 1000 WHERE id = " + std::to_string(bob.ID));
  Sql("DELETE FROM players WHERE id = " + std::to_string(eve.ID));
  // Sums past 64 bits are added exactly.
  Sql("INSERT INTO ledger VALUES (1000, 0, 77, 9223372036854775807, 0, 'x', 1000, NULL, NULL), "
      "(1001, 0, 77, 9223372036854775807, 0, 'x', 1000, NULL, 1000)");
  LedgerCheck c = Check();
  EXPECT_EQ(c.Checked, 3);  // bob, and the two gone
  std::vector<std::string> lines;
  for (const LedgerMismatch& m : c.Mismatches) lines.push_back(MismatchText(m));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "record " + std::to_string(bob.ID) + " (bob): coins 1000, its rows add up to 100",
                "record " + std::to_string(eve.ID) + " (gone): its rows add up to 100",
                "record 77 (gone): its rows add up to 18446744073709551614"}));
}

TEST_F(LedgerTest, FoldingKeepsTheSumsAndTheNewerRows) {
  Player bob = db->User("bob", "b.host");  // at kNow
  for (int i = 0; i < 3; ++i) {
    clock.Set(kNow + 86400 * (i + 1));
    bob.Coins += 10;
    db->Update(bob);
  }
  // Everything before the third day: the new record's row and two saves.
  Result<int64_t> folded = FoldLedger(Conn(), kNow + 86400 * 2 + 1);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_EQ(*folded, 2);
  const std::string id = std::to_string(bob.ID);
  EXPECT_EQ(Sql("SELECT at, change, balance, command FROM ledger WHERE player_id = " + id +
                " ORDER BY id"),
            (Rows{{std::to_string(kNow + 86400 * 2), "120", "120", "open"},
                  {std::to_string(kNow + 86400 * 3), "10", "130", "save"}}));
  EXPECT_TRUE(Check().ok());
  // Folded again, an opening row alone stays as it is.
  folded = FoldLedger(Conn(), kNow + 86400 * 2 + 1);
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, 0);
}

// A command begun again from its first read (as after a lost write lock)
// posts the rows of the run that commits, never those queued by the first.
TEST_F(LedgerTest, ACommandBegunAgainPostsOnlyTheRowsOfItsLastRun) {
  Player bob = db->User("bob", "b.host");
  Player eve = db->User("eve", "e.host");
  db->BeginCommand();
  db->NoteCommand("steal", bob.ID);
  db->NoteTarget(eve.ID);
  bob.Coins += 30;
  eve.Coins -= 30;
  db->Update(bob, eve);
  db->BeginCommand();  // again, before the first run ended
  bob = *db->FindUser("bob", "b.host");
  db->NoteCommand("mine", bob.ID);
  bob.Coins += 7;
  db->Update(bob);
  ASSERT_TRUE(db->EndCommand());
  EXPECT_EQ(Sql("SELECT player_id, change, command, ifnull(other_id, 'NULL') FROM ledger WHERE "
                "command NOT IN ('new', 'open') ORDER BY id"),
            (Rows{{std::to_string(bob.ID), "7", "mine", "NULL"}}));
  EXPECT_EQ(Check().Mismatches.size(), 0u);
  EXPECT_EQ(Sql(testing::kBrokenChainsSql), Rows{});  // the head from the last run's read
}

// A ledger kept with the per-player index and no chain, as an earlier bot
// wrote it: the start gives every row its record's row before it and every
// record its newest row, drops the index, and the history reads the same.
TEST_F(LedgerTest, ALedgerWithoutItsChainGetsItAtTheStart) {
  Player bob = db->User("bob", "b.host");
  Player eve = db->User("eve", "e.host");
  for (int i = 0; i < 3; ++i) {
    db->BeginCommand();
    db->NoteCommand("send", bob.ID);
    db->NoteTarget(eve.ID);
    bob.Coins -= 10;
    eve.Coins += 10;
    db->Update(bob, eve);
    ASSERT_TRUE(db->EndCommand());
  }
  const Rows history =
      Sql("SELECT id, change FROM ledger WHERE player_id = " + std::to_string(bob.ID) +
          " ORDER BY id DESC");
  db.reset();
  Sql("ALTER TABLE ledger DROP COLUMN prev_id; ALTER TABLE players DROP COLUMN ledger_head;"
      "CREATE INDEX idx_ledger_player ON ledger(player_id, id, change)");
  Open();
  EXPECT_EQ(Sql(testing::kBrokenChainsSql), Rows{});
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE name = 'idx_ledger_player'"),
            Rows{{"0"}});
  auto rows = LedgerReader(Conn()).History(bob.ID, 0, 10);
  ASSERT_TRUE(rows) << rows.error();
  Rows read;
  for (const LedgerRow& r : *rows) read.push_back({std::to_string(r.Id), std::to_string(r.Change)});
  EXPECT_EQ(read, history);
  EXPECT_TRUE(Check().ok());
}

// Rows written after the clock stepped back sit on both sides of the
// cutoff: the fold takes each record's rows up to its last one before the
// cutoff, so what stays is still a chain ending in the opening row.
TEST_F(LedgerTest, AFoldAfterAClockStepBackKeepsEveryChainWhole) {
  Player bob = db->User("bob", "b.host");  // at kNow
  const int64_t days[] = {1, 3, 2, 4};     // the third save after a step back
  for (int64_t d : days) {
    clock.Set(kNow + 86400 * d);
    bob.Coins += 10;
    db->Update(bob);
  }
  Result<int64_t> folded = FoldLedger(Conn(), kNow + 86400 * 2 + 1);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_EQ(*folded, 3);  // the new record's row and the saves of days 1 and 3
  EXPECT_EQ(Sql("SELECT change, balance, command, ifnull(prev_id, 'NULL') FROM ledger ORDER BY id"),
            (Rows{{"130", "130", "open", "NULL"},
                  {"10", "140", "save", std::to_string(bob.LedgerHead - 1)}}));
  EXPECT_EQ(Sql(testing::kBrokenChainsSql), Rows{});
  EXPECT_TRUE(Check().ok());
}

// The history follows the chain from the record's head. A cursor that is
// another record's row still pages below it; a chain another program broke
// (a row pointing at another record's row, or at a newer one) ends there.
TEST_F(LedgerTest, TheHistoryWalksTheChainAndStopsWhereItBreaks) {
  Player bob = db->User("bob", "b.host");
  Player eve = db->User("eve", "e.host");
  for (int i = 0; i < 4; ++i) {
    db->BeginCommand();
    db->NoteCommand("send", bob.ID);
    db->NoteTarget(eve.ID);
    bob.Coins -= 1;
    eve.Coins += 1;
    db->Update(bob, eve);
    ASSERT_TRUE(db->EndCommand());
  }
  LedgerReader reader(Conn());
  auto ids = [&](uint64_t player, int64_t before, int limit) {
    std::vector<int64_t> out;
    auto rows = reader.History(player, before, limit);
    EXPECT_TRUE(rows) << rows.error();
    if (rows) {
      for (const LedgerRow& r : *rows) out.push_back(r.Id);
    }
    return out;
  };
  // bob: 1 (new), 3, 5, 7, 9; eve: 2 (new), 4, 6, 8, 10
  EXPECT_EQ(ids(bob.ID, 0, 50), (std::vector<int64_t>{9, 7, 5, 3, 1}));
  EXPECT_EQ(ids(bob.ID, 7, 2), (std::vector<int64_t>{5, 3}));
  EXPECT_EQ(ids(bob.ID, 8, 2), (std::vector<int64_t>{7, 5}));  // eve's row as the cursor
  EXPECT_EQ(ids(bob.ID, 1, 50), std::vector<int64_t>{});
  EXPECT_EQ(ids(bob.ID, 0, 0), std::vector<int64_t>{});
  Sql("UPDATE ledger SET prev_id = 4 WHERE id = 5");  // into eve's chain
  EXPECT_EQ(ids(bob.ID, 0, 50), (std::vector<int64_t>{9, 7, 5}));
  Sql("UPDATE ledger SET prev_id = 9 WHERE id = 7");  // a loop
  EXPECT_EQ(ids(bob.ID, 0, 50), (std::vector<int64_t>{9, 7}));
  EXPECT_EQ(ids(bob.ID, 7, 50), std::vector<int64_t>{});
  auto period = reader.Since(bob.ID, 0, 100);
  ASSERT_TRUE(period) << period.error();
  EXPECT_EQ(period->Rows.size(), 2u);
}

// An operator's command (bixbot-admin) chains its rows to each record's
// head and makes the last one the head, a record twice in one command too.
TEST_F(LedgerTest, PostedRowsFollowEachRecordsHead) {
  Player bob = db->User("bob", "b.host");
  Player eve = db->User("eve", "e.host");
  db.reset();
  Database& c = Conn();
  ASSERT_TRUE(c.Run(SourceLocation::current(), "BEGIN IMMEDIATE", {}, RowCount::None).ok());
  Result<int64_t> id = PostRows(
      c, "give", kNow, {{bob.ID, 5, 105, 0, {}}, {eve.ID, 1, 101, 0, {}}, {bob.ID, 5, 110, 0, {}}},
      nullptr);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(c.Run(SourceLocation::current(), "COMMIT", {}, RowCount::None).ok());
  EXPECT_EQ(Sql(testing::kBrokenChainsSql), Rows{});
  EXPECT_EQ(Sql("SELECT ledger_head FROM players ORDER BY id"),
            (Rows{{std::to_string(*id + 2)}, {std::to_string(*id + 1)}}));
}

TEST_F(LedgerTest, HistoryPagesByCursorAndPeriodBoards) {
  Player bob = db->User("bob", "b.host");
  Player eve = db->User("eve", "e.host");
  for (int i = 0; i < 5; ++i) {
    clock.Set(kNow + 86400 * i);
    db->BeginCommand();
    db->NoteCommand("send", bob.ID);
    db->NoteTarget(eve.ID);
    bob.Coins -= 10;
    eve.Coins += 10;
    db->Update(bob, eve);
    ASSERT_TRUE(db->EndCommand());
  }
  LedgerReader reader(Conn());
  auto page = reader.History(bob.ID, 0, 2);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].Balance, 50);
  EXPECT_EQ((*page)[0].OtherNick, "eve");
  EXPECT_EQ((*page)[0].Change, -10);
  auto older = reader.History(bob.ID, (*page)[1].Id, 10);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 4u);  // three sends and the new record's 100
  EXPECT_EQ(older->back().Command, "new");
  EXPECT_LT(older->front().Id, (*page)[1].Id);

  auto period = reader.Since(bob.ID, kNow + 86400 * 3, 100);
  ASSERT_TRUE(period);
  EXPECT_EQ(period->BalanceBefore, 70);
  ASSERT_EQ(period->Rows.size(), 2u);
  EXPECT_EQ(period->Rows.back().Balance, 50);

  // The last three days: eve +30, bob -30; the new records' 100 before.
  auto winners = reader.PeriodBoard(kNow + 86400 * 2, true, 10);
  auto losers = reader.PeriodBoard(kNow + 86400 * 2, false, 10);
  ASSERT_TRUE(winners && losers);
  ASSERT_EQ(winners->size(), 1u);
  EXPECT_EQ((*winners)[0].Nick, "eve");
  EXPECT_EQ((*winners)[0].Change, 30);
  ASSERT_EQ(losers->size(), 1u);
  EXPECT_EQ((*losers)[0].Nick, "bob");
  EXPECT_EQ((*losers)[0].Change, -30);
}

}  // namespace
}  // namespace bix::store

namespace bix::store {
namespace {

TEST_F(LedgerTest, TheFirstRowOfAPeriodIsFoundAcrossGapsInTheIds) {
  // Rows at times 100, 170, 180, ... (100 + 10 (id + 5)) with gaps in the ids, as a fold
  // leaves them, and a negative id another program wrote.
  Sql("DELETE FROM ledger");
  for (int64_t id : {-5, 2, 3, 9, 10, 40, 41, 42, 1000}) {
    Sql(fmt::format("INSERT INTO ledger VALUES ({0}, {1}, 1, 0, 0, 'x', {0}, NULL, NULL)", id,
                    100 + 10 * (id + 5)));
  }
  LedgerReader reader(Conn());
  const struct {
    int64_t since;
    std::optional<int64_t> first;
  } cases[] = {
      {0, -5},
      {100, -5},
      {101, 2},
      {170, 2},
      {171, 3},
      {239, 9},
      {550, 40},
      {551, 41},
      {571, 1000},
      {10150, 1000},
      {10151, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    auto first = reader.FirstIdSince(c.since);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, c.first);
  }
  Sql("DELETE FROM ledger");
  auto none = reader.FirstIdSince(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace bix::store
