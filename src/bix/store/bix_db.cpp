#include "bix/store/bix_db.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "bix/core/unicode.h"
#include "bix/core/utf8_valid.h"
#include "bix/store/boards.h"
#include "bix/store/console_log.h"
#include "bix/store/ledger_writes.h"
#include "bix/store/migration.h"
#include "bix/store/sqlite.h"
#include "bix/store/time_text.h"

namespace bix::store {
namespace {

using Loc = SourceLocation;

// Column positions: every player statement lists kPlayerColumns in order.
constexpr int kId = PlayerColumn("id");
static_assert(kId == 0, "the key leads every player statement");

// The column list without `id`.
std::string ColumnList(bool with_id) {
  return QuotedNames(with_id ? std::span(kPlayerColumns) : std::span(kPlayerColumns).subspan(1));
}

std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Every statement text, made once; the connection prepares each once too.
struct Statements {
  // Each lookup is a search in one of the lookup indexes (kLookupIndexes).
  std::string select_player = SelectPlayerSql();
  std::string user = FindUserSql();
  std::string user_read_back =
      select_player +
      " WHERE (nick = ? or host = ?) AND `id` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
  std::string user_by_nick = UserByNickSql();
  std::string user_by_id = UserByIdSql();
  std::string insert_player = "INSERT INTO `players` (" + ColumnList(false) + ") VALUES (" +
                              Marks(kPlayerColumnCount - 1) + ")";
  std::string insert_player_with_id =
      "INSERT INTO `players` (" + ColumnList(true) + ") VALUES (" + Marks(kPlayerColumnCount) + ")";
  std::string update_player = [] {
    std::string s = "UPDATE `players` SET ";
    for (const ColumnDecl& c : kPlayerColumns) {
      if (c.Name == "id") continue;
      if (s.back() != ' ') s += ',';
      s += '`';
      s += c.Name;
      s += "`=?";
    }
    return s + " WHERE `id` = ?";
  }();

  static constexpr std::string_view action_lookup =
      "SELECT `player_id`,`type`,`performed` FROM `actions` WHERE type = ? AND player_id = ? "
      "ORDER BY `player_id` LIMIT 1";
  static constexpr std::string_view insert_action =
      "INSERT INTO `actions` (`player_id`,`type`,`performed`) VALUES (?,?,?)";
  static constexpr std::string_view update_action =
      "UPDATE `actions` SET `performed`=? WHERE `player_id` = ? AND `type` = ?";
};

const Statements& Sql() {
  static const Statements s;
  return s;
}

// Each column's place in a row, found by name in kPlayerColumns.
template <size_t N>
consteval int Col(const char (&name)[N]) {
  return PlayerColumn(std::string_view(name, N - 1));
}

// The record's values in column order, `id` first.
std::array<SqlValue, kPlayerColumnCount> PlayerValues(const Player& p) {
  std::array<SqlValue, kPlayerColumnCount> v;
  v[kId] = SqlValue::Uint(p.ID);
  v[Col("created_at")] = SqlValue::TimeOf(p.CreatedAt);
  v[Col("updated_at")] = SqlValue::TimeOf(p.UpdatedAt);
  v[Col("deleted_at")] = SqlValue::TimeOrNull(p.DeletedAt);
  v[Col("nick")] = SqlValue::Text(p.Nick);
  v[Col("host")] = SqlValue::Text(p.Host);
  v[Col("bixting")] = SqlValue::Int(p.Bixting);
  v[Col("anarchy")] = SqlValue::Int(p.Anarchy);
  v[Col("trickery")] = SqlValue::Int(p.Trickery);
  v[Col("coins")] = SqlValue::Uint(p.Coins);
  v[Col("health")] = SqlValue::Int(p.Health);
  v[Col("last_mined")] = SqlValue::Int(p.LastMined);
  v[Col("last_rested")] = SqlValue::Int(p.LastRested);
  v[Col("coins_lost")] = SqlValue::Uint(p.CoinsLost);
  v[Col("bankrupcy")] = SqlValue::Int(p.Bankrupcy);
  v[Col("ledger_head")] = p.LedgerHead != 0 ? SqlValue::Int(p.LedgerHead) : SqlValue::Null();
  return v;
}

}  // namespace

class BixDb::Impl {
 public:
  Impl(Clock& clock, std::unique_ptr<Database> db, std::string_view bot_nick, JournalMode journal)
      : clock_(clock), db_(std::move(db)) {
    for (const BoardInfo& b : kBoards) {
      boards_[static_cast<size_t>(b.Which)] = BoardSql(b.Which, bot_nick);
    }
    if (journal == JournalMode::Wal) WatchLog();
  }
  // A clean end leaves no log behind, also when a reader keeps the file
  // open (SQLite's own checkpoint at close needs the file to itself).
  ~Impl() {
    if (wal_ && !db_->InTransaction()) Checkpoint(SQLITE_CHECKPOINT_TRUNCATE, kStopWaitMs);
  }

  Database& db() { return *db_; }

  // With WAL the commits only append to the log; the bot copies the log into
  // the file when it suits it (CheckpointIdle, CheckpointPastBound), never
  // inside a commit. The log hook replaces SQLite's automatic checkpoint
  // (wal_autocheckpoint then reads 0) and counts the log's pages.
  void WatchLog() {
    wal_ = true;
    sqlite3_wal_hook(
        db_->handle(),
        [](void* self, sqlite3*, const char*, int pages) -> int {
          static_cast<Impl*>(self)->Logged(pages);
          return SQLITE_OK;
        },
        this);
  }
  void Logged(int pages) {
    if (pages < log_pages_) copied_pages_ = 0;  // the commit wrote the log from its start
    log_pages_ = pages;
  }
  int64_t LogWaiting() const { return wal_ ? log_pages_ - copied_pages_ : 0; }
  int64_t LogPages() const { return wal_ ? log_pages_ : 0; }
  void SetLogBound(int64_t pages) {
    log_bound_ = std::max<int64_t>(pages, 1);
    next_hard_at_ = log_bound_;
  }

  // True when the checkpoint did all its mode asks for.
  bool Checkpoint(int mode, int wait_ms) {
    int log = 0, copied = 0;
    std::string err;
    const bool done = db_->Checkpoint(mode, wait_ms, log, copied, err);
    // Failed before it began (another checkpoint running, an I/O error):
    // nothing is known of the log.
    if (log < 0 || copied < 0) return false;
    log_pages_ = log;
    copied_pages_ = copied;
    if (!done && db_->log() != nullptr && sqlite3_errcode(db_->handle()) != SQLITE_BUSY) {
      db_->log()->Line("Checkpoint of the log failed: " + err);
    }
    return done;
  }
  void CheckpointIdle() {
    if (LogWaiting() > 0) Checkpoint(SQLITE_CHECKPOINT_PASSIVE, 0);
  }
  // Past the bound, RESTART: every page copied, and a short wait for the
  // readers still on the log, so that the next commit writes it from the
  // start. Readers are never held up by it (only this connection's own
  // writes would wait). When readers keep it from finishing, the next try
  // comes a bound's worth of pages later, so a reader that stays does not
  // cost every command the wait.
  void CheckpointPastBound() {
    if (!wal_ || log_pages_ < next_hard_at_ || db_->InTransaction()) return;
    const bool done = Checkpoint(SQLITE_CHECKPOINT_RESTART, kRestartWaitMs);
    next_hard_at_ = done ? log_bound_ : log_pages_ + log_bound_;
  }

  // Every statement of the store goes through here. Inside a command, a
  // statement that fails (a lookup included; "record not found" is no
  // failure) fails the command, and once it has failed no further statement
  // runs: the command is rolled back whole and answered as not saved, so no
  // fallback built on a failed read (a second record, a cooldown read as
  // never) can reach the file.
  RunResult Run(const Loc& where, std::string_view sql, std::span<const SqlValue> params,
                RowCount count, bool expect_row = false,
                FunctionRef<void(const Row&)> on_row = {}) {
    if (in_command_ && command_failed_) {
      return RunResult{RunStatus::Failed, 0, "the command has failed already"};
    }
    RunResult r = db_->Run(where, sql, params, count, expect_row, on_row);
    if (in_command_ && r.Status == RunStatus::Failed) {
      lock_lost_ = lock_lost_ || r.LockLost;
      Fail(r.Error);
    }
    return r;
  }

  // The row as a Player. A negative coins or coins_lost (only a file written
  // by something else holds one) reads as 0, so that it does not become a
  // balance near 2^64; the console says so once per record.
  Player ReadChecked(const Row& r) {
    std::string negative;
    Player p = ReadPlayerRow(r, &negative);
    if (negative.empty()) return p;
    if (ConsoleLog* log = db_->log(); log != nullptr && reported_.insert(p.ID).second) {
      log->Line(fmt::format("Player {}: negative {} in the file, read as 0", p.ID, negative));
    }
    return p;
  }
  Time Now() { return LocalTime(clock_.Now()); }

  // One live player by `sql` and `params`; ok() when found.
  RunResult FindPlayer(const Loc& where, std::string_view sql, std::span<const SqlValue> params,
                       Player& out) {
    return Run(where, sql, params, RowCount::Read, true,
               [&](const Row& r) { out = ReadChecked(r); });
  }

  std::vector<Player> Players(const Loc& where, std::string_view sql) {
    std::vector<Player> out;
    out.reserve(10);
    if (!Run(where, sql, {}, RowCount::Read, false, [&](const Row& r) {
           out.push_back(ReadChecked(r));
         }).ok()) {
      out.clear();
    }
    return out;
  }

  bool Exec(const Loc& where, std::string_view sql) {
    return Run(where, sql, {}, RowCount::None).ok();
  }
  // A save's transaction. Inside a command (BeginCommand) the save is a step
  // of the command's one transaction instead; once a step has failed the
  // later ones are not tried: the command rolls back whole.
  bool Begin(const Loc& where) {
    if (!in_command_) {
      DropQueuedRows();
      return Exec(where, "BEGIN");
    }
    command_wrote_ = true;
    return !command_failed_;
  }
  // COMMIT when `ok`, else (or when COMMIT fails) ROLLBACK; true when committed.
  // Inside a command: true when the step went well, and nothing is ended.
  bool End(const Loc& where, bool ok) {
    if (in_command_) {
      if (!ok) Fail("a write of the command failed");
      return ok;
    }
    return Finish(where, ok && WriteLedger(where, "save"));
  }
  // One write statement in its own transaction, or as a step of the
  // command's; true when it went well.
  bool Write(const Loc& where, std::string_view sql, std::span<const SqlValue> params) {
    if (!Begin(where)) return false;
    return End(where, Run(where, sql, params, RowCount::Changed).ok());
  }
  bool Finish(const Loc& where, bool ok) {
    if (ok && Exec(where, "COMMIT")) return true;
    if (db_->InTransaction()) Exec(where, "ROLLBACK");
    return false;
  }

  // The command's transaction. With CommandLock::AtFirstWrite it begins
  // deferred: the first lookup takes a read lock (with WAL, a snapshot) and
  // a command that only reads never takes the write lock; its first write
  // takes it, and when another connection holds it or has written since the
  // first read, that write fails at once (LockLost): the command ends with
  // nothing written and must start again, with AtBegin. AtBegin takes the
  // write lock before the first lookup (BEGIN IMMEDIATE, waiting up to the
  // busy timeout for another writer), so nothing another connection writes
  // can come between what the command reads and what it writes back.
  void BeginCommand(const Loc& where, CommandLock lock) {
    command_failed_ = command_wrote_ = lock_lost_ = false;
    command_error_.clear();
    DropQueuedRows();
    if (db_->InTransaction()) Exec(where, "ROLLBACK");  // what a failed end left open
    in_command_ = true;
    command_began_ = Exec(where, lock == CommandLock::AtBegin ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  // A command that wrote nothing ends with ROLLBACK: the same outcome, and
  // unlike COMMIT it never waits for another connection's read lock.
  bool EndCommand(const Loc& where) {
    in_command_ = false;
    if (!command_began_) return false;
    command_began_ = false;
    if (!command_failed_ && !command_wrote_) {
      Exec(where, "ROLLBACK");
      return true;
    }
    const bool ledger = !command_failed_ && WriteLedger(where, word_.empty() ? "save" : word_);
    return Finish(where, ledger);
  }
  // The ledger's rows queued by the saves of a transaction, and the
  // command's word, sender and target they are written with: dropped here,
  // at the begin of every command and of every save outside one, and
  // nowhere else. A command run again from its first read (after it lost
  // the write lock, say) thus posts the rows of the run that commits only.
  void DropQueuedRows() {
    pending_.clear();
    next_row_ = 0;
    word_.clear();
    sender_ = target_ = 0;
  }
  void NoteCommand(std::string_view word, uint64_t sender) {
    word_ = word;
    sender_ = sender;
  }
  void NoteTarget(uint64_t target) { target_ = target; }

  // The id of the ledger's next row in this transaction: the largest there
  // is, read once (in the transaction's snapshot: a write after another
  // connection's commit fails, and the command starts again), plus the rows
  // queued since. 0 when it cannot be read or no id is left.
  int64_t NextRowId(const Loc& where) {
    if (next_row_ == 0) {
      int64_t last = -1;
      if (!Run(where, "SELECT coalesce(max(`id`),0) FROM `ledger`", {}, RowCount::Read, false,
               [&](const Row& r) { last = r.Int(0); })
               .ok() ||
          last < 0 || last == INT64_MAX) {
        return 0;
      }
      next_row_ = last + 1;
    }
    if (next_row_ == INT64_MAX) return 0;
    return next_row_++;
  }

  // Before a save: when the record's coins changed since it was read (or
  // last saved), the id of the ledger row that records it becomes the
  // record's head, written by the same statement; `prev` is the head as
  // read. False when no id could be had (the save is not tried).
  bool ChainRow(const Loc& where, Player& p, int64_t& id, int64_t& prev) {
    id = 0;
    prev = p.LedgerHead;
    if (p.Coins == p.StoredCoins) return true;
    id = NextRowId(where);
    if (id == 0) return false;
    p.LedgerHead = id;
    return true;
  }

  // A save went through: the change of the record's coins since it was read
  // (or last saved) is the ledger's next row, `id` (ChainRow). Both are
  // stored balances, at most 2^63 - 1, so the change is a signed 64-bit
  // number.
  void Moved(Player& p, bool created, int64_t id, int64_t prev) {
    if (id != 0) {
      pending_.push_back({p.ID, static_cast<int64_t>(p.Coins) - static_cast<int64_t>(p.StoredCoins),
                          static_cast<int64_t>(p.Coins), created, id, prev});
    }
    p.StoredCoins = p.Coins;
  }

  // The command's rows, each with its other record: a new record's first
  // coins name nobody; the sender's rows name the target, or else the one
  // other record whose coins moved; the other rows name the sender (or,
  // without one, the one other record). True when written or none.
  bool WriteLedger(const Loc& where, std::string_view word) {
    if (pending_.empty()) return true;
    std::vector<Posting> rows;
    rows.reserve(pending_.size());
    auto only_other = [&](uint64_t id) -> uint64_t {
      uint64_t found = 0;
      for (const PendingRow& r : pending_) {
        if (r.created || r.player == id || r.player == found) continue;
        if (found != 0) return 0;
        found = r.player;
      }
      return found;
    };
    for (const PendingRow& r : pending_) {
      uint64_t other = 0;
      if (!r.created) {
        if (sender_ == 0) {
          other = only_other(r.player);
        } else if (r.player == sender_) {
          other = target_ != 0 ? target_ : only_other(r.player);
        } else {
          other = sender_;
        }
      }
      if (other == r.player) other = 0;
      rows.push_back({r.player, r.change, r.balance, other,
                      r.created ? kNewRecordWord : std::string_view(), r.id, r.prev});
    }
    pending_.clear();
    std::string err;
    if (PostCommandRows(*db_, word, clock_.NowUnix(), rows, err, where)) return true;
    Fail(err);
    return false;
  }
  bool MustStartAgain() const { return !in_command_ && lock_lost_; }
  bool CommandFailed() const { return in_command_ && command_failed_; }
  const std::string& command_error() const { return command_error_; }

  // The insert's own replacements, made in the caller's record too: a zero
  // `coins` takes the column's default (so a new player's balance is the
  // schema's), unset stamps take now.
  void PrepareInsert(Player& p) {
    static constexpr uint64_t kCoinsDefault = PlayerColumnDefault("coins");
    if (p.Coins == 0) p.Coins = kCoinsDefault;
    if (p.CreatedAt.IsZero() || p.UpdatedAt.IsZero()) {
      const Time now = Now();
      if (p.CreatedAt.IsZero()) p.CreatedAt = now;
      if (p.UpdatedAt.IsZero()) p.UpdatedAt = now;
    }
  }

  // The INSERT alone (inside a transaction); the new row id on success, 0
  // on failure.
  int64_t InsertRow(const Loc& where, Player& p) {
    PrepareInsert(p);
    const auto values = PlayerValues(p);
    const bool with_id = p.ID != 0;
    const std::span<const SqlValue> params =
        with_id ? std::span<const SqlValue>(values) : std::span<const SqlValue>(values).subspan(1);
    if (!Run(where, with_id ? Sql().insert_player_with_id : Sql().insert_player, params,
             RowCount::Changed)
             .ok()) {
      return 0;
    }
    return db_->LastInsertRowid();
  }

  void Insert(const Loc& where, Player& p) {
    if (!Begin(where)) {
      PrepareInsert(p);
      return;
    }
    PrepareInsert(p);
    // The ledger's row needs the new id; a save that is not committed after
    // all leaves the record as it was.
    const Player before = p;
    int64_t row = 0, prev = 0;
    const int64_t id = ChainRow(where, p, row, prev) ? InsertRow(where, p) : 0;
    if (id != 0) {
      if (p.ID == 0) p.ID = static_cast<uint64_t>(id);
      Moved(p, true, row, prev);
    }
    if (!End(where, id != 0)) {
      p.ID = before.ID;
      p.StoredCoins = before.StoredCoins;
      p.LedgerHead = before.LedgerHead;
    }
  }

  void Save(const Loc& where, Player& p) {
    if (p.ID == 0) {
      Insert(where, p);
      return;
    }
    p.UpdatedAt = Now();
    if (!Begin(where)) return;
    const int64_t head = p.LedgerHead;
    int64_t row = 0, prev = 0;
    if (!ChainRow(where, p, row, prev)) {
      End(where, false);
      return;
    }
    const auto values = PlayerValues(p);
    std::array<SqlValue, kPlayerColumnCount> params;
    std::copy(values.begin() + 1, values.end(), params.begin());
    params.back() = values[kId];
    RunResult r = Run(where, Sql().update_player, params, RowCount::Changed);
    bool ok = r.ok();
    if (ok && r.Rows == 0) {
      Player live;
      const SqlValue key[] = {SqlValue::Uint(p.ID)};
      if (!FindPlayer(where, Sql().user_by_id, key, live).ok()) ok = InsertRow(where, p) != 0;
    }
    const uint64_t stored = p.StoredCoins;
    if (ok) Moved(p, false, row, prev);
    if (!End(where, ok)) {
      p.StoredCoins = stored;
      p.LedgerHead = head;
    }
  }

  RunResult FindAction(const Loc& where, int64_t type, uint64_t player_id, Action& out) {
    const SqlValue key[] = {SqlValue::Int(type), SqlValue::Uint(player_id)};
    return Run(where, Statements::action_lookup, key, RowCount::Read, true, [&](const Row& r) {
      out.PlayerId = static_cast<uint64_t>(r.Int(0));
      out.Type = r.Int(1);
      out.Performed = r.Int(2);
    });
  }

  bool InsertActionRow(const Loc& where, const Action& a) {
    const SqlValue values[] = {SqlValue::Uint(a.PlayerId), SqlValue::Int(a.Type),
                               SqlValue::Int(a.Performed)};
    return Run(where, Statements::insert_action, values, RowCount::Changed).ok();
  }

  void InsertAction(const Loc& where, const Action& a) {
    if (!Begin(where)) return;
    End(where, InsertActionRow(where, a));
  }

  void Save(const Loc& where, Action& a) {
    if (a.PlayerId == 0 || a.Type == 0) {
      InsertAction(where, a);
      return;
    }
    if (!Begin(where)) return;
    const SqlValue values[] = {SqlValue::Int(a.Performed), SqlValue::Uint(a.PlayerId),
                               SqlValue::Int(a.Type)};
    RunResult r = Run(where, Statements::update_action, values, RowCount::Changed);
    bool ok = r.ok();
    if (ok && r.Rows == 0) {
      Action found;
      if (!FindAction(where, a.Type, a.PlayerId, found).ok()) ok = InsertActionRow(where, a);
    }
    End(where, ok);
  }

  const std::string& board(Board b) const { return boards_[static_cast<size_t>(b)]; }
  std::vector<std::string> Texts() const { return db_->PreparedTexts(); }

  // The command has failed (with this text, unless it had already).
  void Fail(std::string_view error) {
    if (!command_failed_) command_error_ = error;
    command_failed_ = true;
  }

 private:
  Clock& clock_;
  std::unique_ptr<Database> db_;
  std::array<std::string, kBoards.size()> boards_;  // each board's statement, by Board
  std::unordered_set<uint64_t> reported_;           // ids whose negative balance was logged

  struct PendingRow {
    uint64_t player;
    int64_t change;
    int64_t balance;
    bool created;  // a new record's first coins
    int64_t id;    // its row id
    int64_t prev;  // the record's row before it, 0: none
  };
  std::vector<PendingRow> pending_;  // the ledger's rows of the transaction
  int64_t next_row_ = 0;             // the next row's id (NextRowId), 0: not read yet
  std::string word_;                 // NoteCommand
  uint64_t sender_ = 0, target_ = 0;

  bool in_command_ = false;      // between BeginCommand and EndCommand
  bool command_began_ = false;   // the command's BEGIN IMMEDIATE ran
  bool command_failed_ = false;  // a statement (or the BEGIN) failed: it rolls back
  bool command_wrote_ = false;   // a write of the command was tried
  bool lock_lost_ = false;       // a write found the write lock taken (RunResult::LockLost)

  // The log (WAL mode only): its pages, how many are in the file, the bound.
  static constexpr int kRestartWaitMs = 20;
  static constexpr int kStopWaitMs = 500;
  bool wal_ = false;
  int64_t log_pages_ = 0;
  int64_t copied_pages_ = 0;
  int64_t log_bound_ = kLogBoundPages;
  int64_t next_hard_at_ = kLogBoundPages;
  std::string command_error_;  // the first failure's text
};

namespace {

// The file opened as the store opens it; nullptr, with `err`, when it cannot
// be opened or read. The last statement reads the file, so a file that
// cannot be opened or created fails here rather than at the first message.
std::unique_ptr<Database> OpenFile(const std::string& path, bool create, std::string& err) {
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  auto db = Database::Open(path, flags, err);
  if (db == nullptr) return nullptr;
  db->SetShortBusyWaits(100, 5000);
  if (!db->ExecQuiet("PRAGMA locking_mode=NORMAL", err) ||
      !db->ExecQuiet("PRAGMA synchronous=NORMAL", err) ||
      !db->ExecQuiet("SELECT count(*) FROM sqlite_master", err)) {
    return nullptr;
  }
  return db;
}

constexpr std::string_view ModeName(JournalMode m) {
  return m == JournalMode::Wal ? "wal" : "delete";
}

// Puts the file in `journal` mode and returns the mode it is in; nullopt
// with `err` when the file cannot be read. In Delete mode a file in its
// default mode is only asked, never set, so the connection runs the same
// statements as always. A change the file refuses (leaving or entering WAL
// needs the file to itself for a moment: another connection that has a WAL
// file open, or reads past the busy timeout, keeps it) is told in one line
// of `console`, and the bot runs in the mode the file stays in.
std::optional<JournalMode> SetJournalMode(Database& db, JournalMode journal, ConsoleLog& console,
                                          std::string& err) {
  std::optional<std::string> mode = db.QueryQuiet("PRAGMA journal_mode", err);
  if (!mode) return std::nullopt;
  const JournalMode now = *mode == "wal" ? JournalMode::Wal : JournalMode::Delete;
  if (now == journal) return now;
  std::string why;
  mode = db.QueryQuiet(
      journal == JournalMode::Wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", why);
  if (mode == ModeName(journal)) return journal;
  if (why.empty()) why = "the file answered " + mode.value_or("nothing");
  console.Line(fmt::format("Journal mode {} asked for, the file stays in {} mode: {}",
                           ModeName(journal), ModeName(now), why));
  return now;
}

// The journal mode and the synchronous setting that goes with it: WAL with
// synchronous NORMAL may lose the last commits on power loss, FULL syncs the
// log at every commit. False with `err` when the file cannot be read.
std::optional<JournalMode> SetCommitMode(Database& db, JournalMode journal, ConsoleLog& console,
                                         std::string& err) {
  const std::optional<JournalMode> mode = SetJournalMode(db, journal, console, err);
  if (!mode) return std::nullopt;
  // Delete: synchronous NORMAL, set when it was opened.
  if (*mode == JournalMode::Wal && !db.ExecQuiet("PRAGMA synchronous=FULL", err)) {
    return std::nullopt;
  }
  return mode;
}

// The checks of an opened file that refuse it (nothing is written by them);
// the notes for the operator go to `notes`.
bool CheckFile(Database& db, const std::string& path, std::string& err,
               std::vector<std::string>& notes) {
  // SQLite falls back to reading only when the file cannot be written.
  if (db.ReadOnly()) {
    err = path +
          " is read-only for this user; the bot writes every command there, so it does "
          "not start";
    return false;
  }
  if (!BotSchemaFits(db, path, err) || !PlayersKeyIsRowId(db, err) ||
      !PlayerIdsArePositive(db, path, err)) {
    return false;
  }
  notes = ForeignSchemaNotes(db, path);
  return true;
}

// The bot's own record as OwnRecord would take it: the one `bots`
// remembers while it is live, else the lowest live record with the nick or
// the host (0: none, one will be made). False with `err` on failure.
bool OwnRecordId(Database& db, const Loc& here, const OwnName& own, bool has_bots, uint64_t& id,
                 std::string& err) {
  int64_t remembered = 0;
  if (has_bots) {
    const RunResult r = db.Run(here, OwnRecordSql(), {}, RowCount::Read, false,
                               [&](const Row& row) { remembered = row.Int(0); });
    if (!r.ok()) {
      err = r.Error;
      return false;
    }
  }
  id = 0;
  auto take = [&](const Row& row) { id = static_cast<uint64_t>(row.Int(0)); };
  RunResult r;
  if (remembered > 0) {
    r = db.Run(here, "SELECT `id` FROM `players` WHERE `id` = ? AND `deleted_at` IS NULL",
               {SqlValue::Int(remembered)}, RowCount::Read, false, take);
  }
  if (r.ok() && id == 0) {
    r = db.Run(here,
               "SELECT `id` FROM `players` WHERE (`nick` = ? OR `host` = ?) AND +`deleted_at` IS "
               "NULL ORDER BY `id` LIMIT 1",
               {SqlValue::Text(own.Nick), SqlValue::Text(own.Host)}, RowCount::Read, false, take);
  }
  if (!r.ok()) err = r.Error;
  return r.ok();
}

// The refusal when the bot's nick (as given, or lower-cased as the players'
// nicks are kept) or its host is that of a live record other than
// `own_id`: the bot would take a player's name, and commands naming it
// would reach one record or the other. Empty when the name is the bot's
// alone; `err` set (and empty returned) when the lookup failed.
std::string OwnNameTaken(Database& db, const Loc& here, const std::string& path, uint64_t own_id,
                         const OwnName& own, std::string& err) {
  struct Other {
    int64_t Id = 0;
    std::string Nick, Host;
  } other;
  const std::string lower = LowerCase(own.Nick);
  const RunResult r = db.Run(
      here,
      "SELECT `id`,`nick`,`host` FROM `players` WHERE (`nick` = ? OR `nick` = ? OR `host` = ?) "
      "AND +`deleted_at` IS NULL AND `id` != ? ORDER BY `id` LIMIT 1",
      {SqlValue::Text(own.Nick), SqlValue::Text(lower), SqlValue::Text(own.Host),
       SqlValue::Uint(own_id)},
      RowCount::Read, false, [&](const Row& row) {
        other = {row.Int(0), std::string(row.Text(1)), std::string(row.Text(2))};
      });
  if (!r.ok()) {
    err = r.Error;
    return {};
  }
  if (other.Id == 0) return {};
  const bool by_nick = other.Nick == own.Nick || other.Nick == lower;
  return fmt::format(
      "{}: the bot's {} {} is that of player {} ({} at {}), not the bot's own record; two "
      "records would answer to it, so the bot changes nothing and does not start: give the bot "
      "another {} ({}), or the player another",
      path, by_nick ? "nick" : "host", EscapeControls(by_nick ? own.Nick : own.Host), other.Id,
      EscapeControls(other.Nick), EscapeControls(other.Host), by_nick ? "nick" : "host",
      by_nick ? "BIX_NICK" : "BIX_BOT_HOST");
}

// Claim's look at the bot's name in a file that is there: only where the
// file has the columns the lookups read (an older file is checked again by
// OwnRecord, after its migration).
bool CheckOwnName(Database& db, const Loc& here, const std::string& path, const OwnName& own,
                  std::string& err) {
  if (own.Nick.empty()) return true;
  std::string failed;
  const std::optional<std::string> columns = db.QueryQuiet(
      "SELECT count(*) FROM pragma_table_info('players') WHERE name IN "
      "('id','nick','host','deleted_at')",
      failed);
  const std::optional<std::string> bots = db.QueryQuiet(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'bots'", failed);
  if (!columns || !bots) {
    err = failed;
    return false;
  }
  if (*columns != "4") return true;
  uint64_t own_id = 0;
  if (!OwnRecordId(db, here, own, *bots == "1", own_id, failed)) {
    err = failed;
    return false;
  }
  err = OwnNameTaken(db, here, path, own_id, own, failed);
  if (err.empty() && !failed.empty()) err = failed;
  return err.empty();
}

}  // namespace

ClaimedFile::ClaimedFile(std::string path, FileClaim claim, std::unique_ptr<ConsoleLog> log)
    : path_(std::move(path)), claim_(std::move(claim)), log_(std::move(log)) {}
ClaimedFile::~ClaimedFile() = default;

Result<std::unique_ptr<ClaimedFile>> BixDb::Claim(const std::string& path, Clock& clock,
                                                  std::ostream& log, ConsoleStyle style,
                                                  const OwnName& own) {
  using Claimed = Result<std::unique_ptr<ClaimedFile>>;
  const Loc here = Loc::current();
  auto console = std::make_unique<ConsoleLog>(log, clock, style);
  Result<FileClaim> claim = FileClaim::Take(path);
  if (!claim) {
    console->OpenFailure(here, claim.error());
    return Claimed::Error(claim.error());
  }
  std::unique_ptr<ClaimedFile> file(new ClaimedFile(path, std::move(*claim), std::move(console)));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return file;  // made by Open, after the connection
  std::string err;
  file->db_ = OpenFile(path, false, err);
  if (file->db_ != nullptr) {
    file->db_->SetLog(file->log_.get());
    if (!CheckFile(*file->db_, path, err, file->notes_) ||
        !CheckOwnName(*file->db_, here, path, own, err)) {
      file->db_.reset();
    }
  }
  if (file->db_ == nullptr) {
    file->log_->OpenFailure(here, err);
    return Claimed::Error(err);
  }
  return file;
}

Result<std::unique_ptr<BixDb>> BixDb::Open(std::unique_ptr<ClaimedFile> file, Clock& clock,
                                           std::string_view bot_nick, JournalMode journal) {
  const Loc here = Loc::current();
  if (file->db_ == nullptr) {
    std::string err;
    file->db_ = OpenFile(file->path_, true, err);
    // Made now: locked by what it is before anything is written, so a bot
    // that reached it by another name meanwhile is refused here.
    if (file->db_ != nullptr) {
      if (std::string refused = file->claim_.HoldFile(file->path_); !refused.empty()) {
        file->db_.reset();
        err = std::move(refused);
      }
    }
    if (file->db_ != nullptr) {
      file->db_->SetLog(file->log_.get());
      if (!CheckFile(*file->db_, file->path_, err, file->notes_)) file->db_.reset();
    }
    if (file->db_ == nullptr) {
      file->log_->OpenFailure(here, err);
      return Result<std::unique_ptr<BixDb>>::Error(err);
    }
  }
  std::string mode_err;
  const std::optional<JournalMode> mode = SetCommitMode(*file->db_, journal, *file->log_, mode_err);
  if (!mode) {
    file->log_->OpenFailure(here, mode_err);
    return Result<std::unique_ptr<BixDb>>::Error(mode_err);
  }
  // A migration that stopped halfway leaves a file the bot's statements do
  // not fit: the start ends here, with the failed step's error.
  if (std::string err; !Migrate(*file->db_, file->path_, here, err)) {
    file->log_->OpenFailure(here, err);
    return Result<std::unique_ptr<BixDb>>::Error(err);
  }
  if (std::string err; !CreateLedger(*file->db_, clock.NowUnix(), err)) {
    err = fmt::format("{} could not be migrated: {}", file->path_, err);
    file->log_->OpenFailure(here, err);
    return Result<std::unique_ptr<BixDb>>::Error(err);
  }
  return std::unique_ptr<BixDb>(new BixDb(clock, std::move(file->log_), std::move(file->claim_),
                                          std::move(file->db_), bot_nick, file->path_, *mode));
}

Result<std::unique_ptr<BixDb>> BixDb::Open(const std::string& path, Clock& clock, std::ostream& log,
                                           std::string_view bot_nick, ConsoleStyle style,
                                           JournalMode journal) {
  auto file = Claim(path, clock, log, style);
  if (!file) return Result<std::unique_ptr<BixDb>>::Error(file.error());
  return Open(std::move(*file), clock, bot_nick, journal);
}

BixDb::BixDb(Clock& clock, std::unique_ptr<ConsoleLog> log, FileClaim claim,
             std::unique_ptr<Database> db, std::string_view bot_nick, std::string path,
             JournalMode journal)
    : clock_(clock),
      path_(std::move(path)),
      log_(std::move(log)),
      claim_(std::move(claim)),
      impl_(std::make_unique<Impl>(clock, std::move(db), bot_nick, journal)) {}

BixDb::~BixDb() = default;

std::vector<std::string> BixDb::StatementTexts() const { return impl_->Texts(); }
void BixDb::SetBusyTimeout(int ms) { impl_->db().SetShortBusyWaits(100, ms); }

int64_t BixDb::LogWaiting() const { return impl_->LogWaiting(); }
int64_t BixDb::LogPages() const { return impl_->LogPages(); }
void BixDb::CheckpointIdle() { impl_->CheckpointIdle(); }
void BixDb::CheckpointPastBound() { impl_->CheckpointPastBound(); }
void BixDb::SetLogBound(int64_t pages) { impl_->SetLogBound(pages); }

std::optional<Player> BixDb::FindUser(const std::string& nick, const std::string& host) {
  const Loc here = Loc::current();
  const SqlValue by[] = {SqlValue::Text(nick), SqlValue::Text(host)};
  Player found;
  if (!impl_->FindPlayer(here, Sql().user, by, found).ok()) return std::nullopt;
  return found;
}

Player BixDb::User(const std::string& nick, const std::string& host) {
  const Loc here = Loc::current();
  const SqlValue by[] = {SqlValue::Text(nick), SqlValue::Text(host)};
  Player found;
  const RunResult r = impl_->FindPlayer(here, Sql().user, by, found);
  if (r.ok()) return found;
  if (r.Status == RunStatus::Failed) {
    // Not "no such player": nothing is known, so nothing is made.
    Player unknown;
    unknown.Nick = nick;
    unknown.Host = host;
    return unknown;
  }
  return CreateUser(nick, host, here);
}

Player BixDb::CreateUser(const std::string& nick, const std::string& host, SourceLocation loc) {
  log_->Routine("Creating user: record not found");
  Player made;
  made.Nick = nick;
  made.Host = host;
  impl_->Insert(loc, made);
  Player back;
  const SqlValue by[] = {SqlValue::Text(nick), SqlValue::Text(host)};
  const SqlValue by_id[] = {SqlValue::Text(nick), SqlValue::Text(host), SqlValue::Uint(made.ID)};
  const RunResult b = made.ID != 0 ? impl_->FindPlayer(loc, Sql().user_read_back, by_id, back)
                                   : impl_->FindPlayer(loc, Sql().user, by, back);
  return b.ok() ? back : made;
}

std::optional<Player> BixDb::UserByNick(const std::string& nick) {
  const Loc here = Loc::current();
  const SqlValue by[] = {SqlValue::Text(nick)};
  Player found;
  if (!impl_->FindPlayer(here, Sql().user_by_nick, by, found).ok()) return std::nullopt;
  return found;
}

std::optional<Player> BixDb::UserById(uint64_t id) {
  const Loc here = Loc::current();
  const SqlValue by[] = {SqlValue::Uint(id)};
  Player found;
  if (!impl_->FindPlayer(here, Sql().user_by_id, by, found).ok()) return std::nullopt;
  return found;
}

const std::string& BixDb::SelectPlayerSql() { return Sql().select_player; }

std::optional<Player> BixDb::FindPlayerBy(std::string_view sql, std::span<const SqlValue> params,
                                          SourceLocation loc) {
  Player found;
  if (!impl_->FindPlayer(loc, sql, params, found).ok()) return std::nullopt;
  return found;
}

bool BixDb::WriteStep(std::string_view sql, std::span<const SqlValue> params, SourceLocation loc) {
  return impl_->Write(loc, sql, params);
}

bool BixDb::ReadStep(std::string_view sql, std::span<const SqlValue> params,
                     const std::function<void(const Row&)>& on_row, SourceLocation loc) {
  return impl_->Run(loc, sql, params, RowCount::Read, false, [&](const Row& r) { on_row(r); }).ok();
}

Result<Player> BixDb::OwnRecord(const std::string& nick, const std::string& host) {
  const Loc here = Loc::current();
  static constexpr std::string_view kRemember =
      "INSERT OR REPLACE INTO `bots` (`id`,`player_id`) VALUES (1,?)";
  impl_->BeginCommand(here, CommandLock::AtBegin);
  int64_t remembered = 0;
  // A new file remembers no row yet: that read finds nothing, and is no failure.
  impl_->Run(here, OwnRecordSql(), {}, RowCount::Read, false,
             [&](const Row& r) { remembered = r.Int(0); });
  std::optional<Player> own;
  if (remembered > 0 && !impl_->CommandFailed()) own = UserById(static_cast<uint64_t>(remembered));
  const bool is_remembered = own.has_value();
  if (!own && !impl_->CommandFailed()) own = FindUser(nick, host);
  // Nothing is written while the name is another record's too.
  if (!impl_->CommandFailed()) {
    std::string failed;
    const std::string taken =
        OwnNameTaken(impl_->db(), here, path_, own ? own->ID : 0, {nick, host}, failed);
    if (!failed.empty()) impl_->Fail(failed);
    if (!taken.empty()) {
      impl_->EndCommand(here);
      log_->OpenFailure(here, taken);
      return Result<Player>::Error(taken);
    }
  }
  if (is_remembered && (own->Nick != nick || own->Host != host)) {
    log_->Line(fmt::format("Renaming the bot's own record {}: {} at {} is now {} at {}", own->ID,
                           own->Nick, own->Host, nick, host));
    own->Nick = nick;
    own->Host = host;
    Save(*own, here);
  } else if (!is_remembered && !impl_->CommandFailed()) {
    if (!own) own = CreateUser(nick, host, here);
    const SqlValue id[] = {SqlValue::Uint(own->ID)};
    if (own->ID != 0) impl_->Write(here, kRemember, id);
  }
  const std::string error =
      impl_->CommandFailed() ? impl_->command_error() : "the record could not be made";
  if (!impl_->EndCommand(here) || !own || own->ID == 0) {
    return Result<Player>::Error("the bot's own record could not be read or made: " + error);
  }
  return *own;
}

void BixDb::BeginCommand(CommandLock lock, SourceLocation loc) { impl_->BeginCommand(loc, lock); }
void BixDb::NoteCommand(std::string_view word, uint64_t sender_id) {
  impl_->NoteCommand(word, sender_id);
}
void BixDb::NoteTarget(uint64_t target_id) { impl_->NoteTarget(target_id); }
Result<int64_t> BixDb::FoldLedger(int64_t cutoff) {
  Result<int64_t> folded = store::FoldLedger(impl_->db(), cutoff);
  if (!folded) log_->Line("The ledger could not be folded: " + folded.error());
  return folded;
}
bool BixDb::EndCommand(SourceLocation loc) { return impl_->EndCommand(loc); }
bool BixDb::MustStartAgain() const { return impl_->MustStartAgain(); }
bool BixDb::CommandFailed() const { return impl_->CommandFailed(); }

void BixDb::Save(Player& p, SourceLocation loc) { impl_->Save(loc, p); }
void BixDb::Save(Action& a, SourceLocation loc) { impl_->Save(loc, a); }

std::vector<Player> BixDb::GetTopColumn(TopColumn column) {
  const Loc here = Loc::current();
  Board board = Board::Strongest;
  switch (column) {
    case TopColumn::Anarchy:
      board = Board::Strongest;
      break;
    case TopColumn::Health:
      board = Board::Healthiest;
      break;
    case TopColumn::CoinsLost:
      board = Board::Losers;
      break;
    case TopColumn::Bankrupcy:
      board = Board::Bankruptest;
      break;
  }
  return impl_->Players(here, impl_->board(board));
}

std::vector<Player> BixDb::TopTen() {
  const Loc here = Loc::current();
  return impl_->Players(here, impl_->board(Board::Richest));
}

void BixDb::Act(const Player& player, int64_t type) {
  const Loc here = Loc::current();
  Action found;
  Act(player, type, impl_->FindAction(here, type, player.ID, found).ok(), here);
}

void BixDb::Act(const Player& player, int64_t type, bool stored, SourceLocation loc) {
  Action a{player.ID, type, clock_.NowUnix()};
  if (stored) {
    impl_->Save(loc, a);
  } else {
    impl_->InsertAction(loc, a);
  }
}

int64_t BixDb::LastActed(const Player& player, int64_t type) {
  return LastActedAt(player, type).value_or(0);
}

std::optional<int64_t> BixDb::LastActedAt(const Player& player, int64_t type, SourceLocation loc) {
  Action found;
  if (!impl_->FindAction(loc, type, player.ID, found).ok()) return std::nullopt;
  return found.Performed;
}

}  // namespace bix::store
