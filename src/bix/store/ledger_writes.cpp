/*
 * Makes the coin ledger's tables, appends rows to them and folds old rows away, so that a record's
 * changes add up to its coins and its `prev_id` chain leads from `ledger_head` back to its first
 * row. CreateLedger and FoldLedger open and end their own transaction. PostCommandRows and
 * PostRows open none: their rows belong to the caller's. For up to 16 rows PostCommandRows writes
 * the ids and links its caller worked out and leaves `ledger_head` alone, while PostRows reads
 * them from the database and moves the head itself.
 */
#include "bix/store/ledger_writes.h"

#include <fmt/format.h>

#include <algorithm>

namespace bix::store {
namespace {

using Loc = SourceLocation;

// Runs `sql`; false with `err` set to its error.
bool Step(Database& db, std::string_view sql, std::initializer_list<SqlValue> params,
          std::string& err) {
  const RunResult r = db.Run(Loc::current(), sql, params, RowCount::Changed);
  // `err` is set only on a failure, so in a chain of steps joined by && it holds the text of the
  // one that stopped the chain.
  if (!r.ok()) err = r.Error;
  return r.ok();
}

void RollBack(Database& db) {
  // SQLite ends the transaction itself on some errors (a full disk, say), and a ROLLBACK outside
  // one fails. The result is dropped, so the caller's `err` keeps the first failure.
  if (db.InTransaction()) db.Run(Loc::current(), "ROLLBACK", {}, RowCount::None);
}

}  // namespace

// The integer primary key is SQLite's row id, so rows lie in id order and the walk along `prev_id`
// finds each one without a further index.
const char* const kCreateLedgerTable =
    "CREATE TABLE IF NOT EXISTS `ledger` (`id` integer,`at` integer NOT NULL,"
    "`player_id` integer NOT NULL,`change` integer NOT NULL,`balance` integer NOT NULL,"
    "`command` text NOT NULL,`command_id` integer NOT NULL,`other_id` integer,`prev_id` "
    "integer,PRIMARY KEY (`id`))";
const char* const kCreateLedgerNotesTable =
    "CREATE TABLE IF NOT EXISTS `ledger_notes` (`command_id` integer,`operator` text NOT NULL,"
    "`reason` text NOT NULL,`reverts` integer,PRIMARY KEY (`command_id`))";
// Serves LedgerReader::RevertedBy, which looks a note up by the command it reverts.
const char* const kLedgerIndexes[1] = {
    "CREATE INDEX IF NOT EXISTS `idx_ledger_notes_reverts` ON `ledger_notes`(`reverts`)",
};
// A record with rows 5, 12 and 20 gets 12 -> 5 and 20 -> 12; row 5 has no row before it and keeps
// the NULL the new column gave it.
const char* const kChainLedgerSql =
    "UPDATE `ledger` SET `prev_id` = c.prev FROM (SELECT `id`, lag(`id`) OVER (PARTITION BY "
    "`player_id` ORDER BY `id`) AS prev FROM `ledger`) c WHERE c.`id` = `ledger`.`id` AND "
    "c.prev IS NOT NULL";
const char* const kLedgerHeadsSql =
    "UPDATE `players` SET `ledger_head` = h.head FROM (SELECT `player_id`, max(`id`) AS head FROM "
    "`ledger` GROUP BY `player_id`) h WHERE h.`player_id` = `players`.`id`";

// A repeated call leaves a chained ledger as it is. `players` must already have its `ledger_head`
// column, and no transaction may be open: BEGIN fails inside one, and the rollback after it would
// end the caller's.
bool CreateLedger(Database& db, int64_t now, std::string& err) {
  LedgerReader reader(db);
  Result<bool> exists = reader.Exists();
  if (!exists) {
    err = exists.error();
    return false;
  }
  if (*exists) {
    if (!Step(db, kCreateLedgerNotesTable, {}, err)) return false;
    for (const char* sql : kLedgerIndexes) {
      if (!Step(db, sql, {}, err)) return false;
    }
    bool chained = false;
    const RunResult cols = db.Run(Loc::current(), "PRAGMA table_info(`ledger`)", {}, RowCount::Read,
                                  false, [&](const Row& row) {
                                    if (row.Text(1) == "prev_id") chained = true;
                                  });
    if (!cols.ok()) {
      err = cols.Error;
      return false;
    }
    // The column is added in the transaction that fills it, so its presence means the chain and
    // the heads are complete.
    if (chained) return true;
    // A ledger kept with a per-player index: each row gets its record's row
    // before it, each record its newest row, and the index goes.
    const bool ok = Step(db, "BEGIN IMMEDIATE", {}, err) &&
                    Step(db, "ALTER TABLE `ledger` ADD `prev_id` integer", {}, err) &&
                    Step(db, kChainLedgerSql, {}, err) && Step(db, kLedgerHeadsSql, {}, err) &&
                    Step(db, "DROP INDEX IF EXISTS `idx_ledger_player`", {}, err) &&
                    Step(db, "COMMIT", {}, err);
    // Also covers a COMMIT that fails, which can leave the transaction open.
    if (!ok) RollBack(db);
    return ok;
  }
  // The ledger and every record's opening row, or nothing. A record's id is
  // its opening row's, and the rows share the lowest as their command's.
  bool ok = Step(db, "BEGIN IMMEDIATE", {}, err) && Step(db, kCreateLedgerTable, {}, err) &&
            Step(db, kCreateLedgerNotesTable, {}, err);
  for (const char* sql : kLedgerIndexes) ok = ok && Step(db, sql, {}, err);
  // Records 3 (coins 250) and 7 (coins NULL) get rows 3 and 7 with change and balance 250 and 0,
  // both with `command_id` 3. Coins that are negative or no integer open at 0, so
  // LedgerReader::Check goes on reporting that record. As row id and record id are equal here, the
  // heads are set from `id` alone.
  ok = ok &&
       Step(db,
            "INSERT INTO `ledger` (`id`,`at`,`player_id`,`change`,`balance`,`command`,"
            "`command_id`,`other_id`) SELECT `id`,?1,`id`,c,c,'open',"
            "(SELECT min(`id`) FROM `players`),NULL FROM (SELECT `id`, CASE WHEN "
            "typeof(`coins`) = 'integer' AND `coins` > 0 THEN `coins` ELSE 0 END AS c FROM "
            "`players`) ORDER BY `id`",
            {SqlValue::Int(now)}, err) &&
       Step(db, "UPDATE `players` SET `ledger_head` = `id`", {}, err) &&
       Step(db, "COMMIT", {}, err);
  if (!ok) RollBack(db);
  return ok;
}

// Turns each record's rows up to its last one before `cutoff` into one opening row. With rows 5
// (+100), 12 (-30) and 20 (+10), the first two before the cutoff, row 5 goes, row 12 becomes an
// opening row of +70, and row 20 still points to 12. The result is 1, the rows deleted.
Result<int64_t> FoldLedger(Database& db, int64_t cutoff) {
  std::string err;
  int64_t folded = 0;
  // The tables are made without IF NOT EXISTS, so one left behind would fail the next fold; the
  // drops clear what the rollback did not.
  auto failed = [&] {
    RollBack(db);
    db.Run(Loc::current(), "DROP TABLE IF EXISTS temp.`ledger_fold`", {}, RowCount::None);
    db.Run(Loc::current(), "DROP TABLE IF EXISTS temp.`ledger_fold_sums`", {}, RowCount::None);
    return Result<int64_t>::Error(err);
  };
  // Takes the write lock before the first read, so no other connection can add a row between the
  // sums and the delete.
  if (!Step(db, "BEGIN IMMEDIATE", {}, err)) return failed();
  // Each record's rows before the cutoff: the last one's id, time and
  // balance, and the sum of their changes (exact, or the fold fails).
  // Each record's rows up to its last one before the cutoff: that one's id,
  // the sum of their changes (exact, or the fold fails). A record's rows
  // up to one of them are the end of its chain, so the rest stays whole.
  if (!Step(db,
            "CREATE TEMP TABLE `ledger_fold` AS SELECT `player_id`, max(`id`) AS last FROM "
            "`ledger` WHERE `at` < ? GROUP BY `player_id`",
            {SqlValue::Int(cutoff)}, err) ||
      !Step(db,
            "CREATE TEMP TABLE `ledger_fold_sums` AS SELECT f.last, sum(l.`change`) AS change, "
            "count(*) AS n, min(l.`command`) AS word FROM `ledger` l JOIN temp.`ledger_fold` f ON "
            "f.`player_id` = l.`player_id` AND l.`id` <= f.last GROUP BY f.last",
            {}, err) ||
      !Step(db,
            "DELETE FROM temp.`ledger_fold` WHERE last IN (SELECT last FROM "
            "temp.`ledger_fold_sums` WHERE n = 1 AND word = 'open')",
            {}, err)) {
    return failed();
  }
  // The cut goes by id, not time: a row stamped after the cutoff but with an id below `last` is in
  // the sum too, so it must go as well.
  const RunResult del = db.Run(Loc::current(),
                               "DELETE FROM `ledger` WHERE `id` IN (SELECT l.`id` FROM `ledger` l "
                               "JOIN temp.`ledger_fold` f ON f.`player_id` = l.`player_id` AND "
                               "l.`id` < f.last)",
                               {}, RowCount::Changed);
  if (!del.ok()) {
    err = del.Error;
    return failed();
  }
  folded = del.Rows;
  // The row keeps its id, time and balance, so later links and balances still fit. The word 'open'
  // keeps PeriodBoard from counting the folded sum as a gain.
  if (!Step(db,
            "UPDATE `ledger` SET `change` = (SELECT f.change FROM temp.`ledger_fold_sums` f WHERE "
            "f.last = `ledger`.`id`), `command` = 'open', `command_id` = `id`, `other_id` = NULL, "
            "`prev_id` = NULL WHERE `id` IN (SELECT last FROM temp.`ledger_fold`)",
            {}, err) ||
      !Step(db, "DROP TABLE temp.`ledger_fold`", {}, err) ||
      !Step(db, "DROP TABLE temp.`ledger_fold_sums`", {}, err) || !Step(db, "COMMIT", {}, err)) {
    return failed();
  }
  return folded;
}

bool PostCommandRows(Database& db, std::string_view word, int64_t at,
                     const std::vector<Posting>& rows, std::string& err,
                     const SourceLocation& where) {
  if (rows.empty()) return true;
  // PostRows takes ids from the table and links from the heads, so the `Id` and `PrevId` of the
  // postings are not read on this path.
  if (rows.size() > 16) {
    // More rows than any of the bot's commands writes: one by one.
    Result<int64_t> posted = PostRows(db, word, at, rows, nullptr, where);
    if (!posted) err = posted.error();
    return static_cast<bool>(posted);
  }
  // One text per number of rows, each prepared once.
  static std::vector<std::string> texts(17);
  // Indexed by the number of rows, 1 to 16; the size of 17 and the limit above must change
  // together.
  std::string& sql = texts[rows.size()];
  if (sql.empty()) {
    sql =
        "INSERT INTO `ledger` (`id`,`at`,`player_id`,`change`,`balance`,`command`,`command_id`,"
        "`other_id`,`prev_id`) VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) {
      // ?1 is the time and ?2 the command's id, shared by all rows; each row then has seven of its
      // own. Two rows use ?3 to ?9 and ?10 to ?16. The pushes below must keep this order.
      const size_t n = 3 + 7 * i;
      sql += fmt::format("{}(?{},?1,?{},?{},?{},?{},?2,?{},?{})", i == 0 ? "" : ",", n, n + 1,
                         n + 2, n + 3, n + 4, n + 5, n + 6);
    }
  }
  std::vector<SqlValue> params;
  params.reserve(2 + 7 * rows.size());
  params.push_back(SqlValue::Int(at));
  params.push_back(SqlValue::Int(rows.front().Id));
  for (const Posting& p : rows) {
    params.push_back(SqlValue::Int(p.Id));
    params.push_back(SqlValue::Uint(p.PlayerId));
    params.push_back(SqlValue::Int(p.Change));
    params.push_back(SqlValue::Int(p.Balance));
    params.push_back(SqlValue::Text(p.Word.empty() ? word : p.Word));
    params.push_back(p.OtherId != 0 ? SqlValue::Uint(p.OtherId) : SqlValue::Null());
    params.push_back(p.PrevId != 0 ? SqlValue::Int(p.PrevId) : SqlValue::Null());
  }
  // One statement, so the rows go in together or not at all.
  const RunResult r = db.Run(where, sql, params, RowCount::Changed);
  if (!r.ok()) err = r.Error;
  return r.ok();
}

// Runs several statements, so the caller must hold a transaction and roll it back on an error:
// rows written before the failure are otherwise kept.
Result<int64_t> PostRows(Database& db, std::string_view word, int64_t at,
                         const std::vector<Posting>& rows, const LedgerNote* note,
                         const SourceLocation& where) {
  int64_t last = 0;
  RunResult r = db.Run(where, "SELECT coalesce(max(`id`),0) FROM `ledger`", {}, RowCount::Read,
                       false, [&](const Row& row) { last = row.Int(0); });
  if (!r.ok()) return Result<int64_t>::Error(r.Error);
  // A negative `last` is caught first, as the subtraction would overflow on it. With 3 ids left, 2
  // rows pass and 3 are refused, so the last ++id below stays in range.
  if (last < 0 || static_cast<uint64_t>(INT64_MAX - last) <= rows.size()) {
    return Result<int64_t>::Error("the ledger has no ids left");
  }
  const int64_t command_id = last + 1;
  int64_t id = command_id;
  for (const Posting& p : rows) {
    // The row follows its record's head (the record's newest row, or, for
    // a record gone from `players`, its newest row in the ledger) and
    // becomes it.
    int64_t prev = 0;
    // Read afresh for each row, since one command may change a record twice: with the head at 12
    // and new ids 21 and 22, row 21 links to 12 and row 22 to 21.
    r = db.Run(where,
               "SELECT coalesce((SELECT `ledger_head` FROM `players` WHERE `id` = ?1), (SELECT "
               "max(`id`) FROM `ledger` WHERE `player_id` = ?1), 0)",
               {SqlValue::Uint(p.PlayerId)}, RowCount::Read, false,
               [&](const Row& row) { prev = row.Int(0); });
    if (!r.ok()) return Result<int64_t>::Error(r.Error);
    r = db.Run(
        where,
        "INSERT INTO `ledger` (`id`,`at`,`player_id`,`change`,`balance`,`command`,"
        "`command_id`,`other_id`,`prev_id`) VALUES (?,?,?,?,?,?,?,?,?)",
        {SqlValue::Int(id), SqlValue::Int(at), SqlValue::Uint(p.PlayerId), SqlValue::Int(p.Change),
         SqlValue::Int(p.Balance), SqlValue::Text(p.Word.empty() ? word : p.Word),
         SqlValue::Int(command_id), p.OtherId != 0 ? SqlValue::Uint(p.OtherId) : SqlValue::Null(),
         prev > 0 ? SqlValue::Int(prev) : SqlValue::Null()},
        RowCount::Changed);
    if (!r.ok()) return Result<int64_t>::Error(r.Error);
    // Matches nothing for a record gone from `players`; its next row finds this one by max(`id`).
    r = db.Run(where, "UPDATE `players` SET `ledger_head` = ? WHERE `id` = ?",
               {SqlValue::Int(id), SqlValue::Uint(p.PlayerId)}, RowCount::Changed);
    if (!r.ok()) return Result<int64_t>::Error(r.Error);
    ++id;
  }
  // The note is keyed by the command's id, known only now that the ids are given out.
  if (note != nullptr) {
    r = db.Run(
        where,
        "INSERT INTO `ledger_notes` (`command_id`,`operator`,`reason`,`reverts`) VALUES "
        "(?,?,?,?)",
        {SqlValue::Int(command_id), SqlValue::Text(note->Operator), SqlValue::Text(note->Reason),
         note->Reverts != 0 ? SqlValue::Int(note->Reverts) : SqlValue::Null()},
        RowCount::Changed);
    if (!r.ok()) return Result<int64_t>::Error(r.Error);
  }
  return command_id;
}

}  // namespace bix::store
