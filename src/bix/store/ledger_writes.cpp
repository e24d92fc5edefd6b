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
  if (!r.ok()) err = r.Error;
  return r.ok();
}

void RollBack(Database& db) {
  if (db.InTransaction()) db.Run(Loc::current(), "ROLLBACK", {}, RowCount::None);
}

}  // namespace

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
    return true;
  }
  // The ledger and every record's opening row, or nothing. A record's id is
  // its opening row's, and the rows share the lowest as their command's.
  bool ok = Step(db, "BEGIN IMMEDIATE", {}, err) && Step(db, kCreateLedgerTable, {}, err) &&
            Step(db, kCreateLedgerNotesTable, {}, err);
  for (const char* sql : kLedgerIndexes) ok = ok && Step(db, sql, {}, err);
  ok = ok &&
       Step(db,
            "INSERT INTO `ledger` (`id`,`at`,`player_id`,`change`,`balance`,`command`,"
            "`command_id`,`other_id`) SELECT `id`,?1,`id`,c,c,'open',"
            "(SELECT min(`id`) FROM `players`),NULL FROM (SELECT `id`, CASE WHEN "
            "typeof(`coins`) = 'integer' AND `coins` > 0 THEN `coins` ELSE 0 END AS c FROM "
            "`players`) ORDER BY `id`",
            {SqlValue::Int(now)}, err) &&
       Step(db, "COMMIT", {}, err);
  if (!ok) RollBack(db);
  return ok;
}

Result<int64_t> FoldLedger(Database& db, int64_t cutoff) {
  std::string err;
  int64_t folded = 0;
  auto failed = [&] {
    RollBack(db);
    db.Run(Loc::current(), "DROP TABLE IF EXISTS temp.`ledger_fold`", {}, RowCount::None);
    return Result<int64_t>::Error(err);
  };
  if (!Step(db, "BEGIN IMMEDIATE", {}, err)) return failed();
  // Each record's rows before the cutoff: the last one's id, time and
  // balance, and the sum of their changes (exact, or the fold fails).
  if (!Step(db,
            "CREATE TEMP TABLE `ledger_fold` AS SELECT `player_id`, max(`id`) AS last, "
            "sum(`change`) AS change, count(*) AS n, min(`command`) AS word FROM `ledger` WHERE "
            "`at` < ? GROUP BY `player_id`",
            {SqlValue::Int(cutoff)}, err) ||
      !Step(db, "DELETE FROM temp.`ledger_fold` WHERE n = 1 AND word = 'open'", {}, err)) {
    return failed();
  }
  const RunResult del = db.Run(Loc::current(),
                               "DELETE FROM `ledger` WHERE `at` < ? AND `player_id` IN (SELECT "
                               "`player_id` FROM temp.`ledger_fold`) AND `id` NOT IN (SELECT "
                               "last FROM temp.`ledger_fold`)",
                               {SqlValue::Int(cutoff)}, RowCount::Changed);
  if (!del.ok()) {
    err = del.Error;
    return failed();
  }
  folded = del.Rows;
  if (!Step(db,
            "UPDATE `ledger` SET `change` = (SELECT f.change FROM temp.`ledger_fold` f WHERE "
            "f.last = `ledger`.`id`), `command` = 'open', `command_id` = `id`, `other_id` = NULL "
            "WHERE `id` IN (SELECT last FROM temp.`ledger_fold`)",
            {}, err) ||
      !Step(db, "DROP TABLE temp.`ledger_fold`", {}, err) || !Step(db, "COMMIT", {}, err)) {
    return failed();
  }
  return folded;
}

bool PostCommandRows(Database& db, std::string_view word, int64_t at,
                     const std::vector<Posting>& rows, std::string& err,
                     const SourceLocation& where) {
  if (rows.empty()) return true;
  if (rows.size() > 16) {
    // More rows than any of the bot's commands writes: one by one.
    Result<int64_t> posted = PostRows(db, word, at, rows, nullptr, where);
    if (!posted) err = posted.error();
    return static_cast<bool>(posted);
  }
  // One text per number of rows, each prepared once: the ids follow the
  // largest (an id past 2^63 - 1 would be a real, which the key refuses).
  static std::vector<std::string> texts(17);
  std::string& sql = texts[rows.size()];
  if (sql.empty()) {
    sql =
        "INSERT INTO `ledger` (`id`,`at`,`player_id`,`change`,`balance`,`command`,`command_id`,"
        "`other_id`) SELECT m + v.column1, ?1, v.column2, v.column3, v.column4, v.column5, m + 1, "
        "v.column6 FROM (SELECT coalesce(max(`id`), 0) AS m FROM `ledger`), (VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) {
      sql += fmt::format("{}({},?,?,?,?,?)", i == 0 ? "" : ",", i + 1);
    }
    sql += ") AS v";
  }
  std::vector<SqlValue> params;
  params.reserve(1 + 5 * rows.size());
  params.push_back(SqlValue::Int(at));
  for (const Posting& p : rows) {
    params.push_back(SqlValue::Uint(p.PlayerId));
    params.push_back(SqlValue::Int(p.Change));
    params.push_back(SqlValue::Int(p.Balance));
    params.push_back(SqlValue::Text(p.Word.empty() ? word : p.Word));
    params.push_back(p.OtherId != 0 ? SqlValue::Uint(p.OtherId) : SqlValue::Null());
  }
  const RunResult r = db.Run(where, sql, params, RowCount::Changed);
  if (!r.ok()) err = r.Error;
  return r.ok();
}

Result<int64_t> PostRows(Database& db, std::string_view word, int64_t at,
                         const std::vector<Posting>& rows, const LedgerNote* note,
                         const SourceLocation& where) {
  int64_t last = 0;
  RunResult r = db.Run(where, "SELECT coalesce(max(`id`),0) FROM `ledger`", {}, RowCount::Read,
                       false, [&](const Row& row) { last = row.Int(0); });
  if (!r.ok()) return Result<int64_t>::Error(r.Error);
  if (last < 0 || static_cast<uint64_t>(INT64_MAX - last) <= rows.size()) {
    return Result<int64_t>::Error("the ledger has no ids left");
  }
  const int64_t command_id = last + 1;
  int64_t id = command_id;
  for (const Posting& p : rows) {
    r = db.Run(where,
               "INSERT INTO `ledger` (`id`,`at`,`player_id`,`change`,`balance`,`command`,"
               "`command_id`,`other_id`) VALUES (?,?,?,?,?,?,?,?)",
               {SqlValue::Int(id++), SqlValue::Int(at), SqlValue::Uint(p.PlayerId),
                SqlValue::Int(p.Change), SqlValue::Int(p.Balance),
                SqlValue::Text(p.Word.empty() ? word : p.Word), SqlValue::Int(command_id),
                p.OtherId != 0 ? SqlValue::Uint(p.OtherId) : SqlValue::Null()},
               RowCount::Changed);
    if (!r.ok()) return Result<int64_t>::Error(r.Error);
  }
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
