// Services accounts bound to player records, in the table `accounts` of their
// own: one row an account, `account` the account's name folded as the server
// compared names when it was bound (the caller folds), `player_id` the bound
// record's id. A bound record is named by its account: its `nick` holds the
// account's name, lower-cased as nicks are, whatever nick its player uses.
// The `players` table and its statements stay as they are, so a file of an
// older build opens unchanged (the migration adds the table) and an older
// build opens a file of this one (it never looks at the table).
//
// An account is looked up by its name folded the least (ASCII letters only)
// first, then as the server's mapping folds it: so when the server's
// CASEMAPPING changes between two starts, an account keeps the row it was
// bound under and never takes another account's.
//
// Accounts borrows the store and must not outlive it; every write is a step
// of the store's command transaction. Single-threaded, like the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bix/core/case_mapping.h"
#include "bix/store/bix_db.h"
#include "bix/store/player.h"

namespace bix::store {

// The table and its index, created when missing ("IF NOT EXISTS") at the
// end of the start-up migration (migration.h).
extern const char* const kAccountTables[2];

class Accounts {
 public:
  explicit Accounts(BixDb& db) : db_(db) {}

  // The live record bound to the account `name` (as the server sends it),
  // its key compared as above.
  std::optional<Player> BoundTo(const std::string& name, CaseMapping mapping);
  // Whom a player's word names (boards.h, PlayerByNameSql): the record of
  // the account of that name, else the unbound record with the nick `nick`
  // (the word as records hold nicks).
  std::optional<Player> ByName(const std::string& word, const std::string& nick,
                               CaseMapping mapping);
  // True when some account is bound to the record `id`.
  bool IsBound(uint64_t id);
  // The lookup of BixDb::FindUser (nick or host, lowest id) among the
  // records no account is bound to, and the same by nick alone.
  std::optional<Player> FindUnbound(const std::string& nick, const std::string& host);
  std::optional<Player> FindUnboundByNick(const std::string& nick);
  // Binds the account `key` (folded by the caller) to the record `id` (the
  // account's earlier binding, to a record no longer live, goes). False when
  // the write failed.
  bool Bind(const std::string& key, uint64_t id);

  // At start: every bound record that is not named by its account yet (a
  // file of a build whose bound records followed their players' nicks)
  // takes its account's name, all in one transaction. Where that name is
  // another live record's nick, both stay as they are and the console names
  // them. Returns the console's lines about such pairs.
  std::vector<std::string> NameBoundRecords();
  // The pairs of stored accounts that `mapping` folds together: each names
  // its own record (looked up by its own key first), which the console says.
  std::vector<std::string> FoldTogether(CaseMapping mapping);

 private:
  BixDb& db_;
};

}  // namespace bix::store
