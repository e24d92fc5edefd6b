#include "bix/backup/backup_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "bix/core/utf8_valid.h"
#include "bix/store/file_claim.h"
#include "bix/store/ledger.h"
#include "bix/store/sqlite.h"

namespace bix::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "bix-";
constexpr std::string_view kSuffix = ".db";
// Added after the whole name, so an unfinished copy does not end in ".db" and rotation does not
// count it.
constexpr std::string_view kPartial = ".partial";
// "2026-12-20T193512Z": digits where the shape has '0'.
constexpr std::string_view kStampShape = "0000-00-00T000000Z";

// The directory's entry on the disk too, after a rename in it; false with
// `err` when it could not be synced.
bool SyncDir(const std::string& dir, std::string& err) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    err = fmt::format("syncing the directory {}: {}", dir, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// The directory part of `path` ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The backup directory's turn: an exclusive flock on kBackupLockName there,
// held while it lives; a run that finds it taken says so and waits.
class DirTurn {
 public:
  ~DirTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // False with `err` when the lock file cannot be used.
  bool Take(const std::string& dir, const NoteSink& note, std::string& err) {
    path_ = (fs::path(dir) / kBackupLockName).string();
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    // Made by root (a restore, a backup by hand): the directory's owner's,
    // so that the service's runs can take their turn after.
    struct stat owner {};
    if (fd_ >= 0 && ::geteuid() == 0 && ::stat(dir.c_str(), &owner) == 0 && owner.st_uid != 0) {
      [[maybe_unused]] const int rc = ::fchown(fd_, owner.st_uid, owner.st_gid);
    }
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), kFlags);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      err = fmt::format("opening {}: {}", path_, std::strerror(errno));
      return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      err = fmt::format("{} is no regular file of its own; remove it", path_);
      return false;
    }
    if (Lock(LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        err = fmt::format("locking {}: {}", path_, std::strerror(errno));
        return false;
      }
      char pid[32] = {};
      const ssize_t n = ::pread(fd_, pid, sizeof pid - 1, 0);
      std::string holder(pid, n > 0 ? static_cast<size_t>(n) : 0);
      while (!holder.empty() && holder.back() == '\n') holder.pop_back();
      if (holder.find_first_not_of("0123456789") != std::string::npos) holder.clear();
      if (note) {
        note(fmt::format("another backup is running in {} ({}); waiting for it to end", dir,
                         holder.empty() ? "process id unknown" : "process " + holder));
      }
      if (Lock(LOCK_EX) != 0) {
        err = fmt::format("locking {}: {}", path_, std::strerror(errno));
        return false;
      }
    }
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
      err = fmt::format("writing {}: {}", path_, std::strerror(errno));
      return false;
    }
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  int Lock(int how) {
    int rc;
    while ((rc = ::flock(fd_, how)) != 0 && errno == EINTR) {
    }
    return rc;
  }
  std::string path_;
  int fd_ = -1;
};

// `dir` and every directory above it that is not there, deepest first: what
// making `dir` makes.
std::vector<fs::path> MissingDirs(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::path p = fs::path(dir); !p.empty(); p = p.parent_path()) {
    if (!p.has_filename()) continue;  // "a/b/": the same directory as "a/b"
    if (fs::exists(p, ec) || ec) break;
    out.push_back(p);
  }
  return out;
}

struct DirEntry {
  std::string Name;
  bool Regular = false;
};

// Every entry of `dir`; false with `ec` when it cannot be listed to its end.
bool ListDir(const std::string& dir, std::vector<DirEntry>& out, std::error_code& ec) {
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    out.push_back({it->path().filename().string(), it->is_regular_file(type_ec)});
  }
  return !ec;
}

}  // namespace

Result<BackupSettings> MakeBackupSettings(const EnvLookup& env) {
  BackupSettings s;
  const SettingRow table[] = {
      {"BIX_BACKUP_DIR", TextSetting(s.Dir)},
      {"BIX_BACKUP_KEEP", NumberSetting(s.Keep, 1, 1000000)},
  };
  if (std::string refused = ReadSettings(table, env); !refused.empty()) {
    return Result<BackupSettings>::Error(std::move(refused));
  }
  return s;
}

// The zero padding gives fixed widths, which the sorting of names relies on. Names go down to the
// second, so two copies within one second would share a name.
std::string CopyName(WallTime t) {
  const time_t sec = static_cast<time_t>(t.Sec);
  std::tm utc{};
  gmtime_r(&sec, &utc);
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}{:02}{:02}Z{}", kPrefix, utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, kSuffix);
}

bool IsCopyName(std::string_view name) {
  // The length is tested first (4 + 18 + 3 = 25), so the stamp and its shape can be walked with
  // one index.
  if (name.size() != kPrefix.size() + kStampShape.size() + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view stamp = name.substr(kPrefix.size(), kStampShape.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    // Tests the shape and not the calendar: "bix-9999-99-99T999999Z.db" passes too.
    if (kStampShape[i] == '0' ? !digit : stamp[i] != kStampShape[i]) return false;
  }
  return true;
}

CopyCheck CheckCopy(const std::string& path) {
  CopyCheck out;
  if (std::string check = store::CheckIntegrity(path); check != "ok") {
    out.Fault = "integrity check: " + check;
    return out;
  }
  if (!IsBotDatabase(path)) {
    out.Fault = "it holds no `players` and `actions` tables: no copy of bix.db";
    return out;
  }
  // The ledger's sums, in one read of the copy.
  std::string err;
  auto db = store::Database::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, err);
  Result<bool> has = db ? store::LedgerReader(*db).Exists() : Result<bool>::Error(err);
  Result<store::LedgerCheck> check = has && *has ? store::LedgerReader(*db).Check()
                                                 : Result<store::LedgerCheck>(store::LedgerCheck{});
  if (!has || !check) {
    out.Fault = "its ledger cannot be checked: " + (!has ? has.error() : check.error());
    return out;
  }
  out.HasLedger = *has;
  out.LedgerRecords = check->Checked;
  for (const store::LedgerMismatch& m : check->Mismatches) {
    out.Unbalanced.push_back(EscapeControls(store::MismatchText(m)));
  }
  return out;
}

bool IsBotDatabase(const std::string& path) {
  std::string err;
  auto db = store::Database::Open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, err);
  if (db == nullptr) return false;
  const std::optional<std::string> tables = db->QueryQuiet(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('players', 'actions')",
      err);
  return tables && *tables == "2";
}

Result<BackupReport> RunBackup(const BackupSettings& settings, Clock& clock,
                               const store::CopyOptions& copy, const NoteSink& note) {
  using R = Result<BackupReport>;
  std::error_code ec;
  // A failed run leaves nothing: neither a copy nor the directories it made.
  const std::vector<fs::path> made = MissingDirs(settings.Dir);
  DirTurn turn;
  auto fail = [&made, &turn](std::string text) {
    std::error_code ignored;
    if (!made.empty() && !turn.path().empty()) fs::remove(turn.path(), ignored);
    for (const fs::path& dir : made) fs::remove(dir, ignored);  // only while empty
    return R::Error(std::move(text));
  };
  // A directory made here is its owner's alone; one that exists keeps its mode.
  if (fs::create_directories(settings.Dir, ec)) {
    fs::permissions(settings.Dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return fail(fmt::format("making {}: {}", settings.Dir, ec.message()));
  // One run at a time in the directory: another's copy in the making is not
  // a leftover to remove, and its rotation and ours would miscount.
  if (std::string err; !turn.Take(settings.Dir, note, err)) return fail(err);

  // One listing, before anything is written: the copies to keep or remove,
  // and what an earlier run that was stopped midway left.
  std::vector<DirEntry> entries;
  if (!ListDir(settings.Dir, entries, ec)) {
    return fail(fmt::format("listing {}: {}", settings.Dir, ec.message()));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  BackupReport report;
  const std::string name = CopyName(clock.Now());
  report.Path = (fs::path(settings.Dir) / name).string();
  std::vector<std::string> copies;
  std::vector<std::string> left_alone;  // said once the new copy is in place
  for (const DirEntry& e : entries) {
    const std::string path = (fs::path(settings.Dir) / e.Name).string();
    if (e.Name.ends_with(kPartial) &&
        IsCopyName(std::string_view(e.Name).substr(0, e.Name.size() - kPartial.size()))) {
      fs::remove(path, ec);
    } else if (!IsCopyName(e.Name) || e.Name == name) {
      continue;
    } else if (e.Name > name) {
      // Removing by name would take the newest copies for the oldest ones.
      left_alone.push_back(fmt::format(
          "{} is named for a time after this copy's (a clock set back, or a file put there); "
          "it is left as it is and not counted",
          EscapeControls(path)));
    } else if (!e.Regular || !IsBotDatabase(path)) {
      left_alone.push_back(
          fmt::format("{} is no copy of the bot's file; it is left as it is and not counted",
                      EscapeControls(path)));
    } else {
      copies.push_back(e.Name);
    }
  }

  if (fs::exists(fs::symlink_status(report.Path, ec))) {
    return fail(report.Path + " exists already");
  }
  const std::string partial = report.Path + std::string(kPartial);
  Result<store::CopyStats> copied = store::CopyLiveDatabase(settings.Source, partial, copy);
  if (!copied) return fail(copied.error());
  report.Stats = *copied;
  CopyCheck check = CheckCopy(partial);
  if (!check.Fault.empty()) {
    fs::remove(partial, ec);
    return fail(fmt::format("the copy of {} fails its check: {}", settings.Source, check.Fault));
  }
  report.HasLedger = check.HasLedger;
  report.LedgerRecords = check.LedgerRecords;
  report.Unbalanced = std::move(check.Unbalanced);
  fs::rename(partial, report.Path, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(partial, ec);
    return fail(fmt::format("renaming the copy to {}: {}", report.Path, why));
  }
  if (std::string err; !SyncDir(settings.Dir, err)) {
    fs::remove(report.Path, ec);
    return fail(err);
  }
  if (note) {
    for (const std::string& line : left_alone) note(line);
  }

  // The oldest copies go, never the one just made: it is the newest there is.
  std::sort(copies.begin(), copies.end());
  const size_t keep_older = report.Unbalanced.empty()
                                ? static_cast<size_t>(std::max(settings.Keep, 1)) - 1
                                : copies.size();
  for (size_t i = 0; i + keep_older < copies.size(); ++i) {
    if (fs::remove(fs::path(settings.Dir) / copies[i], ec)) report.Removed.push_back(copies[i]);
  }
  report.Kept = copies.size() + 1 - report.Removed.size();
  struct stat st {};
  if (::stat(report.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return R::Error(fmt::format("the new copy {} is gone: {}", report.Path,
                                std::strerror(errno != 0 ? errno : ENOENT)));
  }
  return report;
}

Result<RestoreReport> RunRestore(const std::string& copy, const std::string& target,
                                 const std::string& backup_dir, const NoteSink& note) {
  using R = Result<RestoreReport>;
  std::error_code ec;
  DirTurn turn;
  if (std::string err; !backup_dir.empty() && fs::is_directory(backup_dir, ec) &&
                       !turn.Take(backup_dir, note, err)) {
    return R::Error(err);
  }
  // As a bot claims it: refused while a bot runs on the file, by any name;
  // and a bot that starts meanwhile is refused until the file is in place.
  Result<store::FileClaim> claim = store::FileClaim::Take(target);
  if (!claim) return R::Error(claim.error());

  struct stat copy_st {};
  if (::stat(copy.c_str(), &copy_st) != 0 || !S_ISREG(copy_st.st_mode)) {
    return R::Error(fmt::format("{}: no such copy", copy));
  }
  // The copy is copied rather than moved: it stays as it is, and what is put
  // in place is one file in the rollback-journal mode, whatever it was.
  const std::string staged = target + ".restore";
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(staged + suffix, ec);
  Result<store::CopyStats> copied = store::CopyLiveDatabase(copy, staged);
  if (!copied) return R::Error(copied.error());
  auto fail = [&](std::string text) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return R::Error(std::move(text));
  };
  CopyCheck check = CheckCopy(staged);
  if (!check.Fault.empty()) {
    return fail(
        fmt::format("{} is no sound copy: {}; {} is left as it was", copy, check.Fault, target));
  }
  // The restored file gets the owner and mode of the one it replaces (the
  // bot's user, when root restores), else of its directory's owner.
  struct stat old_st {};
  const bool replaces = ::stat(target.c_str(), &old_st) == 0;
  if (!replaces && ::stat(DirectoryOf(target).c_str(), &old_st) == 0) {
    old_st.st_mode = S_IFREG | 0600;
  }
  if (old_st.st_mode != 0) {
    if (::geteuid() == 0 && ::chown(staged.c_str(), old_st.st_uid, old_st.st_gid) != 0) {
      return fail(fmt::format("giving {} its owner: {}", staged, std::strerror(errno)));
    }
    if (::chmod(staged.c_str(), old_st.st_mode & 07777) != 0) {
      return fail(fmt::format("giving {} its mode: {}", staged, std::strerror(errno)));
    }
  }
  // The replaced file's rollback journal or log would be applied to the
  // restored file when it is next opened (a log with pages of the old file
  // undoes the restore): they go first, and nothing remakes them, since no
  // bot runs on the file.
  RestoreReport report;
  report.Stats = *copied;
  report.HasLedger = check.HasLedger;
  report.LedgerRecords = check.LedgerRecords;
  report.Unbalanced = std::move(check.Unbalanced);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = target + suffix;
    if (fs::remove(side, ec)) {
      report.Removed.push_back(fs::path(side).filename().string());
    } else if (ec) {
      return fail(fmt::format("removing {}: {}; {} is left as it was", side, ec.message(), target));
    }
  }
  fs::rename(staged, target, ec);
  if (ec) return fail(fmt::format("putting the copy in place of {}: {}", target, ec.message()));
  if (std::string err; !SyncDir(DirectoryOf(target), err)) {
    return R::Error(fmt::format("{} is restored, but {}", target, err));
  }
  return report;
}

}  // namespace bix::backup
