// bixbot-backup's work: its settings from the environment, the names of the
// copies, one backup (copied beside the running bot, checked, put in place)
// and the rotation that keeps the newest copies.
#pragma once

#include <cstdint>
#include <functional>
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

// What CheckCopy found in a copy.
struct CopyCheck {
  // Why the file is no sound copy of the bot's file; empty when it is.
  std::string Fault;
  // The coin ledger (ledger.h): whether the copy has one, the records
  // checked, and one line for each record whose rows do not add up to its
  // coins. An unbalanced copy is still a sound copy: it is the file as it
  // was, and the operator is told.
  bool HasLedger = false;
  int64_t LedgerRecords = 0;
  std::vector<std::string> Unbalanced;
};

// Checks the file at `path` as a copy of the bot's file: sound when PRAGMA
// integrity_check says "ok", it holds the bot's tables and its ledger (when
// it has one) can be read to its end; and the ledger's sums. Every copy made
// or restored passes it.
CopyCheck CheckCopy(const std::string& path);

// Whether the file at `path` is a database of the bot's shape (an SQLite
// file with the bot's tables), as each copy this tool made is: what
// retention counts. Reads the schema only.
bool IsBotDatabase(const std::string& path);

// The lock file in the backup directory that makes two runs take turns.
inline constexpr std::string_view kBackupLockName = ".bixbot-backup.lock";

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

// Where RunBackup says what the operator should know and the run goes on
// all the same (standard error): a run it waits for, the names it leaves
// alone.
using NoteSink = std::function<void(const std::string&)>;

// Lists the directory (made when missing, mode 0700), copies the live file
// into "<name>.partial" there, checks the copy (CheckCopy), renames it to its
// name, and removes the oldest copies beyond Keep: of the copies of the
// bot's file named for a time before the new one, never the new one itself.
// A name of a later time (a clock set back, a file put there) and a file by
// a copy's name that is no copy of the bot's file are named in the notes and
// left alone. Two runs on one directory take turns (kBackupLockName; the
// later notes whom it waited for). A run that fails (the listing, the copy,
// its check, the rename, keeping the new copy) leaves nothing behind,
// neither a copy nor a directory it made, and removes no older copy.
// `clock` names the copy.
// The copy's coin ledger is checked too (CheckCopy): a copy whose records do
// not all add up is kept and named in the report (Unbalanced), and then no
// older copy is removed, since those may be from before the change that
// broke the sums.
Result<BackupReport> RunBackup(const BackupSettings& settings, Clock& clock,
                               const store::CopyOptions& copy = {}, const NoteSink& note = {});

struct RestoreReport {
  store::CopyStats Stats;
  std::vector<std::string> Removed;  // the replaced file's side files, removed
  // The restored copy's ledger, as CheckCopy found it: an unbalanced copy is
  // restored all the same, and its records named here.
  bool HasLedger = false;
  int64_t LedgerRecords = 0;
  std::vector<std::string> Unbalanced;
};

// Puts the copy at `copy` in place of the database at `target`: claims the
// file as a bot does (refused while a bot holds it, under any name), copies
// the copy beside the target ("<target>.restore"), checks it (CheckCopy),
// gives it the replaced file's owner and mode, removes the replaced file's
// journal and log files (which would otherwise be applied to the restored
// file, or undo it), and renames it over the target. Fails, with the
// target as it was, when anything before the rename fails. A backup running
// in `backup_dir` (when there is one) ends first, and one started meanwhile
// waits: a copy's connection to the replaced file must not outlive it.
Result<RestoreReport> RunRestore(const std::string& copy, const std::string& target,
                                 const std::string& backup_dir = {}, const NoteSink& note = {});

}  // namespace bix::backup
