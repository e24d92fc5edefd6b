#include "bix/backup/backup_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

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
  // A directory made here is its owner's alone; one that exists keeps its mode.
  if (fs::create_directories(settings.Dir, ec)) {
    fs::permissions(settings.Dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return R::Error(fmt::format("making {}: {}", settings.Dir, ec.message()));

  // What an earlier run that was stopped midway left.
  for (const auto& entry : fs::directory_iterator(settings.Dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(kPartial) && IsCopyName(name.substr(0, name.size() - kPartial.size()))) {
      fs::remove(entry.path(), ec);
    }
  }

  BackupReport report;
  report.Path = (fs::path(settings.Dir) / CopyName(clock.Now())).string();
  if (fs::exists(report.Path, ec)) return R::Error(report.Path + " exists already");
  const std::string partial = report.Path + std::string(kPartial);
  Result<store::CopyStats> copied = store::CopyLiveDatabase(settings.Source, partial, copy);
  if (!copied) return R::Error(copied.error());
  report.Stats = *copied;
  if (std::string check = store::CheckIntegrity(partial); check != "ok") {
    fs::remove(partial, ec);
    return R::Error(
        fmt::format("the copy of {} fails its integrity check: {}", settings.Source, check));
  }
  fs::rename(partial, report.Path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return R::Error(fmt::format("renaming the copy to {}: {}", report.Path, ec.message()));
  }
  SyncDir(settings.Dir);

  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(settings.Dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsCopyName(name) && entry.is_regular_file(ec)) copies.push_back(name);
  }
  std::sort(copies.begin(), copies.end());
  const size_t keep = static_cast<size_t>(std::max(settings.Keep, 1));
  for (size_t i = 0; i + keep < copies.size(); ++i) {
    if (fs::remove(fs::path(settings.Dir) / copies[i], ec)) report.Removed.push_back(copies[i]);
  }
  report.Kept = copies.size() - report.Removed.size();
  return report;
}

}  // namespace bix::backup
