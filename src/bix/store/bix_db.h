// BixDb: the player store and the action log in one SQLite file.
//
// BixDb owns its connection for its whole life. It keeps no records in
// memory: every lookup reads the file and a record reaches the file only
// through Update. No operation reports failure to its caller; failures go to
// the console log (see console_log.h) and the caller gets the documented
// fallback (no record, an empty list). Single-threaded: one caller at a
// time, on the thread that handles IRC lines.
#pragma once

#include <cstdint>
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
#include "bix/store/player.h"

namespace bix::store {

class ConsoleLog;
class Database;
struct SqlValue;

enum class TopColumn { Anarchy, Health, CoinsLost, Bankrupcy };

class BixDb {
 public:
  // Opens (creating it when missing) the database file at `path`, read-write,
  // serialised, busy timeout 5000 ms, locking_mode and synchronous NORMAL,
  // and migrates `actions` then `players`. When the file cannot be opened,
  // or its `players` table's `id` is not the row id (nothing is changed
  // then), logs the open-failure event and fails with the error text.
  // `log` receives the console log and must outlive the store; so must
  // `clock`. `bot_nick` is the nick TopTen leaves out. `style`: how much
  // the console log says (console_log.h).
  static Result<std::unique_ptr<BixDb>> Open(const std::string& path, Clock& clock,
                                             std::ostream& log, std::string_view bot_nick,
                                             ConsoleStyle style = ConsoleStyle::Full);
  ~BixDb();
  BixDb(const BixDb&) = delete;
  BixDb& operator=(const BixDb&) = delete;

  // The live player whose nick equals `nick` or whose host equals `host`,
  // lowest id first; nothing when none matches.
  std::optional<Player> FindUser(const std::string& nick, const std::string& host);
  // The same player; when none matches, prints "Creating user: <error>",
  // inserts a new record and returns it as read back (as made, ID 0, when
  // the insert failed: such a record plays this message unsaved).
  Player User(const std::string& nick, const std::string& host);
  // The live player with exactly this nick, lowest id.
  std::optional<Player> UserByNick(const std::string& nick);
  // The live player with this id.
  std::optional<Player> UserById(uint64_t id);

  // On a server whose players are known by services account: UserByNick
  // takes, of the live records with the nick, one bound to an account first
  // (accounts.h). Off from Open.
  void PreferBoundRecords(bool on) { prefer_bound_ = on; }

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

  // One command, one transaction. Between BeginCommand and EndCommand every
  // insert and save (User's insert of a new player, Update, Act) is a step
  // of one transaction, which begins (BEGIN) with the first write; lookups
  // stay outside it until then. After a failed step the later ones are not
  // tried. EndCommand commits; it returns false, with everything of the
  // command rolled back, when a step or the COMMIT failed (each failure is
  // logged), and true when all was committed or nothing was written.
  void BeginCommand();
  bool EndCommand(SourceLocation loc = SourceLocation::current());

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

  // Records now as the player's last performance of the action `type`.
  void Act(const Player& player, int64_t type);
  // The player's last performance of `type`; 0 when there is none.
  int64_t LastActed(const Player& player, int64_t type);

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
  BixDb(Clock& clock, std::unique_ptr<ConsoleLog> log, std::unique_ptr<Database> db,
        std::string_view bot_nick);
  Clock& clock_;
  std::unique_ptr<ConsoleLog> log_;
  std::unique_ptr<Impl> impl_;  // the connection; goes before the log
  bool prefer_bound_ = false;
};

}  // namespace bix::store
