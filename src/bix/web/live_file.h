// LiveFile: the bix.db the page shows, always the one at its path now. Each
// Get (every request, and the server's idle tick each second) looks at the
// path (device and inode): a file put in its place (a
// restore, a copy moved over it) is opened anew, a deleted one is let go,
// and one that comes back is opened again. Each change is logged once, as
// it is noticed.
//
// Single-threaded: the site's reader calls it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>

#include "bix/core/result.h"
#include "bix/store/read_only.h"

namespace bix::web {

class LiveFile {
 public:
  // `log` gets one line per change noticed.
  LiveFile(std::string path, std::string bot_nick, std::ostream& log);

  enum class State { Open, Missing, Unreadable };
  struct Got {
    State Is = State::Missing;
    store::ReadOnlyDb* Db = nullptr;  // when Open
    std::string Why;                  // when not: what to tell the reader
  };
  // The file at the path, opened; or why there is none.
  Got Get();
  // Opens the file now; the error text when it cannot (for the start).
  Result<bool> OpenNow();
  const std::string& path() const { return path_; }

 private:
  void Note(State is, const std::string& why);
  std::string path_;
  std::string bot_nick_;
  std::ostream& log_;
  std::unique_ptr<store::ReadOnlyDb> db_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  State last_ = State::Open;
  std::string last_why_;
};

}  // namespace bix::web
