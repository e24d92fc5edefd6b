// BixDb's queries and saves, checked against the rows in the file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "bix/store/bix_db.h"
#include "bix/store/migration.h"
#include "bix/store/time_text.h"
#include "store/store_fixture.h"
#include "support/test_clock.h"

namespace bix::store {
namespace {

using testing::Rows;
using testing::StoreTest;

std::vector<std::string> Nicks(const std::vector<Player>& players) {
  std::vector<std::string> out;
  for (const Player& p : players) out.push_back(p.Nick);
  return out;
}

class UserTest : public StoreTest {
 protected:
  // A row inserted behind the store's back.
  void Row(int id, const std::string& nick, const std::string& host, bool deleted = false) {
    Sql("INSERT INTO players (id, nick, host, coins, deleted_at) VALUES (" + std::to_string(id) +
        ", '" + nick + "', '" + host + "', 100, " +
        (deleted ? "'2027-01-01 00:00:00+00:00'" : "NULL") + ")");
  }
  // The id found; 0 when none.
  uint64_t Find(const std::string& nick, const std::string& host) {
    const std::optional<Player> p = db->FindUser(nick, host);
    return p ? p->ID : 0;
  }
};

TEST_F(UserTest, FirstSightCreatesARowAndReturnsItAsReadBack) {
  clock.Set(kNow, 250'000'000);
  Player p = db->User("alice", "a.host");

  EXPECT_EQ(p.ID, 1u);
  EXPECT_EQ(p.Nick, "alice");
  EXPECT_EQ(p.Host, "a.host");
  EXPECT_EQ(p.Coins, 100u);
  EXPECT_EQ(p.Health, 0);
  EXPECT_EQ(p.CreatedAt, LocalTime({kNow, 250'000'000}));
  EXPECT_EQ(p.UpdatedAt, p.CreatedAt);
  EXPECT_FALSE(p.DeletedAt.has_value());
  EXPECT_EQ(
      Sql("SELECT " + QuotedNames(kPlayerColumns) + " FROM players"),
      (testing::Rows{{"1", "2027-01-15 08:00:00.25+00:00", "2027-01-15 08:00:00.25+00:00", "NULL",
                      "alice", "a.host", "0", "0", "0", "100", "0", "0", "0", "0", "0", "1"}}));
  const std::string out = TakeLog();
  EXPECT_NE(out.find("record not found\n\33[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("\nCreating user: record not found\n"), std::string::npos) << out;

  // Seen again: the same record, no new row, nothing logged.
  EXPECT_EQ(db->User("alice", "a.host"), p);
  EXPECT_EQ(SqlOne("SELECT count(*) FROM players"), "1");
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(UserTest, MatchesByNickOrHostLowestIdFirstAndChangesNothing) {
  Row(1, "bob", "b.host");
  Row(2, "carol", "c.host");
  Row(3, "", "");
  EXPECT_EQ(Find("bob", "elsewhere"), 1u);   // known nick, new host
  EXPECT_EQ(Find("newnick", "c.host"), 2u);  // new nick, known host
  EXPECT_EQ(Find("carol", "b.host"), 1u);    // nick and host in two rows
  EXPECT_EQ(Find("Bob", "B.HOST"), 0u);      // byte for byte
  EXPECT_EQ(Find("carol", ""), 2u);          // empty host matches row 3, but 2 is lower
  EXPECT_EQ(Find("nobody", ""), 3u);         // ...and any nick with an empty host finds row 3
  EXPECT_EQ(db->User("newnick", "c.host").Nick, "carol");
  EXPECT_EQ(SqlOne("SELECT group_concat(nick || '@' || host, ' ') FROM players"),
            "bob@b.host carol@c.host @");
}

TEST_F(UserTest, SoftDeletedRowsAreNeverFound) {
  Row(1, "dave", "d.host", /*deleted=*/true);
  EXPECT_EQ(Find("dave", "d.host"), 0u);
  EXPECT_EQ(db->UserByNick("dave"), std::nullopt);
  EXPECT_EQ(db->UserById(1), std::nullopt);
  EXPECT_EQ(db->User("dave", "d.host").ID, 2u);
  EXPECT_EQ(SqlOne("SELECT count(*) FROM players"), "2");
}

TEST_F(UserTest, WithoutCreateAMissGivesAZeroRecordAndWritesNothing) {
  Row(1, "erin", "e.host");
  EXPECT_EQ(db->FindUser("nobody", "n.host"), std::nullopt);
  EXPECT_EQ(SqlOne("SELECT count(*) FROM players"), "1");
  const std::string out = TakeLog();
  EXPECT_NE(out.find("record not found"), std::string::npos);
  EXPECT_EQ(out.find("Creating user"), std::string::npos);
}

TEST_F(UserTest, ByNickIgnoresHostsAndByIdFindsTheRow) {
  Row(1, "", "");  // a record with an empty host must not answer for a stranger
  Row(2, "frank", "f.host");
  EXPECT_EQ(db->UserByNick("stranger"), std::nullopt);
  EXPECT_EQ(db->UserByNick("frank").value().ID, 2u);
  EXPECT_EQ(db->UserById(2).value().Nick, "frank");
  EXPECT_EQ(db->UserById(7), std::nullopt);
  EXPECT_EQ(db->UserById(std::numeric_limits<uint64_t>::max()), std::nullopt);
}

TEST_F(StoreTest, UpdateInsertsRecordsWithoutAKey) {
  Player p;
  p.Nick = "gina";
  db->Update(p);
  EXPECT_EQ(p.ID, 1u);
  EXPECT_EQ(p.Coins, 100u);  // coins 0 is never inserted
  EXPECT_EQ(p.CreatedAt, LocalTime({kNow, 0}));
  EXPECT_EQ(db->UserById(1), p);
}

TEST_F(StoreTest, UpdateSavesTheWholeRecordAndStampsUpdatedAt) {
  Player p = db->User("hank", "h.host");
  const Time created = p.CreatedAt;
  clock.Advance(60);
  p.Coins = 7;
  p.Health = -3;
  p.Anarchy = 123;
  p.CoinsLost = 9;
  p.Bankrupcy = 2;
  p.LastMined = kNow;
  Player stale = db->UserById(p.ID).value();
  db->Update(p);
  EXPECT_EQ(p.UpdatedAt, LocalTime({kNow + 60, 0}));
  EXPECT_EQ(p.CreatedAt, created);
  EXPECT_EQ(db->UserById(p.ID), p);

  // Two copies of one record: the one saved last wins whole.
  db->Update(stale);
  EXPECT_EQ(db->UserById(p.ID).value().Coins, 100u);
  EXPECT_EQ(db->UserById(p.ID).value().Anarchy, 0);
}

TEST_F(StoreTest, UpdateOfARemovedRowInsertsItAgainWithItsId) {
  Player p = db->User("ivy", "i.host");
  db->User("jack", "j.host");
  p.Coins = 55;
  Sql("DELETE FROM players WHERE id = 1");
  db->Update(p);
  EXPECT_EQ(p.ID, 1u);
  EXPECT_EQ(db->UserById(1), p);
  EXPECT_EQ(SqlOne("SELECT count(*) FROM players"), "2");
}

TEST_F(StoreTest, CoinsAboveTheStoredRangeAreNotWrittenAndTheNextRecordIs) {
  Player a = db->User("kim", "k.host");
  Player b = db->User("lee", "l.host");
  a.Coins = kMaxStoredCoins;
  db->Update(a);
  EXPECT_EQ(SqlOne("SELECT coins FROM players WHERE id = 1"), "9223372036854775807");
  EXPECT_EQ(db->UserById(1).value().Coins, kMaxStoredCoins);
  TakeLog();

  a.Coins = kMaxStoredCoins + 1;  // e.g. a balance that wrapped below zero
  a.Health = 50;
  b.Coins = 42;
  db->Update(a, b);
  EXPECT_EQ(SqlOne("SELECT coins || ',' || health FROM players WHERE id = 1"),
            "9223372036854775807,0");
  EXPECT_EQ(SqlOne("SELECT coins FROM players WHERE id = 2"), "42");
  EXPECT_NE(TakeLog().find("integer 9223372036854775808 is above 9223372036854775807"),
            std::string::npos);

  Player c = db->User("max", "m.host");
  c.CoinsLost = kMaxStoredCoins + 1;
  db->Update(c);
  EXPECT_EQ(db->UserById(c.ID).value().CoinsLost, 0u);

  // An insert of such a record fails whole and leaves the record without a key.
  Player d;
  d.Nick = "ned";
  d.Coins = std::numeric_limits<uint64_t>::max();
  db->Update(d);
  EXPECT_EQ(d.ID, 0u);
  EXPECT_EQ(SqlOne("SELECT count(*) FROM players"), "3");
}

// Only a file written by something else holds a negative balance; read as
// it is, -1 would be a balance near 2^64 that no send could exhaust.
TEST_F(StoreTest, NegativeStoredBalancesReadAsZeroAndAreReportedOncePerRecord) {
  Sql("INSERT INTO players (id, nick, host, coins, coins_lost) VALUES "
      "(1, 'neg', 'n.host', -1, 5), (2, 'both', 'b.host', -7, -3), (3, 'fine', 'f.host', 9, 0)");
  Player neg = db->FindUser("neg", "").value();
  EXPECT_EQ(neg.Coins, 0u);
  EXPECT_EQ(neg.CoinsLost, 5u);
  EXPECT_EQ(db->UserByNick("neg").value().Coins, 0u);
  const std::vector<Player> top = db->TopTen();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].Coins, 9u);
  EXPECT_EQ(top[1].Coins + top[2].Coins + top[1].CoinsLost + top[2].CoinsLost, 5u);
  EXPECT_EQ(TakeLog(),
            "Player 1: negative coins -1 in the file, read as 0\n"
            "Player 2: negative coins -7 and coins_lost -3 in the file, read as 0\n");
  neg.Coins += 10;  // a save writes what the game made of the 0
  db->Update(neg);
  EXPECT_EQ(SqlOne("SELECT coins FROM players WHERE id = 1"), "10");
}

// Another connection to the same file, holding what it is told to.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~OtherConnection() { sqlite3_close(db_); }
  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One command, one transaction: its writes commit together or not at all.
TEST_F(StoreTest, ACommandsWritesCommitTogetherOrNotAtAll) {
  Player a = db->User("a", "a.host"), b = db->User("b", "b.host");
  TakeLog();

  db->BeginCommand();
  Player c = db->User("c", "c.host");  // a new sender's insert is a step too
  a.Coins = 50;
  b.Coins = 150;
  db->Update(a, b);
  db->Act(a, 3);  // the game's bench
  {
    OtherConnection other(path());
    EXPECT_FALSE(other.Exec("BEGIN IMMEDIATE"));  // the command holds the write lock
  }
  EXPECT_TRUE(db->EndCommand());
  EXPECT_EQ(Sql("SELECT nick, coins FROM players ORDER BY id"),
            (Rows{{"a", "50"}, {"b", "150"}, {"c", "100"}}));
  EXPECT_EQ(SqlOne("SELECT count(*) FROM actions"), "1");

  // A refused step (coins above the stored range) undoes the steps before
  // it, and the later ones are not tried.
  db->BeginCommand();
  a.Coins = 40;
  b.Coins = uint64_t{1} << 63;
  Player d;
  d.Nick = "d";
  db->Update(a, b, d);
  EXPECT_FALSE(db->EndCommand());
  EXPECT_EQ(Sql("SELECT nick, coins FROM players ORDER BY id"),
            (Rows{{"a", "50"}, {"b", "150"}, {"c", "100"}}));
  const std::string log = TakeLog();
  EXPECT_NE(log.find("is above 9223372036854775807"), std::string::npos) << log;
  EXPECT_EQ(log.find("INSERT"), std::string::npos) << log;

  // A command holds the write lock from its start, reads alone too: another
  // connection can read, but cannot write between the command's reads and
  // its writes.
  db->BeginCommand();
  db->FindUser("a", "");
  db->TopTen();
  db->LastActed(a, 4);
  {
    OtherConnection other(path());
    EXPECT_TRUE(other.Exec("SELECT count(*) FROM players"));
    EXPECT_FALSE(other.Exec("BEGIN IMMEDIATE"));
  }
  EXPECT_TRUE(db->EndCommand());
  EXPECT_EQ(c.ID, 3u);
}

// A reader that holds its lock past the busy timeout makes the COMMIT fail:
// nothing of the command is kept, and the next command goes through.
TEST_F(StoreTest, ACommitThatFindsTheFileLockedKeepsNothing) {
  Player a = db->User("a", "a.host"), b = db->User("b", "b.host");
  db->SetBusyTimeout(1);
  OtherConnection reader(path());
  ASSERT_TRUE(reader.Exec("BEGIN; SELECT count(*) FROM players;"));
  db->BeginCommand();
  a.Coins -= 50;
  b.Coins += 50;
  db->Update(a, b);
  EXPECT_FALSE(db->EndCommand());
  ASSERT_TRUE(reader.Exec("COMMIT"));
  EXPECT_EQ(Sql("SELECT coins FROM players ORDER BY id"), (Rows{{"100"}, {"100"}}));
  EXPECT_NE(TakeLog().find("database is locked"), std::string::npos);

  db->BeginCommand();
  db->Update(a, b);
  EXPECT_TRUE(db->EndCommand());
  EXPECT_EQ(Sql("SELECT coins FROM players ORDER BY id"), (Rows{{"50"}, {"150"}}));
}

// The short busy waits end after their time, not after a count of steps:
// 1 µs steps each take far longer than 1 µs (the sleep's slack, the lock
// retried), so counting 200,000 of them for 200 ms waited seconds.
TEST_F(StoreTest, ShortBusyWaitsEndAfterTheirTime) {
  std::string err;
  auto waiter = Database::Open(path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, err);
  ASSERT_NE(waiter, nullptr) << err;
  waiter->SetShortBusyWaits(1, 200);
  OtherConnection holder(path());
  ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE"));
  for (int attempt = 0; attempt < 2; ++attempt) {  // each wait starts its own clock
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiter->ExecQuiet("BEGIN IMMEDIATE", err));
    EXPECT_NE(err.find("locked"), std::string::npos) << err;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(3));
  }
  ASSERT_TRUE(holder.Exec("ROLLBACK"));
  EXPECT_TRUE(waiter->ExecQuiet("BEGIN IMMEDIATE; ROLLBACK;", err)) << err;
}

TEST_F(StoreTest, GetTopColumnGivesTheTenHighestLiveRows) {
  for (int i = 0; i < 12; ++i) {
    Player p = db->User("p" + std::to_string(i), "h" + std::to_string(i));
    p.Health = (i % 2 == 0 ? 1 : -1) * i;
    p.Anarchy = i;
    db->Update(p);
  }
  Sql("UPDATE players SET deleted_at = '2027-01-01' WHERE nick = 'p10'");
  EXPECT_EQ(Nicks(db->Healthiest()),
            (std::vector<std::string>{"p8", "p6", "p4", "p2", "p0", "p1", "p3", "p5", "p7", "p9"}));
  EXPECT_EQ(db->Strongest().front().Nick, "p11");
  EXPECT_EQ(db->Strongest().size(), 10u);
  // Equal values keep the order of the rows: the lowest id first.
  const std::vector<std::string> by_id = {"p0", "p1", "p2", "p3", "p4",
                                          "p5", "p6", "p7", "p8", "p9"};
  EXPECT_EQ(Nicks(db->TopLost()), by_id);
  EXPECT_EQ(Nicks(db->Bankrupest()), by_id);
  EXPECT_EQ(Nicks(db->TopTen()), by_id);
}

TEST_F(StoreTest, TopTenLeavesOutTheBotAndIsEmptyOverAnEmptyTable) {
  EXPECT_TRUE(db->TopTen().empty());
  EXPECT_EQ(TakeLog(), "");  // an empty list is no failure
  for (auto [nick, coins] : {std::pair{"vudo", 1000}, {"olga", 10}, {"pete", 20}}) {
    Player p = db->User(nick, std::string(nick) + ".host");
    p.Coins = coins;
    db->Update(p);
  }
  EXPECT_EQ(Nicks(db->TopTen()), (std::vector<std::string>{"pete", "olga"}));
}

TEST_F(StoreTest, TopTenQuotesAnotherBotNickSafely) {
  db.reset();
  auto opened = BixDb::Open(path(), clock, log, "o'bot");
  ASSERT_TRUE(opened) << opened.error();
  db = std::move(*opened);
  for (const char* nick : {"o'bot", "vudo"}) db->User(nick, std::string(nick) + ".host");
  EXPECT_EQ(Nicks(db->TopTen()), (std::vector<std::string>{"vudo"}));
}

// The action log, in whole seconds of the fixed clock. The kinds are the
// game's numbers; the store only keeps them.
class ActionTest : public StoreTest {
 protected:
  static constexpr int64_t kBench = 3, kRiot = 4, kPity = 5;
  ActionTest() {
    alice = db->User("alice", "a.host");
    bob = db->User("bob", "b.host");
    TakeLog();
  }
  Player alice, bob;
};

TEST_F(ActionTest, NothingUntilTheFirstActThenItsTime) {
  EXPECT_EQ(db->LastActed(alice, kBench), 0);
  EXPECT_NE(TakeLog().find("record not found"), std::string::npos);
  db->Act(alice, kBench);
  EXPECT_EQ(Sql("SELECT player_id, type, performed FROM actions"),
            (testing::Rows{{"1", "3", std::to_string(kNow)}}));
  clock.Advance(115199);
  EXPECT_EQ(db->LastActed(alice, kBench), kNow);
}

TEST_F(ActionTest, KindsAndPlayersAreIndependent) {
  db->Act(alice, kRiot);
  clock.Advance(3600);
  EXPECT_EQ(db->LastActed(alice, kRiot), kNow);
  EXPECT_EQ(db->LastActed(alice, kBench), 0);
  EXPECT_EQ(db->LastActed(alice, kPity), 0);
  EXPECT_EQ(db->LastActed(bob, kRiot), 0);
}

TEST_F(ActionTest, ASecondActReplacesTheTimeInTheOneRow) {
  db->Act(alice, kPity);
  clock.Advance(7200);
  db->Act(alice, kPity);
  EXPECT_EQ(Sql("SELECT player_id, type, performed FROM actions"),
            (testing::Rows{{"1", "5", std::to_string(kNow + 7200)}}));
}

TEST_F(ActionTest, ActionsOutlastARestart) {
  db->Act(alice, kRiot);
  clock.Advance(10 * 3600);
  Reopen();
  EXPECT_EQ(db->LastActed(alice, kRiot), kNow);
}

TEST_F(ActionTest, UpdateOfAnActionWithoutAKeyInserts) {
  Action a{0, kBench, 5};
  db->Update(a);
  Action b{bob.ID, kBench, 6};
  db->Update(b);  // no row yet: inserted
  EXPECT_EQ(Sql("SELECT player_id, type, performed FROM actions ORDER BY player_id"),
            (testing::Rows{{"0", "3", "5"}, {"2", "3", "6"}}));
}

// The open must fail now, not at the first message, when the file cannot be
// created. As root, directory permissions are not checked, so a path whose
// parent is a regular file stands in for an unwritable directory.
// The bot's own record is the bot's for good: the row `bots` remembers,
// renamed when the bot starts under another nick and host, never a new row;
// a file of an older version (no `bots` table) keeps the row it always found.
TEST_F(StoreTest, TheBotsOwnRecordIsRememberedAndRenamed) {
  db.reset();
  Sql("DROP TABLE bots");  // as an older version left the file
  Sql("INSERT INTO players (id, nick, host, coins) VALUES (7, 'vudo', 'bot.host', 1000000)");
  Reopen();
  Result<Player> own = db->OwnRecord("vudo", "bot.host");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->ID, 7u);
  EXPECT_EQ(SqlOne("SELECT player_id FROM bots WHERE id = 1"), "7");

  // Both nick and host changed: the same row, renamed, its coins kept.
  Reopen();
  own = db->OwnRecord("bank", "new.host");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->ID, 7u);
  EXPECT_EQ(own->Coins, 1'000'000u);
  EXPECT_EQ(Sql("SELECT id, nick, host, coins FROM players"),
            (Rows{{"7", "bank", "new.host", "1000000"}}));
  EXPECT_NE(TakeLog().find("Renaming the bot's own record 7: vudo at bot.host is now bank at "
                           "new.host\n"),
            std::string::npos);
  // Whoever takes the old nick now is a new player, with a new player's coins.
  EXPECT_EQ(db->User("vudo", "someone.host").Coins, 100u);
  EXPECT_EQ(db->OwnRecord("bank", "new.host")->ID, 7u);

  // The remembered row gone from the file: the bot's record is found or made
  // as on a first start, and remembered from then on.
  Sql("DELETE FROM players WHERE id = 7");
  own = db->OwnRecord("bank", "new.host");
  ASSERT_TRUE(own) << own.error();
  EXPECT_NE(own->ID, 7u);
  EXPECT_EQ(SqlOne("SELECT player_id FROM bots"), std::to_string(own->ID));
}

// The bot's nick or host on a record that is not the bot's own (a player's,
// put there while the bot was away) refuses the bot's record with the
// player named, and nothing is renamed or made; a free name renames as ever.
TEST_F(StoreTest, TheBotsOwnRecordIsRefusedAPlayersNickOrHost) {
  Result<Player> own = db->OwnRecord("vudo", "bot.host");
  ASSERT_TRUE(own) << own.error();
  Sql("INSERT INTO players (id, nick, host) VALUES (40, 'alice', 'alice.host')");
  const Rows before = Sql("SELECT id, nick, host FROM players ORDER BY id");
  const struct {
    std::string nick, host, error;
  } cases[] = {
      {"alice", "bot.host",
       path() + ": the bot's nick alice is that of player 40 (alice at alice.host), not the bot's "
                "own record; two records would answer to it, so the bot changes nothing and does "
                "not start: give the bot another nick (BIX_NICK), or the player another"},
      {"ALICE", "bot.host", path() + ": the bot's nick ALICE is that of player 40"},
      {"vudo", "alice.host", path() + ": the bot's host alice.host is that of player 40"},
  };
  for (const auto& c : cases) {
    Result<Player> refused = db->OwnRecord(c.nick, c.host);
    ASSERT_FALSE(refused) << c.nick;
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    EXPECT_EQ(Sql("SELECT id, nick, host FROM players ORDER BY id"), before);
  }
  own = db->OwnRecord("bank", "bot.host");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(SqlOne("SELECT nick FROM players WHERE id = " + std::to_string(own->ID)), "bank");
}

// The claim is refused, with nothing written, to a second store on the file
// (its text names the holder) and to a user who cannot write the file; once
// the first store is gone the file can be claimed again.
TEST_F(StoreTest, OneStorePerFileAndOnlyAWritableOne) {
  std::ostringstream other_log;
  Result<std::unique_ptr<ClaimedFile>> second = BixDb::Claim(path(), clock, other_log);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), path() + " is in use by another bixbot (process " +
                                std::to_string(::getpid()) + ", holding " + path() +
                                ".lock); one bot per file");
  EXPECT_NE(other_log.str().find("failed to initialize database, got error " + second.error()),
            std::string::npos);
  Reopen();  // the first store closed, the file is free again

  // Root writes any file whatever its mode, so the check runs as nobody.
  db.reset();
  ASSERT_EQ(::chmod(path().c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string before = SqlOne("SELECT count(*) FROM players");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    std::ostringstream child_log;
    Result<std::unique_ptr<ClaimedFile>> claimed = BixDb::Claim(path(), clock, child_log);
    const bool refused =
        !claimed && claimed.error().starts_with(path() + " is read-only for this user");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(SqlOne("SELECT count(*) FROM players"), before);
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
}

// Two first starts on one file not made yet, one through a symbolic link:
// both claims find nothing to lock by what it is, so the file is locked when
// the first makes it, and the second is refused before it writes anything.
TEST(OpenTest, AFileMadeAfterTheClaimIsLockedBeforeAnythingIsWritten) {
  testing::TempDir dir, other;
  const std::string file = dir.File("bix.db"), link = other.File("bix.db");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  FixedClock clock(1'800'000'000);
  std::ostringstream log;
  auto first = BixDb::Claim(file, clock, log);
  auto second = BixDb::Claim(link, clock, log);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  auto opened = BixDb::Open(std::move(*first), clock, "vudo");
  ASSERT_TRUE(opened) << opened.error();
  auto refused = BixDb::Open(std::move(*second), clock, "vudo");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), link + " is in use by another bixbot (process " +
                                 std::to_string(::getpid()) + ", holding " + file +
                                 ".lock); one bot per file");
}

TEST(OpenTest, AFileThatCannotBeCreatedFailsTheOpen) {
  testing::TempDir dir;
  testing::ScopedZone zone("UTC0");
  std::string db_path;
  if (geteuid() == 0) {
    std::ofstream(dir.File("plain")) << "x";
    db_path = dir.File("plain/bix.db");
  } else {
    const std::string ro = dir.File("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    db_path = ro + "/bix.db";
  }
  FixedClock clock(1'800'000'000);
  std::ostringstream log;
  auto opened = BixDb::Open(db_path, clock, log, "vudo");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find(db_path), std::string::npos) << opened.error();
  EXPECT_NE(log.str().find("failed to initialize database, got error " + opened.error()),
            std::string::npos);
}

TEST(OpenTest, AFileThatIsNoDatabaseFailsTheOpen) {
  testing::TempDir dir;
  std::ofstream(dir.File("bix.db")) << std::string(4096, 'x');
  FixedClock clock(1'800'000'000);
  std::ostringstream log;
  auto opened = BixDb::Open(dir.File("bix.db"), clock, log, "vudo");
  EXPECT_FALSE(opened);
  EXPECT_EQ(opened.error(), "file is not a database");
}

}  // namespace
}  // namespace bix::store
