/*
 * Runs SQL on one owned SQLite connection and keeps compiled statements for reuse, keyed by their
 * text. Run takes a text through Prepare, BindAll and sqlite3_step, hands rows to the caller as
 * they arrive, then turns the outcome into a status and, where a log is set, a log entry.
 * ExecQuiet and QueryQuiet go straight to sqlite3_exec, past both the cache and the log. The busy
 * handler set by SetShortBusyWaits reads its limit from the object at every call, which lets
 * Checkpoint swap in another limit for the length of one call.
 */
#include "bix/store/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "bix/store/console_log.h"
#include "bix/store/time_text.h"

namespace bix::store {
namespace {

constexpr uint64_t kMaxStoredInteger = 9223372036854775807ULL;

// Time parameters are bound as their text; the text must stay put until the
// statement has run, so it lives here for the length of one Run.
constexpr size_t kTimeSlots = 8;
using TimeBuffers = std::array<std::array<char, kTimeTextCapacity>, kTimeSlots>;

// Binds every parameter; false with `err` when one has no stored form.
bool BindAll(sqlite3* db, sqlite3_stmt* stmt, std::span<const SqlValue> params, TimeBuffers& bufs,
             std::string& err) {
  size_t time_slot = 0;
  // SQLite numbers parameters from 1, so params[0] binds ?1 and params[2] binds ?3.
  for (size_t n = 0; n < params.size(); ++n) {
    const SqlValue& v = params[n];
    const int idx = static_cast<int>(n + 1);
    int rc = SQLITE_OK;
    switch (v.Type) {
      case SqlValue::Kind::Null:
        rc = sqlite3_bind_null(stmt, idx);
        break;
      case SqlValue::Kind::Int:
        rc = sqlite3_bind_int64(stmt, idx, v.Signed);
        break;
      case SqlValue::Kind::Uint:
        // Above 2^63 - 1 the cast below would turn the value negative: 9223372036854775808 would
        // be stored as -9223372036854775808.
        if (v.Unsigned > kMaxStoredInteger) {
          err = fmt::format("integer {} is above {}, the largest the database can store",
                            v.Unsigned, kMaxStoredInteger);
          return false;
        }
        rc = sqlite3_bind_int64(stmt, idx, static_cast<int64_t>(v.Unsigned));
        break;
      case SqlValue::Kind::Text:
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's text must
        // stay alive and unchanged until Run returns.
        rc = sqlite3_bind_text64(stmt, idx, v.TextValue.data(), v.TextValue.size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
      case SqlValue::Kind::Time: {
        // Only time parameters use up slots; the ninth in one statement fails here instead of
        // writing past the buffers.
        if (time_slot == kTimeSlots) {
          err = "too many time parameters in one statement";
          return false;
        }
        char* buf = bufs[time_slot++].data();
        const size_t len = FormatTimeTo(*v.TimeValue, buf);
        rc = sqlite3_bind_text64(stmt, idx, buf, len, SQLITE_STATIC, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) {
      err = sqlite3_errmsg(db);
      return false;
    }
  }
  return true;
}

// Leaves a cached statement ready for its next use.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    if (stmt != nullptr) {
      sqlite3_reset(stmt);
      // A reset alone keeps the bindings, which point into the caller's text and Run's time
      // buffers, both possibly gone by the next use.
      sqlite3_clear_bindings(stmt);
    }
  }
};

}  // namespace

void Database::SetShortBusyWaits(int step_us, int total_ms) {
  // The upper bound keeps the step under one second, as nanosleep rejects a tv_nsec of
  // 1,000,000,000 or more: 999,999 us gives 999,999,000 ns.
  busy_step_us_ = std::clamp(step_us, 1, 999'999);
  busy_total_ = std::chrono::milliseconds(std::max(total_ms, 0));
  // A connection has one busy handler, so this replaces an earlier one or a busy timeout. It holds
  // a raw pointer to this object, which must stay at its address while the connection is open.
  sqlite3_busy_handler(
      db_,
      [](void* self, int tries) -> int {
        auto& d = *static_cast<Database*>(self);
        // The limit is time, not a count of steps: each step also waits for
        // the CPU and retries the lock, which can take several times the
        // sleep itself on a loaded machine.
        const auto now = std::chrono::steady_clock::now();
        // SQLite counts tries from 0 for each new lock wait, so the clock restarts here. With a
        // total of 0 the next line gives up at once, without a sleep.
        if (tries == 0) d.busy_since_ = now;
        if (now - d.busy_since_ >= d.busy_total_) return 0;
        const timespec step{0, static_cast<long>(d.busy_step_us_) * 1000};
        nanosleep(&step, nullptr);
        return 1;
      },
      this);
}

bool Database::Checkpoint(int mode, int wait_ms, int& log, int& copied, std::string& err) {
  const auto limit = busy_total_;
  // The handler reads busy_total_ live, so this limits the checkpoint's lock waits only where
  // SetShortBusyWaits has installed it. The old limit goes back before the result is looked at, on
  // success and failure alike.
  busy_total_ = std::chrono::milliseconds(std::max(wait_ms, 0));
  log = copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", mode, &log, &copied);
  busy_total_ = limit;
  if (rc == SQLITE_OK) return true;
  err = sqlite3_errmsg(db_);
  return false;
}

std::string_view Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The byte count is asked for after sqlite3_column_text, which may convert the value and change
  // its length. The view lasts only until the next step or reset, so a row callback must copy what
  // it keeps; NULL and empty text look the same.
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::unique_ptr<Database> Database::Open(const std::string& path, int flags, std::string& err) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message, so the text is copied
    // before the handle is closed.
    err = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
  cache_.clear();  // statements go before the connection
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement remains, and the connection
  // would stay open.
  sqlite3_close(db_);
}

// The text may hold several statements. They run in order up to the first failure, and what ran
// before it is not undone here.
bool Database::ExecQuiet(const char* sql, std::string& err) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  err = msg != nullptr ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return false;
}

std::optional<std::string> Database::QueryQuiet(const char* sql, std::string& err) {
  std::string first;
  bool seen = false;
  auto keep = [](void* out, int columns, char** values, char**) -> int {
    auto* state = static_cast<std::pair<std::string*, bool*>*>(out);
    // Only the first row's first column is kept. A NULL there, or no row, gives an empty string;
    // nullopt means failure.
    if (!*state->second && columns > 0 && values[0] != nullptr) *state->first = values[0];
    *state->second = true;
    return 0;
  };
  std::pair<std::string*, bool*> state{&first, &seen};
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, keep, &state, &msg) == SQLITE_OK) return first;
  err = msg != nullptr ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  return std::nullopt;
}

// The cache owns the returned statement, and callers must not finalize it. Entries are not evicted
// here, so varying values belong in parameters, not in the text.
sqlite3_stmt* Database::Prepare(std::string_view sql, std::string& err) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second.get();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  // Blank or comment-only text compiles to SQLITE_OK with a null statement, which is reported as
  // an error too.
  if (rc != SQLITE_OK || stmt == nullptr) {
    err = rc != SQLITE_OK ? sqlite3_errmsg(db_) : "empty statement";
    sqlite3_finalize(stmt);
    return nullptr;
  }
  cache_.emplace(std::string(sql), Stmt(stmt));
  return stmt;
}

std::vector<std::string> Database::PreparedTexts() const {
  std::vector<std::string> out;
  out.reserve(cache_.size());
  for (const auto& [sql, stmt] : cache_) out.push_back(sql);
  return out;
}

RunResult Database::Run(const SourceLocation& where, std::string_view sql,
                        std::span<const SqlValue> params, RowCount count, bool expect_row,
                        FunctionRef<void(const Row&)> on_row) {
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  int64_t read = 0;
  bool ran = false;

  sqlite3_stmt* stmt = Prepare(sql, result.Error);
  ResetOnExit reset{stmt};
  TimeBuffers bufs;
  if (stmt != nullptr && BindAll(db_, stmt, params, bufs, result.Error)) {
    ran = true;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++read;
      // The statement is shared through the cache, so the callback must not Run the same text on
      // this connection. Rows handed over before a later step fails are not taken back.
      if (on_row) on_row(Row(stmt));
    }
    if (rc != SQLITE_DONE) {
      // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
      // SQLITE_BUSY.
      result.Error = sqlite3_errmsg(db_);
      // An upgrade from a read transaction never waits (SQLite cannot tell
      // a writer waiting for this reader from one that will finish), so the
      // busy code comes at once, with the transaction still reading.
      result.LockLost = (rc & 0xff) == SQLITE_BUSY && !sqlite3_stmt_readonly(stmt) &&
                        sqlite3_txn_state(db_, "main") == SQLITE_TXN_READ;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();

  std::optional<int64_t> logged_rows;
  if (count == RowCount::Read) {
    logged_rows = read;
  } else if (count == RowCount::Changed) {
    // sqlite3_changes64 still holds an earlier statement's count when this one failed, hence the
    // 0.
    logged_rows = ran && result.Error.empty() ? sqlite3_changes64(db_) : 0;
  }
  result.Rows = logged_rows.value_or(0);

  if (!result.Error.empty()) {
    result.Status = RunStatus::Failed;
  } else if (expect_row && read == 0) {
    result.Status = RunStatus::NotFound;
    result.Error = kRecordNotFound;
  }
  // A lost lock still returns as Failed but is not logged; LockLost tells the caller.
  if (log_ == nullptr || result.LockLost) return result;
  if (result.Status != RunStatus::Ok) {
    log_->FailedStatement(where, result.Error, ms, logged_rows,
                          ConsoleLog::ExpandStatement(sql, params));
  } else if (elapsed > log_->slow_threshold()) {
    log_->SlowStatement(where, ms, logged_rows, ConsoleLog::ExpandStatement(sql, params));
  }
  return result;
}

}  // namespace bix::store
