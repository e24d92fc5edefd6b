#include "bix/store/online_backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "bix/store/sqlite.h"

namespace bix::store {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double MsSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

struct BackupDeleter {
  void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
};

// The file's data on the disk: fsync of the file (what SQLite has written
// of it so far).
bool SyncFile(const std::string& path, std::string& err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    err = fmt::format("syncing {}: {}", path, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// The copy without the rest of the work, which CopyLiveDatabase removes on
// failure.
Result<CopyStats> Copy(const std::string& source, const std::string& dest,
                       const CopyOptions& options) {
  using R = Result<CopyStats>;
  std::string err;
  auto src = Database::Open(source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, err);
  if (src == nullptr) return R::Error(fmt::format("opening {}: {}", source, err));
  src->SetBusyTimeout(options.BusyTimeoutMs);
  auto dst =
      Database::Open(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, err);
  if (dst == nullptr) return R::Error(fmt::format("creating {}: {}", dest, err));
  // A copy that fails is thrown away whole, so it needs no journal; it is
  // synced once the read on the source has ended.
  if (!dst->ExecQuiet("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", err)) {
    return R::Error(fmt::format("{}: {}", dest, err));
  }

  CopyStats stats;
  const auto read_start = Steady::now();
  // The read transaction that every step shares: one snapshot of the file.
  if (!src->ExecQuiet("BEGIN; SELECT count(*) FROM sqlite_master", err)) {
    return R::Error(fmt::format("reading {}: {}", source, err));
  }
  std::optional<std::string> source_mode = src->QueryQuiet("PRAGMA journal_mode", err);
  if (!source_mode) return R::Error(fmt::format("reading {}: {}", source, err));
  const bool wal = *source_mode == "wal";
  // A small cache writes the copy out as it goes, for the syncs between steps.
  if (wal && !dst->ExecQuiet("PRAGMA cache_size=-1024", err)) {
    return R::Error(fmt::format("{}: {}", dest, err));
  }
  {
    std::unique_ptr<sqlite3_backup, BackupDeleter> backup(
        sqlite3_backup_init(dst->handle(), "main", src->handle(), "main"));
    if (backup == nullptr) {
      return R::Error(fmt::format("{}: {}", dest, sqlite3_errmsg(dst->handle())));
    }
    const int pages = options.PagesPerStep > 0 ? options.PagesPerStep : (wal ? 1024 : -1);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_backup_step(backup.get(), pages)) == SQLITE_OK) {
      if (options.BetweenSteps) {
        options.BetweenSteps(sqlite3_backup_remaining(backup.get()),
                             sqlite3_backup_pagecount(backup.get()));
      }
      if (wal) {
        if (!SyncFile(dest, err)) return R::Error(err);
        std::this_thread::sleep_for(std::chrono::milliseconds(options.WalPauseMs));
      }
    }
    stats.Pages = sqlite3_backup_pagecount(backup.get());
    if (rc != SQLITE_DONE) {
      return R::Error(fmt::format("copying {}: {}", source, sqlite3_errstr(rc)));
    }
    rc = sqlite3_backup_finish(backup.release());
    if (rc != SQLITE_OK) return R::Error(fmt::format("copying {}: {}", source, sqlite3_errstr(rc)));
  }
  src->ExecQuiet("COMMIT", err);
  stats.ReadMs = MsSince(read_start);
  src.reset();
  dst.reset();

  // A copy of a file in WAL mode says so in its header; as a single file it
  // is put in the rollback-journal mode.
  dst = Database::Open(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, err);
  std::optional<std::string> mode;
  if (dst == nullptr || !(mode = dst->QueryQuiet("PRAGMA journal_mode", err)) ||
      (*mode == "wal" && !dst->QueryQuiet("PRAGMA journal_mode=DELETE", err))) {
    return R::Error(fmt::format("{}: {}", dest, err));
  }
  dst.reset();
  const auto sync_start = Steady::now();
  if (!SyncFile(dest, err)) return R::Error(err);
  stats.SyncMs = MsSince(sync_start);
  std::error_code ec;
  stats.Bytes = static_cast<int64_t>(fs::file_size(dest, ec));
  return stats;
}

}  // namespace

Result<CopyStats> CopyLiveDatabase(const std::string& source, const std::string& dest,
                                   const CopyOptions& options) {
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    return Result<CopyStats>::Error(fmt::format("{}: no such file", source));
  }
  if (fs::exists(dest, ec)) {
    return Result<CopyStats>::Error(fmt::format("{} exists already", dest));
  }
  Result<CopyStats> copied = Copy(source, dest, options);
  if (!copied) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(dest + suffix, ec);
  }
  return copied;
}

std::string CheckIntegrity(const std::string& path) {
  std::string err;
  auto db = Database::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, err);
  if (db == nullptr) return fmt::format("opening {}: {}", path, err);
  std::string found;
  auto join = [](void* out, int columns, char** values, char**) -> int {
    auto* text = static_cast<std::string*>(out);
    if (!text->empty()) *text += "; ";
    *text += columns > 0 && values[0] != nullptr ? values[0] : "NULL";
    return 0;
  };
  char* msg = nullptr;
  if (sqlite3_exec(db->handle(), "PRAGMA integrity_check", join, &found, &msg) != SQLITE_OK) {
    found = fmt::format("checking {}: {}", path, msg != nullptr ? msg : "failed");
  }
  sqlite3_free(msg);
  return found;
}

}  // namespace bix::store
