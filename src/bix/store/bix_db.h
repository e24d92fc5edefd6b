// BixDb: the player store and the action log in one SQLite file.
//
// BixDb owns its connection and the file's claim (one bot per file) for its
// whole life. It keeps no records in memory: every lookup reads the file and
// a record reaches the file only through Update. Apart from opening and
// OwnRecord, no operation reports failure to its caller; failures go to the
// console log (see console_log.h) and the caller gets the documented fallback
// (no record, an empty list), and inside a command a failure fails the
// command (CommandFailed, EndCommand). Single-threaded: one caller at a
// time, on the thread that handles IRC lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/clock.h"
#include "bix/core/result.h"
#include "bix/core/source_location.h"
#include "bix/store/console_style.h"
#include "bix/store/file_claim.h"
#include "bix/store/player.h"

namespace bix::store {

class ConsoleLog;
class Database;
class Row;
struct SqlValue;

enum class TopColumn { Anarchy, Health, CoinsLost, Bankrupcy };

// How the file's commits reach the disk.
enum class JournalMode {
  // The rollback journal beside the file (bix.db-journal), synchronous
  // NORMAL: SQLite's default mode. A file left in WAL mode is switched back.
  Delete,
  // The write-ahead log (bix.db-wal, bix.db-shm), synchronous FULL: each
  // commit is one append and one sync of the log, durable on power loss, and
  // readers (a backup) read a snapshot without blocking the writer.
  Wal,
};

// A database file claimed for this process and checked, with nothing
// written to it yet: what start-up holds while it connects (BixDb::Claim),
// then hands to BixDb::Open.
class ClaimedFile {
 public:
  ~ClaimedFile();
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;
  // Lines for the operator about the file: its triggers and views, which
  // the bot did not make and leaves as they are.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  friend class BixDb;
  ClaimedFile(std::string path, FileClaim claim, std::unique_ptr<ConsoleLog> log);
  std::string path_;
  FileClaim claim_;
  std::unique_ptr<ConsoleLog> log_;
  std::unique_ptr<Database> db_;  // the file as it was there; none when it was not
  std::vector<std::string> notes_;
};

// The bot's own nick and host, as its record holds them.
struct OwnName {
  std::string Nick;
  std::string Host;
};

class BixDb {
 public:
  // Claims the database file at `path` for this process and checks it,
  // writing nothing to it (so start-up can do this before it connects):
  // takes the file's lock (FileClaim: a second bot on the file is refused,
  // and so is a file or directory this user cannot write); when the file is
  // there, opens it read-write, serialised, busy timeout 5000 ms,
  // locking_mode and synchronous NORMAL, and refuses it when SQLite opened
  // it read-only, when a table or index the bot keeps is there in another
  // kind or shape (BotSchemaFits: a view, an operator's own `bots` or
  // `accounts` table), when its `players` table's `id` is not the row id, or
  // when a player's id is 0 or below, or (with `own` given) when the bot's
  // nick or host is another live record's than the bot's own (OwnRecord
  // would give it a second record answering to it). A refusal logs the
  // open-failure event and fails with its text. `log` receives the console
  // log and must outlive the store; so must `clock`. `style`: how much the
  // console log says (console_log.h).
  static Result<std::unique_ptr<ClaimedFile>> Claim(const std::string& path, Clock& clock,
                                                    std::ostream& log,
                                                    ConsoleStyle style = ConsoleStyle::Full,
                                                    const OwnName& own = {});
  // Opens the claimed file (creating it when it was not there, and then
  // checking it as Claim does), puts it in the `journal` mode with that
  // mode's synchronous setting (above; locking_mode stays NORMAL, so other
  // connections can read; when the file cannot change its mode now, the
  // console says so and the mode it stays in is used, with its own
  // synchronous setting), and migrates `actions`, `players`, the lookup
  // indexes, `bots` and `accounts`, then creates the ledger with an opening
  // row per record when the file has none (ledger_writes.h); a step that
  // fails ends it with
  // the open-failure event and that step's error. `bot_nick` is the nick
  // TopTen leaves out.
  static Result<std::unique_ptr<BixDb>> Open(std::unique_ptr<ClaimedFile> file, Clock& clock,
                                             std::string_view bot_nick,
                                             JournalMode journal = JournalMode::Delete);
  // Claim, then Open.
  static Result<std::unique_ptr<BixDb>> Open(const std::string& path, Clock& clock,
                                             std::ostream& log, std::string_view bot_nick,
                                             ConsoleStyle style = ConsoleStyle::Full,
                                             JournalMode journal = JournalMode::Delete);
  ~BixDb();
  BixDb(const BixDb&) = delete;
  BixDb& operator=(const BixDb&) = delete;

  // The live player whose nick equals `nick` or whose host equals `host`,
  // lowest id first; nothing when none matches.
  std::optional<Player> FindUser(const std::string& nick, const std::string& host);
  // The same player; when none matches, prints "Creating user: record not
  // found", inserts a new record and returns it as read back (as made, ID 0,
  // when the insert failed: such a record plays this message unsaved). When
  // the lookup itself failed (a lock held past the busy timeout, an I/O
  // error), nothing is created: the record returned has ID 0 and only the
  // nick and host, and inside a command the command has failed.
  Player User(const std::string& nick, const std::string& host);
  // User's making of a record for a sender no lookup found: prints
  // "Creating user: record not found", inserts the record and returns it as
  // read back (as made, ID 0, when the insert failed).
  Player CreateUser(const std::string& nick, const std::string& host,
                    SourceLocation loc = SourceLocation::current());
  // The live player with exactly this nick, lowest id.
  std::optional<Player> UserByNick(const std::string& nick);
  // The live player with this id.
  std::optional<Player> UserById(uint64_t id);

  // For the store's own extensions (accounts.h). "SELECT <every player
  // column> FROM `players`", the start of each player lookup; the player
  // that `sql` (such a lookup) finds, nothing when none or on failure
  // (logged); and a write that is a step of the command's transaction
  // (outside a command, a transaction of its own), false when it failed.
  static const std::string& SelectPlayerSql();
  std::optional<Player> FindPlayerBy(std::string_view sql, std::span<const SqlValue> params,
                                     SourceLocation loc = SourceLocation::current());
  bool WriteStep(std::string_view sql, std::span<const SqlValue> params,
                 SourceLocation loc = SourceLocation::current());
  // A read of any rows, each handed to `on_row`; false when it failed
  // (logged; inside a command the command has failed).
  bool ReadStep(std::string_view sql, std::span<const SqlValue> params,
                const std::function<void(const Row&)>& on_row,
                SourceLocation loc = SourceLocation::current());

  // The bot's own record: the row that `bots` remembers, renamed to `nick`
  // and `host` when it goes by others now; on a file that remembers none
  // (a new one, or one of an older version) or whose remembered row is gone,
  // the player User(nick, host) finds or creates, remembered from then on.
  // One transaction; fails with the first failure's text (logged), and then
  // nothing of it is kept. Refused, with nothing written, when `nick` or
  // `host` is another live record's (Claim's check, again inside the
  // transaction).
  Result<Player> OwnRecord(const std::string& nick, const std::string& host);

  // One command, one transaction: every lookup and every write between
  // BeginCommand and EndCommand (User's insert of a new player, Update, Act,
  // WriteStep) is a step of it. `lock` says when it takes the write lock:
  //   AtBegin: before the first lookup (BEGIN IMMEDIATE, waiting up to the
  //     busy timeout for another writer), so no other connection can write
  //     between the command's reads and its writes.
  //   AtFirstWrite: a read transaction (BEGIN) that takes the write lock at
  //     its first write; a command that only reads takes none. When that
  //     write finds the lock held, or with WAL finds that another connection
  //     has written since the command's first read, it fails at once and
  //     fails the command: nothing of it is kept and, once it has ended,
  //     MustStartAgain() says so: the caller runs the whole command again
  //     from its first read, with AtBegin (which cannot lose the lock), and
  //     nothing it decided on what it read the first time may count.
  // The first failed statement (a lookup included, "record not found"
  // apart, and the BEGIN itself) fails the command: no later statement
  // runs. EndCommand commits; it returns false, with everything of the
  // command rolled back, when the command failed or the COMMIT did (each
  // failure but the lost lock is logged).
  enum class CommandLock { AtBegin, AtFirstWrite };
  void BeginCommand(CommandLock lock = CommandLock::AtBegin,
                    SourceLocation loc = SourceLocation::current());
  bool EndCommand(SourceLocation loc = SourceLocation::current());
  // After EndCommand returned false: the command lost the write lock to
  // another connection (AtFirstWrite), and is to be run again from its
  // first read.
  bool MustStartAgain() const;
  // Between BeginCommand and EndCommand: a statement of the command failed.
  bool CommandFailed() const;

  // The ledger (ledger.h). Every save that changes a record's coins adds a
  // row, written in the save's transaction (inside a command, at EndCommand,
  // before the COMMIT), so a command that does not go through leaves none.
  // The rows of one command share its id (its first row's). NoteCommand
  // names the command's word and its sender's record, NoteTarget the record
  // it names; from them each row's other record: the sender's rows name the
  // target (or, with none, the one other record whose coins moved), every
  // other row names the sender, a new record's first coins name nobody.
  // A save outside a command is a command of its own, "save".
  void NoteCommand(std::string_view word, uint64_t sender_id);
  void NoteTarget(uint64_t target_id);
  // Folds the ledger's rows older than `cutoff` (Unix seconds) into one
  // opening row per record (ledger_writes.h): the rows folded away, or the
  // error (logged).
  Result<int64_t> FoldLedger(int64_t cutoff);

  // Saves each record whole, in order, each in its own transaction (or as a
  // step of the command's, above): inserts a
  // record without a key, otherwise writes the row with its key, inserting it
  // again when no row changed. Sets ID / times in the records as it writes.
  // A record holding Coins or CoinsLost above kMaxStoredCoins is not written
  // (logged). The console log names `loc`: Update's own line, or the caller's
  // when Save is called directly.
  template <class... Records>
  void Update(Records&... records) {
    (Save(records), ...);
  }
  void Save(Player& p, SourceLocation loc = SourceLocation::current());
  void Save(Action& a, SourceLocation loc = SourceLocation::current());

  // At most ten live players, the highest value of the column first.
  std::vector<Player> GetTopColumn(TopColumn column);
  std::vector<Player> Strongest() { return GetTopColumn(TopColumn::Anarchy); }
  std::vector<Player> Healthiest() { return GetTopColumn(TopColumn::Health); }
  std::vector<Player> TopLost() { return GetTopColumn(TopColumn::CoinsLost); }
  std::vector<Player> Bankrupest() { return GetTopColumn(TopColumn::Bankrupcy); }
  // At most ten live players other than the bot (`bot_nick` of Open), richest
  // first.
  std::vector<Player> TopTen();

  // Records now as the player's last performance of the action `type`: the
  // row is looked up, then written.
  void Act(const Player& player, int64_t type);
  // The same with one statement, for a caller that has looked the row up
  // already (LastActedAt): `stored` says whether it was there.
  void Act(const Player& player, int64_t type, bool stored,
           SourceLocation loc = SourceLocation::current());
  // The player's last performance of `type`; 0 when there is none.
  int64_t LastActed(const Player& player, int64_t type);
  // The same, nothing when the player has no row for `type` (or the lookup
  // failed, which inside a command fails it).
  std::optional<int64_t> LastActedAt(const Player& player, int64_t type,
                                     SourceLocation loc = SourceLocation::current());

  // The write-ahead log (JournalMode::Wal; in the rollback-journal mode
  // there is none and these do nothing). Commits only append to it: SQLite's
  // automatic checkpoint, which copied the log into the file inside every
  // so many commits, is off. The pages of commits not yet copied into the
  // file, and the log's length in pages.
  int64_t LogWaiting() const;
  int64_t LogPages() const;
  // For the bot when it has been idle a moment: copies into the file what
  // waits in the log, as far as no reader still reads it (a passive
  // checkpoint: it waits for nobody, and readers go on reading).
  void CheckpointIdle();
  // After a command: when the log has grown past its bound (kLogBoundPages,
  // SetLogBound), copies all of it and waits a few milliseconds for readers
  // of the old log to move on, so that the next commit writes the log from
  // its start; readers are not held up. When readers keep it from that, it
  // tries again a bound's worth of pages later. A clean end (the store's
  // destructor) empties the log (a truncating checkpoint).
  static constexpr int64_t kLogBoundPages = 1000;
  void CheckpointPastBound();
  void SetLogBound(int64_t pages);

  // For the game's cooldowns and for tests.
  Clock& clock() { return clock_; }
  ConsoleLog& log() { return *log_; }
  // How long a statement waits for another connection's lock (5000 ms from
  // Open); tests shorten it.
  void SetBusyTimeout(int ms);
  // Every statement text the store has run on its connection so far.
  std::vector<std::string> StatementTexts() const;

  class Impl;

 private:
  BixDb(Clock& clock, std::unique_ptr<ConsoleLog> log, FileClaim claim,
        std::unique_ptr<Database> db, std::string_view bot_nick, std::string path,
        JournalMode journal);
  Clock& clock_;
  std::string path_;  // the file, as the refusals name it
  std::unique_ptr<ConsoleLog> log_;
  FileClaim claim_;             // held until the connection is closed
  std::unique_ptr<Impl> impl_;  // the connection; goes before the log and the claim
};

}  // namespace bix::store
