// The schema of bix.db and its migration: creates the `actions` and `players`
// tables and the index on `players`.`deleted_at`, adds missing columns to
// tables from older versions, rebuilds `players` when its `coins` column
// lacks the default of 100, then adds the lookup indexes and the `accounts` table
// (accounts.h). The first failing statement ends the migration (logged
// through the Database's log) and is reported to the caller, which does not
// start on a half-migrated file. The tables are declared from the column
// lists of columns.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bix/core/source_location.h"
#include "bix/store/columns.h"
#include "bix/store/sqlite.h"

namespace bix::store {

// The exact declarations a fresh file receives, made from the column lists:
// "CREATE TABLE `players` (`id` integer,...,PRIMARY KEY (`id`))".
const std::string& CreateActionsSql();
const std::string& CreatePlayersSql();
extern const char* const kCreatePlayersIndex;

// The lookup indexes, created after the migration above on every start
// ("IF NOT EXISTS", so a file gains them once and a file that has them opens
// unchanged): nick and host for the player lookups, and one per leaderboard
// column. Each holds `deleted_at` as well, so every lookup of a live row is a
// search; a partial index (WHERE `deleted_at` IS NULL) would lose to
// idx_players_deleted_at in the planner, which has no statistics. The
// leaderboard columns are held descending, so a list read in index order
// gives equal values lowest id first, as the lists always did.
extern const char* const kLookupIndexes[7];

// False, with `err` saying why, when the file has a `players` table whose
// `id` is not its integer primary key (the row id): every save of such a
// table would add a row. Reads only; true when there is no such table yet
// or the schema cannot be read (logged).
bool PlayersKeyIsRowId(Database& db, std::string& err);

// False, with `err` naming them, when `players` holds rows whose id is 0 or
// below: every save keys its row by id, and an id of 0 means "not stored
// yet", so such a row would be copied at each save or never saved. Reads
// only; true when there is no such table or it cannot be read (logged).
bool PlayerIdsArePositive(Database& db, std::string_view file, std::string& err);

// One line for each trigger and view in the file: the bot makes none, so
// each is the operator's, and a trigger runs with the bot's own writes. The
// bot leaves them as they are. Empty when there are none or the schema
// cannot be read (logged).
std::vector<std::string> ForeignSchemaNotes(Database& db, std::string_view file);

// The table that remembers which `players` row is the bot's own, so that a
// start under another nick or host renames that row rather than making the
// bot a new one: at most one row, `id` 1.
extern const char* const kCreateBotsTable;

// False, with `err` naming it, when a name the bot keeps a table or an
// index under is taken in the file by something else: a view, an index
// where a table belongs, an index on another table, or a `bots` or
// `accounts` table whose columns or key are not the ones the bot's
// statements read and write (the migration adds columns only to `players`
// and `actions`). Also false when the schema cannot be read. Reads only, so
// a refused file is left exactly as it was.
bool BotSchemaFits(Database& db, std::string_view file, std::string& err);

// Migrates `actions`, then `players`, then adds the lookup indexes, the
// `bots` table and the `accounts` table. The first statement that fails
// ends it (the console log shows the statement): false, with `err` saying
// "<file> could not be migrated: " and that statement's error. What the
// steps before it did stays, and each step is one the next start skips
// once done (the rebuild of `players` is all or nothing).
bool Migrate(Database& db, std::string_view file, const SourceLocation& where, std::string& err);

// The rebuild's declaration: `create_sql` (a table's stored declaration)
// with the table named `players__temp` and the `coins` column declared
// "`coins` integer DEFAULT 100". Empty when the text has no coins column.
std::string RebuildDeclaration(std::string_view create_sql);

}  // namespace bix::store
