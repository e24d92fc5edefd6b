// bixbot-backup: a consistent copy of the live bix.db beside the running
// bot, checked, named by its time and rotated; or the restore of such a copy
// in place of bix.db while no bot runs on it (bix/backup/backup_job.h).
//
//   bixbot-backup [database]                 (default: bix.db in the working directory)
//   bixbot-backup --restore COPY [database]
//
// Settings from the environment: BIX_BACKUP_DIR, BIX_BACKUP_KEEP. Exit
// status 0 with one line on standard output once the copy is in place (or
// restored); 1 when it could not be made (the reason on standard error), or
// when it is in place but records of its coin ledger do not add up (named on
// standard error); 2 after a usage error, -h or a refused setting.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "bix/backup/backup_job.h"
#include "bix/core/clock.h"
#include "bix/core/settings_table.h"

namespace {

constexpr const char* kName = "bixbot-backup";

int Usage() {
  std::cerr << "Usage of " << kName << ":\n  " << kName << " [database]   (default bix.db)\n  "
            << kName
            << " --restore COPY [database]\nSettings: BIX_BACKUP_DIR, BIX_BACKUP_KEEP, see man "
               "bixbot\n"
            << std::flush;
  return 2;
}

void Note(const std::string& note) { std::cerr << kName << ": " << note << "\n" << std::flush; }

// The end of the report's line: the side files removed and the ledger's
// check; then the records that do not add up, on stderr, with `what_then`
// (what that means for the file or the copies). Status 1 when any does not.
template <class Done>
int EndReport(const Done& done, std::string_view what_then) {
  for (const std::string& r : done.Removed) std::cout << ", removed " << r;
  if (done.HasLedger) std::cout << "; ledger: " << done.LedgerRecords << " records checked";
  std::cout << "\n" << std::flush;
  if (done.Unbalanced.empty()) return 0;
  for (const std::string& line : done.Unbalanced) std::cerr << kName << ": " << line << "\n";
  std::cerr << kName << ": " << done.Unbalanced.size() << " of " << done.LedgerRecords << " records"
            << what_then << "\n"
            << std::flush;
  return 1;
}

int Restore(const std::string& copy, const bix::backup::BackupSettings& settings) {
  const std::string& target = settings.Source;
  auto done = bix::backup::RunRestore(copy, target, settings.Dir, Note);
  if (!done) {
    Note(done.error());
    return 1;
  }
  std::cout << "restored " << target << " from " << copy << ": " << done->Stats.Pages << " pages, "
            << done->Stats.Bytes << " bytes, integrity ok";
  // The copy is in place all the same: it is the file as it was.
  return EndReport(*done, " of the restored file do not add up to their coins in the ledger");
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> source, restore;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--restore" && !restore && !source && i + 1 < argc && argv[i + 1][0] != '\0') {
      restore = argv[++i];
      continue;
    }
    if (arg.empty() || arg[0] == '-' || source) return Usage();
    source = arg;
  }
  auto made = bix::backup::MakeBackupSettings(bix::ProcessEnvironment());
  if (!made) {
    std::cerr << made.error() << "\n" << std::flush;
    return 2;
  }
  // A BIX_ variable that is no program's setting is most likely a typo.
  for (const std::string& note : bix::UnknownSettingNotes(bix::ProcessEnvironmentNames())) {
    std::cerr << kName << ": " << note << "\n";
  }
  bix::backup::BackupSettings settings = *made;
  if (source) settings.Source = *source;
  if (restore) return Restore(*restore, settings);

  bix::SystemClock clock;
  auto done = bix::backup::RunBackup(settings, clock, {}, Note);
  if (!done) {
    Note(done.error());
    return 1;
  }
  const bix::store::CopyStats& s = done->Stats;
  std::cout << "backup " << done->Path << ": " << s.Pages << " pages, " << s.Bytes
            << " bytes, read in " << static_cast<long>(s.ReadMs) << " ms, synced in "
            << static_cast<long>(s.SyncMs) << " ms, integrity ok; " << done->Kept << " kept";
  // The copy is kept, and so is every older one: the operator looks.
  return EndReport(*done, " do not add up to their coins in the ledger; no older copy was removed");
}
