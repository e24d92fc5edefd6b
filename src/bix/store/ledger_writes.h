// What writes the coin ledger (ledger.h) outside a command of the bot: its
// creation with one opening row per record, the fold of old rows, and the
// rows of one posted command (an operator's, through bixbot-admin). The
// bot's own commands write their rows through BixDb, in their transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/result.h"
#include "bix/store/ledger.h"
#include "bix/store/sqlite.h"

namespace bix::store {

extern const char* const kCreateLedgerTable;
extern const char* const kCreateLedgerNotesTable;
// The notes by the command they revert. `ledger` has no index besides its
// row id: each one would be one more page written at every commit. A
// player's rows are a chain by row id (the record's `ledger_head`, each
// row's `prev_id`); a command's rows are the ids from the command's on,
// written together; a period's start is found by a search of the row ids
// (rows are written in the order of time).
extern const char* const kLedgerIndexes[1];

// The chain of a ledger's rows made from the rows themselves: each row's
// `prev_id` the same record's row before it, each record's `ledger_head`
// its newest row. What a file whose ledger was kept without the chain gets.
extern const char* const kChainLedgerSql;
extern const char* const kLedgerHeadsSql;

// Creates `ledger`, `ledger_notes` and their indexes when the file has no
// ledger yet, with one opening row per record (live or not) holding its
// balance (a negative or non-integer `coins` opens at 0, as the bot reads
// it), all in one transaction at `now` (Unix seconds). On a file that has a
// ledger only the missing indexes are made, and a ledger without its chain
// (`prev_id`, the records' `ledger_head`) gets it, in one transaction.
// False with `err` (the failed statement's error); nothing of a failed
// creation stays.
bool CreateLedger(Database& db, int64_t now, std::string& err);

// Folds every record's rows older than `cutoff` (Unix seconds) into one
// opening row per record (the id, time and balance of its last row older
// than the cutoff, the sum of the changes of its rows up to that one), in
// one transaction, so the sums still hold and the opening row is the end of
// the record's chain. A record whose old rows are one opening row already
// is left as it is. The rows folded away, or the failed statement's error
// (nothing changed then).
Result<int64_t> FoldLedger(Database& db, int64_t cutoff);

// One movement of a posted command.
struct Posting {
  uint64_t PlayerId = 0;
  int64_t Change = 0;
  int64_t Balance = 0;  // after it
  uint64_t OtherId = 0;
  std::string_view Word;  // empty: the command's word
  // PostCommandRows: the row's id (the caller's, after the largest there
  // is, in order) and the record's row before it (0: none), which the
  // caller's save of the record has made its head already.
  int64_t Id = 0;
  int64_t PrevId = 0;
};

// Inside the caller's transaction, in one statement: the rows of one command
// (`word`, at `at`) with the ids and chain the postings carry, the first
// row's id the command's. For the bot's commands, whose saves have set each
// record's head. False with `err` on failure.
bool PostCommandRows(Database& db, std::string_view word, int64_t at,
                     const std::vector<Posting>& rows, std::string& err,
                     const SourceLocation& where = SourceLocation::current());

// Inside the caller's transaction: the rows of one command (`word`, at
// `at`), ids after the largest there is, the first row's id the command's,
// each chained to its record's head, which becomes the row (the postings'
// Id and PrevId are not read); and its note when `note` is given (its
// CommandId is filled in). The command's id, or the failed statement's
// error.
Result<int64_t> PostRows(Database& db, std::string_view word, int64_t at,
                         const std::vector<Posting>& rows, const LedgerNote* note,
                         const SourceLocation& where = SourceLocation::current());

}  // namespace bix::store
