// Services accounts bound to player records, in the table `accounts` of their
// own: one row an account, `account` folded as the server compares account
// names (the caller folds), `player_id` the bound record's id. The `players`
// table and its statements stay as they are, so a file of an older build
// opens unchanged (the migration adds the table) and an older build opens a
// file of this one (it never looks at the table).
//
// Accounts borrows the store and must not outlive it; every write is a step
// of the store's command transaction. Single-threaded, like the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bix/store/bix_db.h"
#include "bix/store/player.h"

namespace bix::store {

// The table and its index, created when missing ("IF NOT EXISTS") at the
// end of the start-up migration (migration.h).
extern const char* const kAccountTables[2];

class Accounts {
 public:
  explicit Accounts(BixDb& db) : db_(db) {}

  // The live record bound to `account`.
  std::optional<Player> BoundTo(const std::string& account);
  // A live record bound to some account whose nick is `nick`, lowest id.
  std::optional<Player> BoundByNick(const std::string& nick);
  // The live record with this nick, one bound to an account before one no
  // account has, lowest id first: whom a command names by nick.
  std::optional<Player> ByNickBoundFirst(const std::string& nick);
  // True when some account is bound to the record `id`.
  bool IsBound(uint64_t id);
  // The lookup of BixDb::FindUser (nick or host, lowest id) among the
  // records no account is bound to, and the same by nick alone.
  std::optional<Player> FindUnbound(const std::string& nick, const std::string& host);
  std::optional<Player> FindUnboundByNick(const std::string& nick);
  // Binds `account` to the record `id` (the account's earlier binding, to a
  // record no longer live, goes). False when the write failed.
  bool Bind(const std::string& account, uint64_t id);

 private:
  BixDb& db_;
};

}  // namespace bix::store
