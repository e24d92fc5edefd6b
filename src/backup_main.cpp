// bixbot-backup: a consistent copy of the live bix.db beside the running
// bot, checked, named by its time and rotated (bix/backup/backup_job.h).
//
//   bixbot-backup [database]     (default: bix.db in the working directory)
//
// Settings from the environment: BIX_BACKUP_DIR, BIX_BACKUP_KEEP. Exit
// status 0 with one line on standard output once the copy is in place; 1
// when it could not be made (the reason on standard error); 2 after a usage
// error, -h or a refused setting.
#include <iostream>
#include <optional>
#include <string>

#include "bix/backup/backup_job.h"
#include "bix/core/clock.h"
#include "bix/core/settings_table.h"

namespace {

int Usage(const char* name) {
  std::cerr << "Usage of " << name << ":\n  " << name
            << " [database]   (default bix.db)\nSettings: BIX_BACKUP_DIR, BIX_BACKUP_KEEP, see man "
               "bixbot\n"
            << std::flush;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = "bixbot-backup";
  std::optional<std::string> source;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] == '-' || source) return Usage(name);
    source = arg;
  }
  auto made = bix::backup::MakeBackupSettings(bix::ProcessEnvironment());
  if (!made) {
    std::cerr << made.error() << "\n" << std::flush;
    return 2;
  }
  // A BIX_ variable that is no program's setting is most likely a typo.
  for (const std::string& note : bix::UnknownSettingNotes(bix::ProcessEnvironmentNames())) {
    std::cerr << name << ": " << note << "\n";
  }
  bix::backup::BackupSettings settings = *made;
  if (source) settings.Source = *source;

  bix::SystemClock clock;
  auto done = bix::backup::RunBackup(settings, clock);
  if (!done) {
    std::cerr << name << ": " << done.error() << "\n" << std::flush;
    return 1;
  }
  const bix::store::CopyStats& s = done->Stats;
  std::cout << "backup " << done->Path << ": " << s.Pages << " pages, " << s.Bytes
            << " bytes, read in " << static_cast<long>(s.ReadMs) << " ms, synced in "
            << static_cast<long>(s.SyncMs) << " ms, integrity ok; " << done->Kept << " kept";
  for (const std::string& r : done->Removed) std::cout << ", removed " << r;
  if (done->HasLedger) std::cout << "; ledger: " << done->LedgerRecords << " records checked";
  std::cout << "\n" << std::flush;
  // The copy is kept, and so is every older one: the operator looks.
  if (!done->Unbalanced.empty()) {
    for (const std::string& line : done->Unbalanced) std::cerr << name << ": " << line << "\n";
    std::cerr << name << ": " << done->Unbalanced.size() << " of " << done->LedgerRecords
              << " records do not add up to their coins in the ledger; no older copy was removed\n"
              << std::flush;
    return 1;
  }
  return 0;
}
