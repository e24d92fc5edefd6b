// ReadOnlyDb: a bix.db opened only to be read, for programs beside the bot
// (the web server). It never creates, migrates or writes the file: the
// connection is opened read-only and with `query_only`, so no statement can
// change the file and no journal is made. The queries are the bot's store's
// own texts (boards.h), so the lists rank exactly as the game's do.
//
// On a file in WAL mode it reads through the bot's bix.db-wal and bix.db-shm
// and never makes either: with no -wal beside it (the bot stopped cleanly,
// so everything is in the file) the file is read as unchanging until a -wal
// appears (Outdated); a -wal without its -shm is refused with a text that
// says what to do.
//
// ReadOnlyDb owns its connection. Single-threaded: one caller at a time.
// Every query returns its failure as a Result (the database's error text):
// a file the bot is rewriting at that moment, say, or one that vanished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/result.h"
#include "bix/store/boards.h"
#include "bix/store/ledger.h"
#include "bix/store/player.h"

namespace bix::store {

class Database;

class ReadOnlyDb {
 public:
  // Opens the existing file at `path`. Fails with a text naming `path` when
  // it is missing, is no SQLite file, or lacks a table or column the bot's
  // store writes (a file from something else, or one the bot has not yet
  // migrated). `bot_nick` is the nick the richest board leaves out.
  static Result<std::unique_ptr<ReadOnlyDb>> Open(const std::string& path,
                                                  std::string_view bot_nick);
  ~ReadOnlyDb();
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  // One read transaction, so that one page's queries see one state of the
  // file; it holds the file's shared lock only from the first query to
  // End. Begin fails with the error text; End is safe to call after that.
  Result<bool> Begin();
  void End();

  // The board's players, ranked (boards.h).
  Result<std::vector<Player>> BoardPlayers(Board board);
  // The bot's own record, as the bot's store remembers it (`bots`); nothing
  // when the file remembers none (the bot has not run on it since it began
  // to) or the record is gone.
  Result<std::optional<Player>> OwnRecord();
  // Whom a name stands for, as the game finds a command's target: the
  // record bound to the account of that name (under the rfc1459 case
  // mapping), else the record no account has with this nick (boards.h,
  // PlayerByNameSql). A file without the `accounts` table: the live player
  // with exactly this nick, lowest id.
  Result<std::optional<Player>> UserByNick(const std::string& nick);
  // The player's action log: the last performance of each kind, latest
  // first.
  Result<std::vector<Action>> Actions(uint64_t player_id);

  // A board beyond its first ten, for the full list: the players from
  // `offset` on, at most `count`, in the board's order (ties lowest id
  // first); the richest without the bot's nick and `own_id`.
  Result<std::vector<Player>> BoardPage(Board board, int64_t offset, int64_t count,
                                        uint64_t own_id);
  // How many players the board ranks (the richest without the bot): the
  // live players, less the bot's rows (its nick's, and `own_id`) on the
  // richest.
  Result<int64_t> BoardCount(Board board, uint64_t own_id);
  Result<int64_t> LiveCount();
  Result<int64_t> BotRowCount(uint64_t own_id);
  // The place (1 = first) `p` has on the board in that order.
  Result<int64_t> BoardRank(Board board, const Player& p, uint64_t own_id);
  // Live players whose nick begins with `prefix` (bytes as stored), by
  // nick, at most `count`.
  Result<std::vector<Player>> NickPrefix(std::string_view prefix, int64_t count);

  // How long a read waits for another program's lock before it fails
  // (2 s from Open).
  void SetWaitMs(int ms);
  // The last failure since Begin was another program's lock.
  bool Locked() const { return locked_; }
  // The file was opened as unchanging (WAL, no -wal) and a -wal has
  // appeared since: the bot writes again, and the file must be opened anew.
  bool Outdated() const;

  const std::string& BotNick() const { return bot_nick_; }
  // The coin ledger's reads (ledger.h), on this connection: inside Begin and
  // End they see the same state as the other queries.
  LedgerReader Ledger() { return LedgerReader(*db_); }

  // Every statement text prepared on the connection so far.
  std::vector<std::string> StatementTexts() const;

 private:
  ReadOnlyDb(std::unique_ptr<Database> db, std::string_view bot_nick, bool has_bots,
             bool has_accounts);
  std::string Failed(std::string error);  // notes a lock; the text back
  // The one number `sql` counts.
  Result<int64_t> Count(std::string_view sql, std::span<const SqlValue> params);
  std::unique_ptr<Database> db_;
  std::string bot_nick_;
  bool has_bots_;      // the file has the `bots` table
  bool has_accounts_;  // and the `accounts` table
  std::string path_;
  bool immutable_ = false;
  bool locked_ = false;
};

}  // namespace bix::store
