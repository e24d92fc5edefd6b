#include "bix/store/ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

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

// The record's rows along its chain from row ?2 (newest first): those with
// an id below ?3, at most ?4 of them; the walk stops after the first row
// below ?5. A row of another record, or one whose `prev_id` is not below
// its own id (only another program writes one), ends the chain.
const std::string& ChainSql() {
  static const std::string sql = fmt::format(
      "WITH RECURSIVE c(id, n) AS (SELECT ?2, ?2 < ?3 UNION ALL SELECT l.`prev_id`, c.n + "
      "(l.`prev_id` < ?3) FROM c JOIN `ledger` l ON l.`id` = c.id AND l.`player_id` = ?1 WHERE "
      "l.`prev_id` < l.`id` AND c.n < ?4 AND c.id >= ?5) SELECT {}{} JOIN c ON c.id = l.`id` "
      "WHERE l.`player_id` = ?1 AND l.`id` < ?3 ORDER BY l.`id` DESC LIMIT ?4",
      kRowColumns, kOtherJoin);
  return sql;
}

Result<int64_t> LedgerReader::Head(uint64_t player_id) {
  int64_t head = 0;
  const RunResult r =
      db_.Run(Loc::current(), "SELECT coalesce(`ledger_head`, 0) FROM `players` WHERE `id` = ?",
              {SqlValue::Uint(player_id)}, RowCount::Read, false,
              [&](const Row& row) { head = std::max<int64_t>(0, row.Int(0)); });
  if (!r.ok()) return Failed<int64_t>(r);
  return head;
}

Result<std::vector<LedgerRow>> LedgerReader::Walk(uint64_t player_id, int64_t start, int64_t below,
                                                  int64_t count, int64_t stop) {
  std::vector<LedgerRow> rows;
  if (start <= 0 || count <= 0) return rows;
  const RunResult r =
      db_.Run(Loc::current(), ChainSql(),
              {SqlValue::Uint(player_id), SqlValue::Int(start), SqlValue::Int(below),
               SqlValue::Int(count), SqlValue::Int(stop)},
              RowCount::Read, false, [&](const Row& row) { rows.push_back(ReadRow(row)); });
  if (!r.ok()) return Failed<std::vector<LedgerRow>>(r);
  return rows;
}

Result<std::vector<LedgerRow>> LedgerReader::History(uint64_t player_id, int64_t before,
                                                     int limit) {
  using R = Result<std::vector<LedgerRow>>;
  // The page after row `before` starts at that row's previous one when it
  // is the player's (a cursor this reader gave); else the walk starts at
  // the newest row and skips the rows from `before` on.
  int64_t start = 0;
  if (before > 0) {
    bool own = false;
    const RunResult r = db_.Run(Loc::current(),
                                "SELECT coalesce(`prev_id`, 0) FROM `ledger` WHERE `id` = ? AND "
                                "`player_id` = ? AND (`prev_id` IS NULL OR `prev_id` < `id`)",
                                {SqlValue::Int(before), SqlValue::Uint(player_id)}, RowCount::Read,
                                false, [&](const Row& row) {
                                  own = true;
                                  start = row.Int(0);
                                });
    if (!r.ok()) return Failed<std::vector<LedgerRow>>(r);
    if (own && start == 0) return std::vector<LedgerRow>();
  }
  if (start == 0) {
    Result<int64_t> head = Head(player_id);
    if (!head) return R::Error(head.error());
    start = *head;
  }
  return Walk(player_id, start, before > 0 ? before : INT64_MAX, std::max(limit, 0), INT64_MIN);
}

Result<LedgerReader::Period> LedgerReader::Since(uint64_t player_id, int64_t since,
                                                 size_t max_rows) {
  Period p;
  Result<std::optional<int64_t>> first_id = FirstIdSince(since);
  if (!first_id) return Result<Period>::Error(first_id.error());
  Result<int64_t> head = Head(player_id);
  if (!head) return Result<Period>::Error(head.error());
  // The rows from the newest back to the period's first, and one more: the
  // balance before the first row drawn (the rows cut by max_rows included).
  const int64_t first = first_id->value_or(INT64_MAX);
  const int64_t count = static_cast<int64_t>(std::min<size_t>(max_rows, INT32_MAX)) + 1;
  Result<std::vector<LedgerRow>> rows = Walk(player_id, *head, INT64_MAX, count, first);
  if (!rows) return Result<Period>::Error(rows.error());
  for (LedgerRow& row : *rows) {
    if (row.Id < first || static_cast<int64_t>(p.Rows.size()) + 1 == count) {
      p.BalanceBefore = row.Balance;
      break;
    }
    p.Rows.push_back(std::move(row));
  }
  std::reverse(p.Rows.begin(), p.Rows.end());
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
  // Every record, by id, then one pass over the rows adding each to its
  // record's sum in 128 bits (a hostile change cannot make it wrap); the
  // rows of a record that is no longer in `players` are summed apart.
  struct Sum {
    uint64_t Id;
    int64_t Coins;
    bool Integer;
    __int128 Total;
  };
  std::vector<Sum> sums;
  RunResult r =
      db_.Run(Loc::current(),
              "SELECT `id`,`coins`,typeof(`coins`) = 'integer' FROM `players` ORDER BY "
              "`id`",
              {}, RowCount::Read, false, [&](const Row& row) {
                sums.push_back({static_cast<uint64_t>(row.Int(0)), row.Int(1), row.Int(2) != 0, 0});
              });
  if (!r.ok()) return Failed<LedgerCheck>(r);
  std::map<uint64_t, __int128> gone;
  r = db_.Run(Loc::current(), "SELECT `player_id`,`change` FROM `ledger`", {}, RowCount::Read,
              false, [&](const Row& row) {
                const uint64_t id = static_cast<uint64_t>(row.Int(0));
                auto it = std::lower_bound(sums.begin(), sums.end(), id,
                                           [](const Sum& s, uint64_t v) { return s.Id < v; });
                if (it != sums.end() && it->Id == id) {
                  it->Total += row.Int(1);
                } else {
                  gone[id] += row.Int(1);
                }
              });
  if (!r.ok()) return Failed<LedgerCheck>(r);
  std::string nick;
  for (const Sum& s : sums) {
    ++check.Checked;
    if (s.Integer && s.Total == s.Coins) continue;
    nick.clear();
    r = db_.Run(Loc::current(), "SELECT `nick` FROM `players` WHERE `id` = ?",
                {SqlValue::Uint(s.Id)}, RowCount::Read, false,
                [&](const Row& row) { nick = row.Text(0); });
    if (!r.ok()) return Failed<LedgerCheck>(r);
    check.Mismatches.push_back({s.Id, nick, s.Integer ? s.Coins : 0, s.Total});
  }
  // Rows of records that are no longer there: their coins went with them.
  for (const auto& [id, sum] : gone) {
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
