// One bot per database file. FileClaim checks that this user can write the
// file (when it is there) and the directory that holds it (the journal is
// made there), then takes two exclusive advisory locks (flock):
//
//  - on "<file>.lock" beside it, into which it writes this process's id, so
//    a second bot on the same name learns who holds it. The lock file is
//    opened without following a symbolic link and used only when it is a
//    regular file of this user: anything else planted there (a symbolic
//    link, a fifo, another user's file) is refused, named and left as it is;
//    one with other names (a hard link) is locked but never written. The
//    lock file stays (removing it would let a bot that opened it before the
//    removal and one that makes it afresh both hold a lock);
//  - on the database file itself, by what it is (its device and inode), so a
//    second bot that reaches the same file by another name (a hard link, a
//    bind mount, a symbolic link) is refused too. A file made after the claim
//    is locked by HoldFile once it is there.
//
// The locks last as long as the claim. bixbot-backup's restore takes the
// same claim, so a bot and a restore never meet on one file.
#pragma once

#include <string>

#include "bix/core/result.h"

namespace bix::store {

class FileClaim {
 public:
  // Fails, with a text naming the file, when the file or its directory is
  // read-only for this user, when the lock file cannot be opened or is no
  // regular file of this user's, or when another process holds the name's
  // lock or the file's (the text then names its id: the one written in the
  // lock file, or the holder of the file's lock). Nothing is written to
  // `db_path` itself.
  static Result<FileClaim> Take(const std::string& db_path);

  // Locks the file at `db_path` by what it is, when Take found nothing
  // there and it has been made since; nothing when it already holds it.
  // Empty on success, else the refusal's text (another process holds the
  // file under another name).
  std::string HoldFile(const std::string& db_path);

  FileClaim(FileClaim&& other) noexcept : lock_fd_(other.lock_fd_), file_fd_(other.file_fd_) {
    other.lock_fd_ = other.file_fd_ = -1;
  }
  FileClaim& operator=(FileClaim&& other) noexcept;
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim();

  // "<db_path>.lock".
  static std::string LockPath(const std::string& db_path) { return db_path + ".lock"; }

 private:
  explicit FileClaim(int lock_fd) : lock_fd_(lock_fd) {}
  void Release();
  int lock_fd_ = -1;
  int file_fd_ = -1;  // the database file's own lock; -1 while it is not there
};

}  // namespace bix::store
