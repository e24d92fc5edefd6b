#include "bix/backup/backup_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "bix/core/utf8_valid.h"
#include "bix/store/ledger.h"
#include "bix/store/sqlite.h"

namespace bix::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "bix-";
constexpr std::string_view kSuffix = ".db";
constexpr std::string_view kPartial = ".partial";
// "2026-12-20T193512Z": digits where the shape has '0'.
constexpr std::string_view kStampShape = "0000-00-00T000000Z";

// The directory's entry on the disk too, after a rename in it.
void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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

std::string CopyName(WallTime t) {
  const time_t sec = static_cast<time_t>(t.Sec);
  std::tm utc{};
  gmtime_r(&sec, &utc);
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}{:02}{:02}Z{}", kPrefix, utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, kSuffix);
}

bool IsCopyName(std::string_view name) {
  if (name.size() != kPrefix.size() + kStampShape.size() + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view stamp = name.substr(kPrefix.size(), kStampShape.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    if (kStampShape[i] == '0' ? !digit : stamp[i] != kStampShape[i]) return false;
  }
  return true;
}

Result<BackupReport> RunBackup(const BackupSettings& settings, Clock& clock,
                               const store::CopyOptions& copy) {
  using R = Result<BackupReport>;
  std::error_code ec;
  // A failed run leaves nothing: neither a copy nor the directories it made.
  const std::vector<fs::path> made = MissingDirs(settings.Dir);
  auto fail = [&made](std::string text) {
    std::error_code ignored;
    for (const fs::path& dir : made) fs::remove(dir, ignored);  // only while empty
    return R::Error(std::move(text));
  };
  // A directory made here is its owner's alone; one that exists keeps its mode.
  if (fs::create_directories(settings.Dir, ec)) {
    fs::permissions(settings.Dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return fail(fmt::format("making {}: {}", settings.Dir, ec.message()));

  // One listing, before anything is written: the copies to keep or remove,
  // and what an earlier run that was stopped midway left.
  std::vector<DirEntry> entries;
  if (!ListDir(settings.Dir, entries, ec)) {
    return fail(fmt::format("listing {}: {}", settings.Dir, ec.message()));
  }
  std::vector<std::string> copies;
  for (const DirEntry& e : entries) {
    if (e.Name.ends_with(kPartial) &&
        IsCopyName(std::string_view(e.Name).substr(0, e.Name.size() - kPartial.size()))) {
      fs::remove(fs::path(settings.Dir) / e.Name, ec);
    } else if (IsCopyName(e.Name) && e.Regular) {
      copies.push_back(e.Name);
    }
  }

  BackupReport report;
  const std::string name = CopyName(clock.Now());
  report.Path = (fs::path(settings.Dir) / name).string();
  if (fs::exists(report.Path, ec)) return fail(report.Path + " exists already");
  const std::string partial = report.Path + std::string(kPartial);
  Result<store::CopyStats> copied = store::CopyLiveDatabase(settings.Source, partial, copy);
  if (!copied) return fail(copied.error());
  report.Stats = *copied;
  if (std::string check = store::CheckIntegrity(partial); check != "ok") {
    fs::remove(partial, ec);
    return fail(
        fmt::format("the copy of {} fails its integrity check: {}", settings.Source, check));
  }
  // The ledger's sums, on the copy: one state of the file.
  {
    std::string err;
    auto db = store::Database::Open(partial, SQLITE_OPEN_READONLY, err);
    Result<bool> has = db ? store::LedgerReader(*db).Exists() : Result<bool>::Error(err);
    Result<store::LedgerCheck> check = has && *has
                                           ? store::LedgerReader(*db).Check()
                                           : Result<store::LedgerCheck>(store::LedgerCheck{});
    if (!has || !check) {
      const std::string why = !has ? has.error() : check.error();
      db.reset();
      fs::remove(partial, ec);
      return fail(
          fmt::format("the ledger of the copy of {} cannot be checked: {}", settings.Source, why));
    }
    report.HasLedger = *has;
    report.LedgerRecords = check->Checked;
    for (const store::LedgerMismatch& m : check->Mismatches) {
      report.Unbalanced.push_back(EscapeControls(store::MismatchText(m)));
    }
  }
  fs::rename(partial, report.Path, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(partial, ec);
    return fail(fmt::format("renaming the copy to {}: {}", report.Path, why));
  }
  SyncDir(settings.Dir);

  copies.push_back(name);
  std::sort(copies.begin(), copies.end());
  const size_t keep =
      report.Unbalanced.empty() ? static_cast<size_t>(std::max(settings.Keep, 1)) : copies.size();
  for (size_t i = 0; i + keep < copies.size(); ++i) {
    if (fs::remove(fs::path(settings.Dir) / copies[i], ec)) report.Removed.push_back(copies[i]);
  }
  report.Kept = copies.size() - report.Removed.size();
  return report;
}

}  // namespace bix::backup
