// The schema a fresh file receives and the migration of older files.
#include "bix/store/migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "bix/store/accounts.h"
#include "bix/store/bix_db.h"
#include "bix/store/ledger_writes.h"
#include "bix/store/time_text.h"
#include "store/store_fixture.h"
#include "support/test_clock.h"

namespace bix::store {
namespace {

using testing::Query;
using testing::QueryOne;
using testing::Rows;
using testing::ScopedZone;
using testing::TempDir;

// The constructor does not open the store, so a test can first write an older file at path() with
// Sql() and then call Start(). Each test keeps its store in a local, which is destroyed before the
// clock and log it was opened with.
class MigrationTest : public ::testing::Test {
 protected:
  // The zone is fixed as well as the clock, so no time text depends on the machine's own zone.
  MigrationTest() : zone_("UTC0"), clock(1'800'000'000) {}

  std::string path() const { return dir.File("bix.db"); }
  Rows Sql(const std::string& sql) const { return Query(path(), sql); }
  std::string SqlOne(const std::string& sql) const { return QueryOne(path(), sql); }
  // Opens (so migrates) the file and returns the store; the log is kept.
  std::unique_ptr<BixDb> Start() {
    auto db = BixDb::Open(path(), clock, log, "vudo");
    // ASSERT_TRUE cannot stand here, since it returns void from a function that returns a value. A
    // failed open is recorded and the caller gets nullptr.
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : nullptr;
  }
  Rows Schema() const {
    // SQLite stores a NULL `sql` for the indexes it makes itself, hence the ifnull. Sorting by
    // name makes the result independent of the order in which the migration created things.
    return Sql("SELECT type, name, tbl_name, ifnull(sql, 'NULL') FROM sqlite_master ORDER BY name");
  }

  TempDir dir;
  ScopedZone zone_;
  FixedClock clock;
  std::ostringstream log;
};

// A `players` table as an older version left it: no `bankrupcy`, `coins`
// declared plain integer, its own index.
constexpr const char* kOldPlayers =
    "CREATE TABLE players (id integer PRIMARY KEY, created_at datetime, updated_at datetime, "
    "deleted_at datetime, nick text, host text, bixting integer, anarchy integer, trickery "
    "integer, coins integer, health integer, last_mined integer, last_rested integer, coins_lost "
    "integer);"
    "CREATE INDEX idx_players_deleted_at ON players(deleted_at);"
    "INSERT INTO players (id, created_at, updated_at, nick, host, coins, health, coins_lost) "
    "VALUES "
    "(1, '2020-01-01 10:00:00+01:00', '2020-01-02 10:00:00+01:00', 'old', 'o.host', 5, 3, 7),"
    "(2, '2020-01-01', NULL, 'gone', 'g.host', 0, 0, 0),"
    "(5, '2020-01-01 10:00:00.5', '2020-01-01 10:00:00Z', 'vudo', 'bot.host', 900, 1, 0);"
    "UPDATE players SET deleted_at = '2021-01-01' WHERE id = 2;";

// The lookup indexes as sqlite_master holds them (without "IF NOT EXISTS"),
// in name order.
Rows LookupIndexes() {
  // Builds rows in the column order of Schema() (type, name, table, sql), so the two can be
  // compared directly.
  Rows out;
  for (std::string sql : kLookupIndexes) {
    // "IF NOT EXISTS " is 14 characters long, and SQLite leaves it out of the text it stores. The
    // loop variable is a copy, so the constant itself keeps the phrase. A statement without the
    // phrase makes erase() throw, as find() then gives npos.
    sql.erase(sql.find("IF NOT EXISTS "), 14);
    // The name is what stands between the first two backticks. In "CREATE INDEX `idx_a` ON ..."
    // the first backtick is at 13, so the name starts at 14, the closing one is at 19, and the
    // length is 5.
    const size_t name = sql.find('`') + 1;
    out.push_back({"index", sql.substr(name, sql.find('`', name) - name), "players", sql});
  }
  // Comparing names byte by byte gives the same order as ORDER BY name under SQLite's default
  // collation.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  return out;
}

// Names only columns that kOldPlayers already has, so the same query runs before and after a
// migration and its results can be compared.
constexpr const char* kOldColumns =
    "SELECT id, created_at, updated_at, ifnull(deleted_at, 'NULL'), nick, host, coins, health, "
    "coins_lost FROM players ORDER BY id";

// The accounts table and its index as sqlite_master holds them.
std::string Stored(std::string sql) { return sql.erase(sql.find("IF NOT EXISTS "), 14); }

// Compares the whole of sqlite_master, so an extra table or index fails the test just as a missing
// one does.
TEST_F(MigrationTest, AFreshFileGetsTheExactSchema) {
  auto db = Start();
  std::string bots = kCreateBotsTable;
  bots.erase(bots.find("IF NOT EXISTS "), 14);
  // Rows stand in name order. The two sqlite_autoindex entries belong to the primary keys of
  // `accounts` and `actions`, which are not row ids; `players` has an integer key and so needs no
  // such index.
  Rows expected = {{"table", "accounts", "accounts", Stored(kAccountTables[0])},
                   {"table", "actions", "actions", CreateActionsSql()},
                   {"table", "bots", "bots", bots},
                   {"index", "idx_accounts_player_id", "accounts", Stored(kAccountTables[1])},
                   {"index", "idx_ledger_notes_reverts", "ledger_notes", Stored(kLedgerIndexes[0])},
                   {"index", "idx_players_deleted_at", "players", kCreatePlayersIndex},
                   {"table", "ledger", "ledger", Stored(kCreateLedgerTable)},
                   {"table", "ledger_notes", "ledger_notes", Stored(kCreateLedgerNotesTable)},
                   {"table", "players", "players", CreatePlayersSql()},
                   {"index", "sqlite_autoindex_accounts_1", "accounts", "NULL"},
                   {"index", "sqlite_autoindex_actions_1", "actions", "NULL"}};
  Rows lookup = LookupIndexes();
  // Six rows come before `ledger`, the last of them `idx_players_deleted_at`. The lookup indexes
  // go in at that point, so a new one must have a name that sorts between these two, or the
  // expected order has to be built differently.
  expected.insert(expected.begin() + 6, lookup.begin(), lookup.end());
  EXPECT_EQ(Schema(), expected);
  // The comparison above takes its expected text from CreatePlayersSql() itself, so a changed
  // declaration could pass there. The literal texts here and below pin the wording.
  EXPECT_EQ(CreatePlayersSql(),
            "CREATE TABLE `players` (`id` integer,`created_at` datetime,`updated_at` datetime,"
            "`deleted_at` datetime,`nick` text,`host` text,`bixting` integer,`anarchy` "
            "integer,`trickery` integer,`coins` integer DEFAULT 100,`health` integer,"
            "`last_mined` integer,`last_rested` integer,`coins_lost` integer,`bankrupcy` "
            "integer,`ledger_head` integer,PRIMARY KEY (`id`))");
  EXPECT_EQ(CreateActionsSql(),
            "CREATE TABLE `actions` (`player_id` integer,`type` integer,`performed` integer,"
            "PRIMARY KEY (`player_id`,`type`))");
  EXPECT_STREQ(kCreatePlayersIndex,
               "CREATE INDEX `idx_players_deleted_at` ON `players`(`deleted_at`)");
  EXPECT_EQ(log.str(), "");
}

TEST_F(MigrationTest, ASecondStartChangesNothing) {
  {
    // The inner block closes the first store before the second start, because a file that one
    // store holds is refused to another.
    auto db = Start();
    db->User("a", "a.host");
    db->User("b", "b.host");
  }
  const Rows schema = Schema();
  const Rows rows = Sql("SELECT * FROM players");
  // Drops what the two User() calls logged when they found no record, so that the last check sees
  // the second start alone.
  log.str("");
  auto db = Start();
  EXPECT_EQ(Schema(), schema);  // a rebuild would have rewritten the stored declaration
  EXPECT_EQ(Sql("SELECT * FROM players"), rows);
  EXPECT_EQ(log.str(), "");
}

TEST_F(MigrationTest, AnOlderPlayersTableKeepsEveryRowAndGainsTheNewColumn) {
  Sql(kOldPlayers);
  const Rows before = Sql(kOldColumns);
  auto db = Start();
  EXPECT_EQ(log.str(), "");
  // The values are compared as text, so the mixed time spellings in the old rows (with an offset,
  // with Z, date only) must survive as they were written.
  EXPECT_EQ(Sql(kOldColumns), before);
  // Three includes the soft-deleted row 2. The added column has no default, so existing rows hold
  // NULL there, which the store reads as 0 further down.
  EXPECT_EQ(SqlOne("SELECT count(*) FROM players WHERE bankrupcy IS NULL"), "3");
  // Shows what a rebuild changes: `coins` is declared anew in its old place, the other old columns
  // keep their spelling, and missing columns are appended. The double quotes around the table name
  // are how SQLite writes it when a table is renamed.
  EXPECT_EQ(SqlOne("SELECT sql FROM sqlite_master WHERE name = 'players'"),
            "CREATE TABLE \"players\" (id integer PRIMARY KEY, created_at datetime, updated_at "
            "datetime, deleted_at datetime, nick text, host text, bixting integer, anarchy "
            "integer, trickery integer, `coins` integer DEFAULT 100, health integer, last_mined "
            "integer, last_rested integer, coins_lost integer, `bankrupcy` integer, "
            "`ledger_head` integer)");
  // SQLite drops a table's indexes together with the table, so this index has to exist again on
  // the rebuilt one.
  EXPECT_EQ(SqlOne("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                   "name = 'idx_players_deleted_at' AND tbl_name = 'players'"),
            "1");
  EXPECT_EQ(SqlOne("SELECT count(*) FROM sqlite_master WHERE name = 'players__temp'"), "0");
  EXPECT_EQ(Sql("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name LIKE "
                "'idx_players_%' AND name != 'idx_players_deleted_at' ORDER BY name"),
            LookupIndexes());

  // An empty host matches records whose host is empty. There are none in this file, so the nick
  // alone decides.
  Player old = db->FindUser("old", "").value();
  EXPECT_EQ(old.ID, 1u);
  EXPECT_EQ(old.Bankrupcy, 0);
  EXPECT_EQ(old.CoinsLost, 7u);
  EXPECT_EQ(old.CreatedAt, ParseTimeText("2020-01-01 10:00:00+01:00"));
  old.Bankrupcy = 1;
  db->Update(old);
  EXPECT_EQ(SqlOne("SELECT created_at || ' ' || bankrupcy FROM players WHERE id = 1"),
            "2020-01-01 10:00:00+01:00 1");  // written back with the offset it was read with
  // SQLite gives a new row the highest id plus one. The old rows are 1, 2 and 5, so the next is 6
  // and the gap at 3 and 4 stays.
  EXPECT_EQ(db->User("new", "n.host").ID, 6u);
  // The old declaration of `coins` had no default; the 100 comes from the rebuilt one.
  EXPECT_EQ(SqlOne("SELECT coins FROM players WHERE id = 6"), "100");

  // Migrated once: the next start leaves it alone.
  const Rows schema = Schema();
  // The old store must go first: in `db = Start()` alone the right side would run while it still
  // held the file.
  db.reset();
  log.str("");
  db = Start();
  EXPECT_EQ(Schema(), schema);
  EXPECT_EQ(log.str(), "");
}

TEST_F(MigrationTest, MissingColumnsOfBothTablesAreAdded) {
  // Here `coins` is missing altogether instead of lacking its default, so existing rows receive
  // 100 when the column is added. In the older table above, rows keep the coins they had.
  Sql("CREATE TABLE actions (player_id integer, type integer, PRIMARY KEY (player_id, type));"
      "INSERT INTO actions VALUES (1, 3);"
      "CREATE TABLE players (id integer PRIMARY KEY, nick text, host text);"
      "INSERT INTO players VALUES (4, 'x', 'x.host');");
  auto db = Start();
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(SqlOne("SELECT ifnull(performed, 'NULL') FROM actions"), "NULL");
  EXPECT_EQ(SqlOne("SELECT coins FROM players WHERE id = 4"), "100");  // the new column's default
  Player x = db->FindUser("x", "x.host").value();
  EXPECT_EQ(x.ID, 4u);
  EXPECT_TRUE(x.CreatedAt.IsZero());
  // No player 1 is in the file; the record only supplies the first half of the key (1, 3) of the
  // actions row.
  Player one;
  one.ID = 1;
  EXPECT_EQ(db->LastActed(one, 3), 0);  // NULL reads as 0
}

TEST_F(MigrationTest, TheFirstFailingStatementEndsTheMigrationAndTheStart) {
  // A leftover table in the way of the rebuild: the rebuild rolls back whole,
  // the index step after it is not reached, and the store does not open on
  // the half-migrated file.
  Sql(kOldPlayers);
  // With the index dropped beforehand, its absence after the failed start shows that the later
  // index step did not run. The table `players__temp` occupies the name the rebuild needs for its
  // copy.
  Sql("DROP INDEX idx_players_deleted_at; CREATE TABLE players__temp (x integer);");
  const Rows before = Sql(kOldColumns);
  // Start() would record a failure here, so the open is called directly.
  auto opened = BixDb::Open(path(), clock, log, "vudo");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            path() + " could not be migrated: table `players__temp` already exists");
  EXPECT_NE(log.str().find("failed to initialize database, got error " + opened.error()),
            std::string::npos)
      << log.str();
  EXPECT_EQ(Sql(kOldColumns), before);
  // A NULL default means `coins` still has its old declaration, so the rebuild left no trace.
  EXPECT_EQ(SqlOne("SELECT ifnull(dflt_value, 'NULL') FROM pragma_table_info('players') "
                   "WHERE name = 'coins'"),
            "NULL");
  EXPECT_EQ(SqlOne("SELECT count(*) FROM sqlite_master WHERE name = 'idx_players_deleted_at'"),
            "0");
  EXPECT_EQ(SqlOne("SELECT count(*) FROM sqlite_master WHERE name = 'bots'"), "0");

  // Once the obstacle is gone the next start goes on from the step that failed.
  Sql("DROP TABLE players__temp");
  // The failed result is still in scope, so this start also depends on a failed open having let go
  // of the file.
  auto db = Start();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(Sql(kOldColumns), before);
  EXPECT_EQ(SqlOne("SELECT dflt_value FROM pragma_table_info('players') WHERE name = 'coins'"),
            "100");
  EXPECT_EQ(SqlOne("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_players_deleted_at', "
                   "'bots', 'accounts')"),
            "3");
}

// Binary mode keeps each byte as it is, and the empty braces stand for the end-of-stream iterator.
// A file that cannot be opened gives an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A name under which the bot keeps a table or an index, taken by something
// of another kind or shape, is refused before anything is written: the
// migration would stop at it, skip it ("IF NOT EXISTS" passes over a view),
// or leave the bot's statements failing at every command.
TEST_F(MigrationTest, ANameTheBotKeepsTakenByAnotherShapeIsRefusedUnchanged) {
  // Names are matched without regard to case, and a view is refused even when its columns fit. NOT
  // NULL columns are judged by what the bot inserts: `password` is refused because it is left out
  // and has no default, while `prev_id` is refused despite its default, because the bot writes
  // NULL there explicitly.
  const struct {
    const char* sql;
    const char* error;  // after "<file>: "
  } refused[] = {
      {"CREATE VIEW actions AS SELECT 1 AS player_id",
       "`actions` is a view there, where the bot keeps its table `actions`"},
      {"CREATE VIEW Players AS SELECT 1 AS id",
       "`Players` is a view there, where the bot keeps its table `players`"},
      {"CREATE TABLE t (account text, player_id integer);"
       "CREATE VIEW accounts AS SELECT * FROM t",
       "`accounts` is a view there, where the bot keeps its table `accounts`"},
      {"CREATE TABLE bots (name text PRIMARY KEY, owner text)",
       "the table `bots` is not the bot's (it has no column `id`); the bot remembers its own "
       "record there"},
      {"CREATE TABLE bots (id integer, player_id integer)",
       "the table `bots` is not the bot's (its primary key is not `id` alone)"},
      {"CREATE TABLE accounts (account text, player_id integer, PRIMARY KEY (account, "
       "player_id))",
       "the table `accounts` is not the bot's (its primary key is not `account` alone); the bot "
       "binds services accounts to players there"},
      {"CREATE TABLE accounts (account text PRIMARY KEY, player_id integer, password text NOT "
       "NULL)",
       "the table `accounts` is not the bot's (its column `password` is NOT NULL without a "
       "default, and the bot's rows leave it out)"},
      {"CREATE TABLE ledger (id integer PRIMARY KEY, at, player_id, change, balance, command, "
       "command_id, other_id, prev_id integer NOT NULL DEFAULT 0)",
       "the table `ledger` is not the bot's (its column `prev_id` is NOT NULL, and the bot's rows "
       "hold NULL there); the bot keeps its coin ledger there"},
      {"CREATE TABLE notes (x); CREATE INDEX idx_players_nick ON notes (x)",
       "`idx_players_nick` is an index on `notes` there, where the bot keeps its index on "
       "`players`"},
      {"CREATE TABLE idx_accounts_player_id (x)",
       "`idx_accounts_player_id` is a table there, where the bot keeps its index on `accounts`"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.sql);
    TempDir own;
    const std::string file = own.File("bix.db");
    Query(file, c.sql);
    const std::string before = FileBytes(file);
    // Without this, the log check below could be satisfied by an earlier case.
    log.str("");
    auto opened = BixDb::Open(file, clock, log, "vudo");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with(file + ": " + c.error)) << opened.error();
    EXPECT_TRUE(opened.error().ends_with("; the file was left unchanged")) << opened.error();
    EXPECT_NE(log.str().find("failed to initialize database, got error " + opened.error()),
              std::string::npos)
        << log.str();
    // Comparing bytes also catches writes that leave the schema and rows looking the same.
    EXPECT_EQ(FileBytes(file), before);
  }
  // Of the bot's own shape, whatever the spelling, and with columns of the
  // operator's that an insert may leave out: opened, and the bot's rows go in.
  for (const char* sql :
       {"CREATE TABLE BOTS (ID integer PRIMARY KEY, Player_Id integer, note text)",
        "CREATE TABLE accounts (`account` text NOT NULL, player_id integer, since text NOT NULL "
        "DEFAULT '', PRIMARY KEY (`account`)) WITHOUT ROWID",
        "CREATE TRIGGER bots AFTER UPDATE ON notes BEGIN SELECT 1; END"}) {
    SCOPED_TRACE(sql);
    TempDir own;
    const std::string file = own.File("bix.db");
    // `notes` comes first because the trigger in the last case is attached to it. That trigger may
    // be called `bots`, since SQLite does not count trigger names among those of tables, views and
    // indexes.
    Query(file, std::string("CREATE TABLE notes (x);") + sql);
    auto opened = BixDb::Open(file, clock, log, "vudo");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE((*opened)->OwnRecord("vudo", "bot.host"));
    Accounts accounts(**opened);
    (*opened)->BeginCommand();
    EXPECT_TRUE(accounts.Bind("alice", 1));
    // EndCommand() is true only if no step was refused and the commit succeeded, so this is the
    // proof that the binding fits the operator's table.
    EXPECT_TRUE((*opened)->EndCommand());
  }
}

// The cases fix how the declaration is read: `Coins` matches in any case but `coins_lost` does
// not, the comma in numeric(10,2) does not end the column, and quoted text such as 'coins, (' is
// passed over. What follows the closing parenthesis, such as WITHOUT ROWID, is kept. Without a
// `coins` column or a closing parenthesis the result is empty.
TEST(RebuildDeclarationTest, RenamesTheTableAndDeclaresCoinsWithTheDefault) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CREATE TABLE `players` (`id` integer,`coins` integer,`x` text,PRIMARY KEY (`id`))",
       "CREATE TABLE `players__temp` (`id` integer,`coins` integer DEFAULT 100,`x` text,"
       "PRIMARY KEY (`id`))"},
      {"CREATE TABLE players (id integer primary key, coins integer)",
       "CREATE TABLE `players__temp` (id integer primary key, `coins` integer DEFAULT 100)"},
      {"CREATE TABLE \"players\" (\"id\" integer, \"coins\" numeric(10,2) DEFAULT (5), name text)",
       "CREATE TABLE `players__temp` (\"id\" integer, `coins` integer DEFAULT 100, name text)"},
      {"CREATE TABLE [players]([coins_lost] integer,Coins integer)",
       "CREATE TABLE `players__temp`([coins_lost] integer,`coins` integer DEFAULT 100)"},
      {"CREATE TABLE players (nick text DEFAULT 'coins, (', coins int, `a``b` text) WITHOUT ROWID",
       "CREATE TABLE `players__temp` (nick text DEFAULT 'coins, (', `coins` integer DEFAULT 100, "
       "`a``b` text) WITHOUT ROWID"},
      {"CREATE TABLE players (id integer, nick text)", ""},
      {"CREATE TABLE players (id integer, coins integer", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RebuildDeclaration(c.in), c.out) << c.in;
}

TEST_F(MigrationTest, ARebuildCarriesOddDeclarationsOver) {
  // The columns stand in another order than in a fresh file, so a copy that went by the fresh
  // order would mix up values. The row leaves out `nick` and so takes its default, which contains
  // a comma.
  Sql("CREATE TABLE \"players\" (\"id\" integer PRIMARY KEY, nick text DEFAULT 'x, y', "
      "coins numeric(10,2), host text, bixting integer, anarchy integer, trickery integer, "
      "health integer, last_mined integer, last_rested integer, coins_lost integer, created_at "
      "datetime, updated_at datetime, deleted_at datetime, bankrupcy integer);"
      "INSERT INTO players (id, host, coins) VALUES (3, 'h', 12);");
  auto db = Start();
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(Sql("SELECT id, nick, host, coins FROM players"), (Rows{{"3", "x, y", "h", "12"}}));
  EXPECT_EQ(db->UserById(3).value().Coins, 12u);
  // The new default applies to later inserts only; the existing row keeps its 12 coins.
  EXPECT_EQ(SqlOne("SELECT dflt_value FROM pragma_table_info('players') WHERE name = 'coins'"),
            "100");
}

// A players table whose id is not the row id would gain a row at every save;
// such a file is refused before anything in it changes.
TEST_F(MigrationTest, APlayersTableWhoseIdIsNotTheRowIdIsRefusedUnchanged) {
  // In SQLite a column is the row id only if its type is exactly INTEGER, in any case, and it
  // alone is the primary key of a table that has row ids. Each entry breaks one part of this:
  // `int` is not INTEGER, for example, and a key of (id, nick) is not `id` alone.
  const char* const refused[] = {
      "CREATE TABLE players (id int PRIMARY KEY, nick text)",
      "CREATE TABLE players (id integer, nick text)",
      "CREATE TABLE players (id text PRIMARY KEY, nick text)",
      "CREATE TABLE players (id integer, nick text, PRIMARY KEY (id, nick))",
      "CREATE TABLE players (id integer PRIMARY KEY, nick text) WITHOUT ROWID",
      "CREATE TABLE players (pid integer PRIMARY KEY, id integer, nick text)",
  };
  for (const char* create : refused) {
    TempDir own;
    const std::string file = own.File("bix.db");
    // The row makes it possible to check that the refusal kept the data as well as the schema. In
    // the last case `pid` is left out and SQLite fills it in.
    Query(file, std::string(create) + "; INSERT INTO players (id, nick) VALUES (1, 'a');");
    const Rows schema = Query(file, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    log.str("");
    auto opened = BixDb::Open(file, clock, log, "vudo");
    EXPECT_FALSE(opened) << create;
    const std::string err = opened.error();
    EXPECT_NE(err.find("id column is not its integer primary key"), std::string::npos) << err;
    EXPECT_NE(log.str().find("failed to initialize database, got error " + err), std::string::npos)
        << log.str();
    EXPECT_EQ(Query(file, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema)
        << create;
    EXPECT_EQ(Query(file, "SELECT nick FROM players"), (Rows{{"a"}})) << create;
  }
  // The forms that are the row id.
  for (const char* create :
       {"CREATE TABLE players (ID INTEGER PRIMARY KEY, nick text)",
        "CREATE TABLE players (`id` Integer, nick text, PRIMARY KEY (`id`))"}) {
    // Both accepted forms lack most columns, so opening them also requires the missing ones to be
    // added.
    TempDir own;
    Query(own.File("bix.db"), create);
    auto opened = BixDb::Open(own.File("bix.db"), clock, log, "vudo");
    EXPECT_TRUE(opened) << create << opened.error();
  }
}

}  // namespace
}  // namespace bix::store
