// The coin ledger: one row for every change of a record's coins, written in
// the transaction of the command that made it, so that for every record the
// sum of its rows is its coins. This file holds the rows and what reads
// them (history, the check of the sums, the boards by period), for every
// program; what writes them is the writer's (bix_db.cpp, ledger_writes.h).
//
// A row: `id` (the row id, in the order written), `at` (Unix seconds),
// `player_id`, `change` (signed), `balance` (the coins after it),
// `command` (the command word), `command_id` (shared by every row of one
// command: the id of its first row) and `other_id` (the other record of the
// movement, NULL when the coins came from nothing or went to nothing),
// `prev_id` (the same record's row before it, NULL for its first: its
// opening row, a fold's, or a new record's first coins). The record's own
// `ledger_head` in `players` is the id of its newest row, written by the
// save that changes its coins, so a row adds no page but the table's last.
//
// Exactness: a balance is a stored coins value, 0 to 2^63 - 1 (the file's
// signed integer), so every change between two balances is within
// -(2^63 - 1) .. 2^63 - 1, one signed 64-bit integer, and is stored as one.
// The sums are added in 128 bits, so no file (a hostile one included) makes
// them wrap.
//
// `ledger_notes` holds what an operator's command (bixbot-admin) says beside
// its rows: the operator, the reason, and the command it reverts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/result.h"
#include "bix/store/sqlite.h"

namespace bix::store {

// The most rows one command writes (a revert writes as many as the command
// it reverts).
inline constexpr int64_t kMaxCommandRows = 1 << 20;

// The word of a record's opening row: its balance when the ledger began, or
// the fold of its older rows (BIX_LEDGER_KEEP_DAYS).
inline constexpr std::string_view kOpeningWord = "open";
// The word of a new record's first coins.
inline constexpr std::string_view kNewRecordWord = "new";

// The largest absolute change and balance a row holds.
inline constexpr int64_t kMaxLedgerValue = INT64_MAX;

struct LedgerRow {
  int64_t Id = 0;
  int64_t At = 0;  // Unix seconds
  uint64_t PlayerId = 0;
  int64_t Change = 0;
  int64_t Balance = 0;
  std::string Command;
  int64_t CommandId = 0;
  uint64_t OtherId = 0;   // 0: none
  std::string OtherNick;  // the other record's nick while it is live; empty otherwise
  bool operator==(const LedgerRow&) const = default;
};

struct LedgerNote {
  int64_t CommandId = 0;
  std::string Operator;
  std::string Reason;
  int64_t Reverts = 0;  // 0: none
};

// A record whose rows do not add up to its coins.
struct LedgerMismatch {
  uint64_t PlayerId = 0;
  std::string Nick;   // empty when the record is gone from `players`
  int64_t Coins = 0;  // as stored (0 when gone)
  __int128 Sum = 0;   // its rows' changes
  bool operator==(const LedgerMismatch&) const = default;
};

struct LedgerCheck {
  int64_t Checked = 0;  // records checked
  std::vector<LedgerMismatch> Mismatches;
  bool ok() const { return Mismatches.empty(); }
};

// A player's net change over a period.
struct PeriodEntry {
  uint64_t PlayerId = 0;
  std::string Nick;
  int64_t Change = 0;  // saturated at the int64 limits
};

// The decimal text of a 128-bit number.
std::string Int128Text(__int128 v);
// One line for a mismatch: "record 5 (bob): coins 140, its rows add up to 40".
std::string MismatchText(const LedgerMismatch& m);

// The ledger's reads over a connection (the bot's, the read-only store's,
// bixbot-admin's or a backup copy's). Every one returns its failure as the
// database's error text.
class LedgerReader {
 public:
  explicit LedgerReader(Database& db) : db_(db) {}

  // The file has the `ledger` table (a file the bot has not started on since
  // it began to keep one has none).
  Result<bool> Exists();
  // The player's rows with an id below `before` (0: from the newest),
  // newest first, at most `limit`.
  Result<std::vector<LedgerRow>> History(uint64_t player_id, int64_t before, int limit);
  // The player's rows at or after `since` (Unix seconds), oldest first, and
  // the balance before them (nothing when the player had no row before):
  // what a chart of the period draws.
  struct Period {
    std::optional<int64_t> BalanceBefore;
    std::vector<LedgerRow> Rows;
  };
  Result<Period> Since(uint64_t player_id, int64_t since, size_t max_rows);
  // The first row id at or after `since` (Unix seconds): a search of the row
  // ids, which follow the clock (a row written after the clock stepped back
  // may sit on the wrong side of the line); nothing when there is none.
  Result<std::optional<int64_t>> FirstIdSince(int64_t since);
  // One command's rows, in the order written.
  Result<std::vector<LedgerRow>> Command(int64_t command_id);
  Result<std::optional<LedgerNote>> Note(int64_t command_id);
  // The command that reverted `command_id`, if any.
  Result<std::optional<int64_t>> RevertedBy(int64_t command_id);
  // Every record's sum against its coins, and the rows of records no longer
  // in `players`: one pass over the table, holding a sum for each record.
  Result<LedgerCheck> Check();
  // The live players with the largest net change since `since` (winners:
  // the highest first, only gains; else the losers: the lowest first, only
  // losses), opening rows left out, at most `limit`.
  Result<std::vector<PeriodEntry>> PeriodBoard(int64_t since, bool winners, int limit);

 private:
  // The record's newest row (its `ledger_head`), 0 when none.
  Result<int64_t> Head(uint64_t player_id);
  // The record's rows along its chain from `start`, newest first: those
  // below `below`, at most `count`; the walk stops after the first row
  // below `stop`.
  Result<std::vector<LedgerRow>> Walk(uint64_t player_id, int64_t start, int64_t below,
                                      int64_t count, int64_t stop);

  Database& db_;
};

}  // namespace bix::store
