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

// Creates `ledger`, `ledger_notes` and their indexes when the file has no
// ledger yet, with one opening row per record (live or not) holding its
// balance (a negative or non-integer `coins` opens at 0, as the bot reads
// it), all in one transaction at `now` (Unix seconds). On a file that has a
// ledger only the missing indexes are made. False with `err` (the failed
// statement's error); nothing of a failed creation stays.
bool CreateLedger(Database& db, int64_t now, std::string& err);

// Folds every record's rows older than `cutoff` (Unix seconds) into one
// opening row per record (the id, time and balance of its last folded row,
// the sum of their changes), in one transaction, so the sums still hold. A
// record whose old rows are one opening row already is left as it is. The
// rows folded away, or the failed statement's error (nothing changed then).
Result<int64_t> FoldLedger(Database& db, int64_t cutoff);

// One movement of a posted command.
struct Posting {
  uint64_t PlayerId = 0;
  int64_t Change = 0;
  int64_t Balance = 0;  // after it
  uint64_t OtherId = 0;
  std::string_view Word;  // empty: the command's word
};

// Inside the caller's transaction, in one statement: the rows of one command
// (`word`, at `at`), ids after the largest there is, the first row's id the
// command's. For the bot's commands, whose id nobody asks for: the
// statement reads the largest id itself. False with `err` on failure (also
// when the ids would pass 2^63 - 1).
bool PostCommandRows(Database& db, std::string_view word, int64_t at,
                     const std::vector<Posting>& rows, std::string& err,
                     const SourceLocation& where = SourceLocation::current());

// Inside the caller's transaction: the rows of one command (`word`, at
// `at`), ids after the largest there is, the first row's id the command's;
// and its note when `note` is given (its CommandId is filled in). The
// command's id, or the failed statement's error.
Result<int64_t> PostRows(Database& db, std::string_view word, int64_t at,
                         const std::vector<Posting>& rows, const LedgerNote* note,
                         const SourceLocation& where = SourceLocation::current());

}  // namespace bix::store
