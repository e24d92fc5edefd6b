/*
 * Holds one read-only database open and checks at each Get that the path still names the same
 * file. The device and inode noted at the last open are compared with a fresh stat; a difference,
 * or a handle that reports itself outdated, leads to a new open. The pointer Get returns stays
 * owned here, so it must not be kept across another Get or OpenNow.
 */
#include "bix/web/live_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace bix::web {

LiveFile::LiveFile(std::string path, std::string bot_nick, std::ostream& log)
    : path_(std::move(path)), bot_nick_(std::move(bot_nick)), log_(log) {}

// The reason counts too: the same failure seen every second logs once, a changed error text logs
// again.
void LiveFile::Note(State is, const std::string& why) {
  if (is == last_ && why == last_why_) return;
  log_ << "bixbot-web: " << why << std::endl;
  last_ = is;
  last_why_ = why;
}

Result<bool> LiveFile::OpenNow() {
  // Nothing logged here: the caller says why it cannot start.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return Result<bool>::Error(fmt::format("cannot open {}: {}", path_, std::strerror(errno)));
  }
  // Opened after the stat: if the file is swapped in between, the older inode is noted and the
  // next Get opens again.
  auto opened = store::ReadOnlyDb::Open(path_, bot_nick_);
  if (!opened) return Result<bool>::Error(opened.error());
  db_ = std::move(*opened);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  last_ = State::Open;
  return true;
}

LiveFile::Got LiveFile::Get() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // Saved first, since closing the database may change errno.
    const int e = errno;
    db_.reset();
    const State is = e == ENOENT ? State::Missing : State::Unreadable;
    const std::string why =
        is == State::Missing
            ? fmt::format("{} is missing (No such file or directory): deleted, or not yet put back",
                          path_)
            : fmt::format("cannot open {}: {}", path_, std::strerror(e));
    Note(is, why);
    return {is, nullptr, why};
  }
  if (db_ != nullptr && st.st_dev == dev_ && st.st_ino == ino_ && !db_->Outdated()) {
    return {State::Open, db_.get(), {}};
  }
  const bool had = db_ != nullptr;
  db_.reset();
  auto opened = store::ReadOnlyDb::Open(path_, bot_nick_);
  if (!opened) {
    Note(State::Unreadable, opened.error());
    return {State::Unreadable, nullptr, opened.error()};
  }
  db_ = std::move(*opened);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (had || last_ != State::Open) {
    log_ << "bixbot-web: " << path_
         << (last_ == State::Missing ? " is back; opened"
             : had                   ? " was replaced; opened anew"
                                     : " opened")
         << std::endl;
  }
  last_ = State::Open;
  last_why_.clear();
  return {State::Open, db_.get(), {}};
}

}  // namespace bix::web
