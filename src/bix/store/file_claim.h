// One bot per database file. FileClaim checks that this user can write the
// file (when it is there) and the directory that holds it (the journal is
// made there), then takes an exclusive advisory lock (flock) on
// "<file>.lock" beside it and writes this process's id into that file, so a
// second bot on the same file learns who holds it. The lock lasts as long as
// the claim; the lock file stays (removing it would let a bot that opened it
// before the removal and one that makes it afresh both hold a lock).
#pragma once

#include <string>

#include "bix/core/result.h"

namespace bix::store {

class FileClaim {
 public:
  // Fails, with a text naming the file, when the file or its directory is
  // read-only for this user, when the lock file cannot be opened, or when
  // another process holds the lock (the text then names its id, as written
  // in the lock file). Nothing is written to `db_path` itself.
  static Result<FileClaim> Take(const std::string& db_path);

  FileClaim(FileClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileClaim& operator=(FileClaim&& other) noexcept;
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim();

  // "<db_path>.lock".
  static std::string LockPath(const std::string& db_path) { return db_path + ".lock"; }

 private:
  explicit FileClaim(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace bix::store
