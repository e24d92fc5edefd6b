// ReadOnlyDb: a bix.db opened only to be read, for programs beside the bot
// (the web server). It never creates, migrates or writes the file: the
// connection is opened read-only and with `query_only`, so no statement can
// change the file and no journal is made. The queries are the bot's store's
// own texts (boards.h), so the lists rank exactly as the game's do.
//
// On a file in WAL mode it reads through the bot's bix.db-wal and bix.db-shm;
// when the bot is not running and those are gone, SQLite makes them again
// (empty; the data is not touched) where the directory lets it, and
// otherwise every read fails until the bot runs again.
//
// ReadOnlyDb owns its connection. Single-threaded: one caller at a time.
// Every query returns its failure as a Result (the database's error text):
// a file the bot is rewriting at that moment, say, or one that vanished.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/result.h"
#include "bix/store/boards.h"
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

  // Every statement text prepared on the connection so far.
  std::vector<std::string> StatementTexts() const;

 private:
  ReadOnlyDb(std::unique_ptr<Database> db, std::string_view bot_nick, bool has_bots,
             bool has_accounts);
  std::unique_ptr<Database> db_;
  std::string bot_nick_;
  bool has_bots_;      // the file has the `bots` table
  bool has_accounts_;  // and the `accounts` table
};

}  // namespace bix::store
