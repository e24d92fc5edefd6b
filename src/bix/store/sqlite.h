// A thin RAII layer over one SQLite connection: prepared statements made once
// and reused, parameters that remember their kind (so the console log can
// write them back into the statement), and Run, which executes one statement,
// times it and logs it when it fails or is slow.
//
// Database owns the connection and every statement it prepared; statements
// live as long as the connection. Not thread-safe: one caller at a time.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bix/core/source_location.h"
#include "bix/store/player.h"

namespace bix::store {

class ConsoleLog;

// One statement parameter. Text and Time refer to the caller's data, which
// must outlive the Run call.
struct SqlValue {
  enum class Kind { Null, Int, Uint, Text, Time };
  Kind Type = Kind::Null;
  int64_t Signed = 0;
  uint64_t Unsigned = 0;
  std::string_view TextValue;
  const Time* TimeValue = nullptr;

  static SqlValue Null() { return {}; }
  static SqlValue Int(int64_t v) { return {Kind::Int, v, 0, {}, nullptr}; }
  // Stored as a signed integer: values above 2^63 - 1 make Run fail unrun.
  static SqlValue Uint(uint64_t v) { return {Kind::Uint, 0, v, {}, nullptr}; }
  static SqlValue Text(std::string_view v) { return {Kind::Text, 0, 0, v, nullptr}; }
  static SqlValue TimeOf(const Time& t) { return {Kind::Time, 0, 0, {}, &t}; }
  static SqlValue TimeOrNull(const std::optional<Time>& t) { return t ? TimeOf(*t) : Null(); }
};

// The current row of a running statement; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // NULL reads as 0.
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // NULL reads as the empty text.
  std::string_view Text(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// A non-owning reference to a callable; it must outlive the call it is passed to.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  FunctionRef() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  explicit operator bool() const { return call_ != nullptr; }
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_ = nullptr;
  R (*call_)(void*, A...) = nullptr;
};

// What the console log shows as a statement's row count.
enum class RowCount {
  Read,     // rows the statement returned
  Changed,  // rows it inserted, updated or deleted
  None,     // no count: written as "-"
};

enum class RunStatus {
  Ok,
  NotFound,  // a lookup (expect_row) returned no row: "record not found"
  Failed,
};

struct RunResult {
  RunStatus Status = RunStatus::Ok;
  int64_t Rows = 0;   // as RowCount says (0 for None)
  std::string Error;  // empty when Ok
  // Failed: a write inside a read transaction could not take the write lock
  // (another connection holds it, or with WAL has committed since the
  // transaction's first read). Nothing was written and the transaction can
  // only be ended; what it read may be stale. Not logged as a failure: the
  // caller starts its work again.
  bool LockLost = false;
  bool ok() const { return Status == RunStatus::Ok; }
};

inline constexpr std::string_view kRecordNotFound = "record not found";

class Database {
 public:
  // Opens `path` with `flags` (sqlite3_open_v2). On failure returns nullptr
  // with `err` set to the database's error text.
  static std::unique_ptr<Database> Open(const std::string& path, int flags, std::string& err);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Where Run sends failed and slow statements; none until set.
  void SetLog(ConsoleLog* log) { log_ = log; }
  ConsoleLog* log() const { return log_; }

  // Runs statements outside the log (start-up settings); false with `err`.
  bool ExecQuiet(const char* sql, std::string& err);
  // Runs `sql` outside the log and hands back the first column of its first
  // row (empty when it returns none); nullopt with `err` on failure.
  std::optional<std::string> QueryQuiet(const char* sql, std::string& err);
  void SetBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }
  // Waits for another connection's lock in steps of `step_us` microseconds,
  // for at most `total_ms` in all, as measured on the monotonic clock (a
  // step takes longer than its sleep on a busy machine): for a reader that
  // must not lose milliseconds to the default steps (1, 2, 5, 10 ms ...)
  // while a writer commits.
  void SetShortBusyWaits(int step_us, int total_ms);

  // Executes `sql` (prepared once per distinct text and kept) with `params`,
  // calling `on_row` for each row. `expect_row` makes a statement that
  // returns no row a NotFound failure. Failures and slow statements are
  // logged with `where` as the source location.
  RunResult Run(const SourceLocation& where, std::string_view sql, std::span<const SqlValue> params,
                RowCount count, bool expect_row = false, FunctionRef<void(const Row&)> on_row = {});
  RunResult Run(const SourceLocation& where, std::string_view sql,
                std::initializer_list<SqlValue> params, RowCount count, bool expect_row = false,
                FunctionRef<void(const Row&)> on_row = {}) {
    return Run(where, sql, std::span<const SqlValue>(params.begin(), params.size()), count,
               expect_row, on_row);
  }

  // With WAL: copies the log's pages into the file (sqlite3_wal_checkpoint_v2
  // with `mode`), waiting at most `wait_ms` for a lock the mode waits for
  // (the busy limit is put back after). `log` and `copied`: the log's pages
  // and how many of them are in the file now. False with `err` when it did
  // not finish (SQLITE_BUSY: a reader or writer kept it from all it asked).
  bool Checkpoint(int mode, int wait_ms, int& log, int& copied, std::string& err);

  // Every statement text prepared so far, in no particular order.
  std::vector<std::string> PreparedTexts() const;

  // The connection itself, for the SQLite interfaces this wrapper does not
  // cover (the online backup); it stays owned here.
  sqlite3* handle() const { return db_; }

  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // The file was opened for reading only (SQLite's fallback when it cannot
  // be written).
  bool ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The cached statement for `sql`, prepared on first use; nullptr with `err`.
  sqlite3_stmt* Prepare(std::string_view sql, std::string& err);

  sqlite3* db_;
  ConsoleLog* log_ = nullptr;
  // SetShortBusyWaits: the step, the limit, and when the wait in hand began.
  int busy_step_us_ = 0;
  std::chrono::steady_clock::duration busy_total_{};
  std::chrono::steady_clock::time_point busy_since_{};
  std::unordered_map<std::string, Stmt, Hash, std::equal_to<>> cache_;
};

}  // namespace bix::store
