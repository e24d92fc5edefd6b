#include "bix/store/ledger.h"

#include <fmt/format.h>

#include <algorithm>

namespace bix::store {
namespace {

using Loc = SourceLocation;

constexpr std::string_view kRowColumns =
    "l.`id`,l.`at`,l.`player_id`,l.`change`,l.`balance`,l.`command`,l.`command_id`,"
    "l.`other_id`,o.`nick`";
// The other record's nick while it is live: a forgotten or deleted record
// names nobody.
constexpr std::string_view kOtherJoin =
    " FROM `ledger` l LEFT JOIN `players` o ON o.`id` = l.`other_id` AND o.`deleted_at` IS NULL";

LedgerRow ReadRow(const Row& r) {
  LedgerRow row;
  row.Id = r.Int(0);
  row.At = r.Int(1);
  row.PlayerId = static_cast<uint64_t>(std::max<int64_t>(0, r.Int(2)));
  row.Change = r.Int(3);
  row.Balance = r.Int(4);
  row.Command = r.Text(5);
  row.CommandId = r.Int(6);
  row.OtherId = static_cast<uint64_t>(std::max<int64_t>(0, r.Int(7)));
  row.OtherNick = r.Text(8);
  return row;
}

template <class T>
Result<T> Failed(const RunResult& r) {
  return Result<T>::Error(r.Error);
}

}  // namespace

const char* const kCreateLedgerTable =
    "CREATE TABLE IF NOT EXISTS `ledger` (`id` integer,`at` integer NOT NULL,"
    "`player_id` integer NOT NULL,`change` integer NOT NULL,`balance` integer NOT NULL,"
    "`command` text NOT NULL,`command_id` integer NOT NULL,`other_id` integer,PRIMARY KEY (`id`))";
const char* const kCreateLedgerNotesTable =
    "CREATE TABLE IF NOT EXISTS `ledger_notes` (`command_id` integer,`operator` text NOT NULL,"
    "`reason` text NOT NULL,`reverts` integer,PRIMARY KEY (`command_id`))";
const char* const kLedgerIndexes[2] = {
    "CREATE INDEX IF NOT EXISTS `idx_ledger_player` ON `ledger`(`player_id`,`id`,`change`)",
    "CREATE INDEX IF NOT EXISTS `idx_ledger_notes_reverts` ON `ledger_notes`(`reverts`)",
};

std::string Int128Text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 u =
      negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  while (u != 0) {
    out += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (negative) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

std::string MismatchText(const LedgerMismatch& m) {
  if (m.Nick.empty() && m.Coins == 0) {
    return fmt::format("record {} (gone): its rows add up to {}", m.PlayerId, Int128Text(m.Sum));
  }
  return fmt::format("record {} ({}): coins {}, its rows add up to {}", m.PlayerId, m.Nick, m.Coins,
                     Int128Text(m.Sum));
}

Result<bool> LedgerReader::Exists() {
  bool found = false;
  const RunResult r = db_.Run(
      Loc::current(), "SELECT 1 FROM sqlite_master WHERE `type` = 'table' AND `name` = 'ledger'",
      {}, RowCount::Read, false, [&](const Row&) { found = true; });
  if (!r.ok()) return Failed<bool>(r);
  return found;
}

Result<std::vector<LedgerRow>> LedgerReader::History(uint64_t player_id, int64_t before,
                                                     int limit) {
  static const std::string sql =
      fmt::format("SELECT {}{} WHERE l.`player_id` = ? AND l.`id` < ? ORDER BY l.`id` DESC LIMIT ?",
                  kRowColumns, kOtherJoin);
  std::vector<LedgerRow> rows;
  const RunResult r =
      db_.Run(Loc::current(), sql,
              {SqlValue::Uint(player_id), SqlValue::Int(before > 0 ? before : INT64_MAX),
               SqlValue::Int(std::max(limit, 0))},
              RowCount::Read, false, [&](const Row& row) { rows.push_back(ReadRow(row)); });
  if (!r.ok()) return Failed<std::vector<LedgerRow>>(r);
  return rows;
}

Result<LedgerReader::Period> LedgerReader::Since(uint64_t player_id, int64_t since,
                                                 size_t max_rows) {
  static const std::string rows_sql = fmt::format(
      "SELECT {}{} WHERE l.`player_id` = ? AND l.`id` >= ? ORDER BY l.`id` DESC LIMIT ?",
      kRowColumns, kOtherJoin);
  Period p;
  Result<std::optional<int64_t>> first_id = FirstIdSince(since);
  if (!first_id) return Result<Period>::Error(first_id.error());
  RunResult r =
      db_.Run(Loc::current(), rows_sql,
              {SqlValue::Uint(player_id), SqlValue::Int(first_id->value_or(INT64_MAX)),
               SqlValue::Int(static_cast<int64_t>(std::min<size_t>(max_rows, INT32_MAX)))},
              RowCount::Read, false, [&](const Row& row) { p.Rows.push_back(ReadRow(row)); });
  if (!r.ok()) return Failed<Period>(r);
  std::reverse(p.Rows.begin(), p.Rows.end());
  // The balance before the first row drawn (the rows cut by max_rows
  // included): the row just before it.
  static const std::string just_before =
      "SELECT `balance` FROM `ledger` WHERE `player_id` = ? AND `id` < ? ORDER BY `id` DESC "
      "LIMIT 1";
  const int64_t first = p.Rows.empty() ? first_id->value_or(INT64_MAX) : p.Rows.front().Id;
  r = db_.Run(Loc::current(), just_before, {SqlValue::Uint(player_id), SqlValue::Int(first)},
              RowCount::Read, false, [&](const Row& row) { p.BalanceBefore = row.Int(0); });
  if (!r.ok()) return Failed<Period>(r);
  return p;
}

Result<std::optional<int64_t>> LedgerReader::FirstIdSince(int64_t since) {
  using R = Result<std::optional<int64_t>>;
  int64_t lo = 0, hi = 0;
  bool any = false;
  RunResult r = db_.Run(Loc::current(), "SELECT min(`id`), max(`id`) FROM `ledger`", {},
                        RowCount::Read, false, [&](const Row& row) {
                          any = !row.IsNull(0);
                          lo = row.Int(0);
                          hi = row.Int(1);
                        });
  if (!r.ok()) return R::Error(r.Error);
  if (!any) return std::optional<int64_t>();
  // The answer is the first row at or after `since` among the rows from
  // id lo on; `best` is the lowest such row seen.
  std::optional<int64_t> best;
  while (lo <= hi) {
    const int64_t mid = static_cast<int64_t>(lo + (static_cast<__int128>(hi) - lo) / 2);
    int64_t id = 0, at = 0;
    bool found = false;
    r = db_.Run(Loc::current(),
                "SELECT `id`,`at` FROM `ledger` WHERE `id` >= ? ORDER BY `id` LIMIT 1",
                {SqlValue::Int(mid)}, RowCount::Read, false, [&](const Row& row) {
                  id = row.Int(0);
                  at = row.Int(1);
                  found = true;
                });
    if (!r.ok()) return R::Error(r.Error);
    if (!found || id > hi || at >= since) {
      // No row from mid to hi, or one at or after `since`: look below mid.
      if (found && id <= hi) best = id;
      if (mid == INT64_MIN) break;
      hi = mid - 1;
    } else if (id == hi) {
      break;  // the last row is before `since`
    } else {
      lo = id + 1;
    }
  }
  return best;
}

Result<std::vector<LedgerRow>> LedgerReader::Command(int64_t command_id) {
  static const std::string sql = fmt::format(
      "SELECT {}{} WHERE l.`id` >= ?1 AND l.`id` <= ?2 AND l.`command_id` = ?1 ORDER BY l.`id`",
      kRowColumns, kOtherJoin);
  const int64_t last =
      command_id > INT64_MAX - kMaxCommandRows ? INT64_MAX : command_id + kMaxCommandRows;
  std::vector<LedgerRow> rows;
  const RunResult r =
      db_.Run(Loc::current(), sql, {SqlValue::Int(command_id), SqlValue::Int(last)}, RowCount::Read,
              false, [&](const Row& row) { rows.push_back(ReadRow(row)); });
  if (!r.ok()) return Failed<std::vector<LedgerRow>>(r);
  return rows;
}

Result<std::optional<LedgerNote>> LedgerReader::Note(int64_t command_id) {
  std::optional<LedgerNote> note;
  const RunResult r =
      db_.Run(Loc::current(),
              "SELECT `command_id`,`operator`,`reason`,`reverts` FROM `ledger_notes` WHERE "
              "`command_id` = ?",
              {SqlValue::Int(command_id)}, RowCount::Read, false, [&](const Row& row) {
                note = LedgerNote{row.Int(0), std::string(row.Text(1)), std::string(row.Text(2)),
                                  row.Int(3)};
              });
  if (!r.ok()) return Failed<std::optional<LedgerNote>>(r);
  return note;
}

Result<std::optional<int64_t>> LedgerReader::RevertedBy(int64_t command_id) {
  std::optional<int64_t> by;
  const RunResult r = db_.Run(
      Loc::current(),
      "SELECT `command_id` FROM `ledger_notes` WHERE `reverts` = ? ORDER BY `command_id` LIMIT 1",
      {SqlValue::Int(command_id)}, RowCount::Read, false, [&](const Row& row) { by = row.Int(0); });
  if (!r.ok()) return Failed<std::optional<int64_t>>(r);
  return by;
}

Result<LedgerCheck> LedgerReader::Check() {
  LedgerCheck check;
  struct Record {
    uint64_t Id;
    std::string Nick;
    int64_t Coins;
    bool Integer;
  };
  // Every record with the sum of its rows, from the player index alone. SQLite's
  // sum() fails on a 64-bit overflow, which only rows another program wrote
  // can cause; then each record's rows are added here in 128 bits.
  bool overflow = false;
  auto compare = [&](const Record& rec, __int128 sum) {
    ++check.Checked;
    if (!rec.Integer || sum != rec.Coins) {
      check.Mismatches.push_back({rec.Id, rec.Nick, rec.Integer ? rec.Coins : 0, sum});
    }
  };
  RunResult r =
      db_.Run(Loc::current(),
              "SELECT p.`id`,p.`nick`,p.`coins`,typeof(p.`coins`) = 'integer',"
              "(SELECT coalesce(sum(l.`change`),0) FROM `ledger` l WHERE l.`player_id` = p.`id`) "
              "FROM `players` p ORDER BY p.`id`",
              {}, RowCount::Read, false, [&](const Row& row) {
                compare({static_cast<uint64_t>(row.Int(0)), std::string(row.Text(1)), row.Int(2),
                         row.Int(3) != 0},
                        row.Int(4));
              });
  if (!r.ok() && r.Error.find("integer overflow") != std::string::npos) overflow = true;
  if (!r.ok() && !overflow) return Failed<LedgerCheck>(r);
  if (overflow) {
    check = {};
    std::vector<Record> records;
    r = db_.Run(Loc::current(),
                "SELECT `id`,`nick`,`coins`,typeof(`coins`) = 'integer' FROM `players` ORDER BY "
                "`id`",
                {}, RowCount::Read, false, [&](const Row& row) {
                  records.push_back({static_cast<uint64_t>(row.Int(0)), std::string(row.Text(1)),
                                     row.Int(2), row.Int(3) != 0});
                });
    if (!r.ok()) return Failed<LedgerCheck>(r);
    for (const Record& rec : records) {
      __int128 sum = 0;
      r = db_.Run(Loc::current(), "SELECT `change` FROM `ledger` WHERE `player_id` = ?",
                  {SqlValue::Uint(rec.Id)}, RowCount::Read, false,
                  [&](const Row& row) { sum += row.Int(0); });
      if (!r.ok()) return Failed<LedgerCheck>(r);
      compare(rec, sum);
    }
  }
  // Rows of records that are no longer there: their coins went with them.
  std::vector<uint64_t> gone;
  r = db_.Run(Loc::current(),
              "SELECT DISTINCT l.`player_id` FROM `ledger` l WHERE NOT EXISTS (SELECT 1 FROM "
              "`players` p WHERE p.`id` = l.`player_id`)",
              {}, RowCount::Read, false,
              [&](const Row& row) { gone.push_back(static_cast<uint64_t>(row.Int(0))); });
  if (!r.ok()) return Failed<LedgerCheck>(r);
  for (uint64_t id : gone) {
    __int128 sum = 0;
    r = db_.Run(Loc::current(), "SELECT `change` FROM `ledger` WHERE `player_id` = ?",
                {SqlValue::Uint(id)}, RowCount::Read, false,
                [&](const Row& row) { sum += row.Int(0); });
    if (!r.ok()) return Failed<LedgerCheck>(r);
    ++check.Checked;
    if (sum != 0) check.Mismatches.push_back({id, "", 0, sum});
  }
  return check;
}

Result<std::vector<PeriodEntry>> LedgerReader::PeriodBoard(int64_t since, bool winners, int limit) {
  // sum() is exact; it fails on a 64-bit overflow, which only rows another
  // program wrote can cause, and then total() (floating point, which never
  // fails) ranks them, each net change held at the int64 limits.
  auto sql = [](std::string_view add, bool up) {
    return fmt::format(
        "SELECT l.`player_id`,p.`nick`,{}(l.`change`) AS net FROM `ledger` l JOIN `players` p "
        "ON p.`id` = l.`player_id` AND p.`deleted_at` IS NULL WHERE l.`id` >= ? AND l.`at` >= ? "
        "AND "
        "l.`command` != 'open' GROUP BY l.`player_id` HAVING net {} 0 ORDER BY net {}, "
        "l.`player_id` LIMIT ?",
        add, up ? ">" : "<", up ? "DESC" : "ASC");
  };
  static const std::string exact[2] = {sql("sum", false), sql("sum", true)};
  static const std::string rough[2] = {sql("total", false), sql("total", true)};
  std::vector<PeriodEntry> out;
  Result<std::optional<int64_t>> first = FirstIdSince(since);
  if (!first) return Result<std::vector<PeriodEntry>>::Error(first.error());
  if (!*first) return out;
  auto run = [&](const std::string& text) {
    out.clear();
    return db_.Run(
        Loc::current(), text,
        {SqlValue::Int(**first), SqlValue::Int(since), SqlValue::Int(std::max(limit, 0))},
        RowCount::Read, false, [&](const Row& row) {
          out.push_back({static_cast<uint64_t>(row.Int(0)), std::string(row.Text(1)), row.Int(2)});
        });
  };
  RunResult r = run(exact[winners]);
  if (!r.ok() && r.Error.find("integer overflow") != std::string::npos) {
    // Row::Int of a real is SQLite's conversion, which holds a value past
    // the int64 range at its limit.
    r = run(rough[winners]);
  }
  if (!r.ok()) return Failed<std::vector<PeriodEntry>>(r);
  return out;
}

}  // namespace bix::store
