// A fresh directory, removed with everything in it when the object goes away.
//
// By default it is made on a tmpfs when the machine has one with room to spare
// (/dev/shm, or $XDG_RUNTIME_DIR), so that tests whose point is not the disk do
// not wait for fsync; otherwise, and for TempDir(TempDir::kOnDisk), under
// $TMPDIR (or /tmp). Tests of what the disk does (a process killed while it
// writes, a directory that turns read-only) ask for kOnDisk.
#pragma once

#include <string>

namespace bix::testing {

class TempDir {
 public:
  enum Where { kFast, kOnDisk };
  explicit TempDir(Where where = kFast);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Where a kFast TempDir is made: a tmpfs base directory, or $TMPDIR (/tmp).
std::string FastTempBase();

}  // namespace bix::testing
