// bixbot-backup's work: its settings from the environment, the names of the
// copies, one backup (copied beside the running bot, checked, put in place)
// and the rotation that keeps the newest copies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bix/core/clock.h"
#include "bix/core/result.h"
#include "bix/core/settings_table.h"
#include "bix/store/online_backup.h"

namespace bix::backup {

struct BackupSettings {
  std::string Source = "bix.db";  // the live file
  std::string Dir = "backups";    // BIX_BACKUP_DIR: where the copies go
  int Keep = 7;                   // BIX_BACKUP_KEEP: copies kept, the newest
};

// The defaults with BIX_BACKUP_DIR and BIX_BACKUP_KEEP laid over them (unset
// or empty: the default), by the table of kBackupSettingNames. Fails with one
// line naming the refused variable, its value and the rule, as the bot's
// settings do.
Result<BackupSettings> MakeBackupSettings(const EnvLookup& env);

// "bix-2026-12-20T193512Z.db": the copy made at `t`, in UTC, so the names
// sort as the times do.
std::string CopyName(WallTime t);
// True for a name CopyName makes; no other file of the directory is touched.
bool IsCopyName(std::string_view name);

struct BackupReport {
  std::string Path;  // the new copy
  store::CopyStats Stats;
  std::vector<std::string> Removed;  // older copies removed, oldest first
  size_t Kept = 0;                   // copies in the directory now
  // The coin ledger of the copy: whether it has one, the records checked,
  // and one line for each record whose rows do not add up to its coins.
  bool HasLedger = false;
  int64_t LedgerRecords = 0;
  std::vector<std::string> Unbalanced;
};

// Lists the directory (made when missing, mode 0700), copies the live file
// into "<name>.partial" there, checks the copy with PRAGMA integrity_check,
// renames it to its name, and removes the oldest copies beyond Keep (of
// those listed, and the new one). A run that fails (the listing, the copy,
// its check, the rename) leaves nothing behind, neither a copy nor a
// directory it made, and removes no older copy. `clock` names the copy.
// The copy's coin ledger is checked too (ledger.h): a copy whose records do
// not all add up is kept and named in the report (Unbalanced), and then no
// older copy is removed, since those may be from before the change that
// broke the sums.
Result<BackupReport> RunBackup(const BackupSettings& settings, Clock& clock,
                               const store::CopyOptions& copy = {});

}  // namespace bix::backup
