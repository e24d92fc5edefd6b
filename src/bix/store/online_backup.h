// A consistent copy of a live bix.db, taken beside the bot through SQLite's
// online backup, and the check of a copy.
//
// The copy holds one read transaction on the file from its first page to
// its last, so it is the file exactly as one commit left it (one command's
// transaction: a command boundary), however the bot writes meanwhile. With
// the write-ahead log that read never blocks the bot's commits; with the
// rollback journal the bot's next commit waits until the copy is done (its
// busy timeout is 5 s), so the copy is read in one step, written without
// journal or sync, and synced after the read has ended. It takes no lock of the bot's other than
// SQLite's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bix/core/result.h"

namespace bix::store {

struct CopyOptions {
  // Pages copied per step of the backup, all steps in one read transaction.
  // 0: with the rollback journal the whole file in one step, as the bot's
  // writes wait meanwhile; with WAL 1024 pages (4 MB) a step, each synced
  // and followed by a pause of WalPauseMs, so that the copy's writes reach
  // the disk a little at a time and the bot's own syncs do not queue behind
  // the whole file's.
  int PagesPerStep = 0;
  int WalPauseMs = 10;
  // How long the copy waits for the bot's write lock to go before it can
  // start reading.
  int BusyTimeoutMs = 10000;
  // Called after each step but the last with the pages still to copy and
  // the file's page count (tests write to the file from here).
  std::function<void(int remaining, int total)> BetweenSteps;
};

struct CopyStats {
  int64_t Pages = 0;
  int64_t Bytes = 0;
  double ReadMs = 0;  // the read transaction on the source: its start to its end
  double SyncMs = 0;  // the copy's sync afterwards
};

// Copies the database at `source` (which must exist; it is opened read-write
// without creating, as every connection may have to recover it, and is not
// written) to `dest`, which must not exist: a file in the rollback-journal
// mode, synced, whatever the source's mode. A failure removes what was
// written of `dest`.
Result<CopyStats> CopyLiveDatabase(const std::string& source, const std::string& dest,
                                   const CopyOptions& options = {});

// "ok", or what PRAGMA integrity_check on the file at `path` found (its
// lines joined by "; "), or the text of why it could not be read.
std::string CheckIntegrity(const std::string& path);

}  // namespace bix::store
