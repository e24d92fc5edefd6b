/*
 * Claims a database file for one process through a lock that lives as long as an open descriptor.
 * Take tests write access to the file and its directory, opens the lock file, locks it and, only
 * once locked, replaces its content with this process's id. A process that loses the lock reads
 * that id through HolderOf for its message. The FileClaim owns the descriptor as soon as it is
 * open, so the failure returns after that close it.
 */
#include "bix/store/file_claim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bix::store {
namespace {

// The directory part of `path` ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Other errors, such as a file removed since the stat, do not count as read-only and let Take go
// on.
bool ReadOnly(int err) { return err == EACCES || err == EROFS || err == EPERM; }

// The process id written in the lock file, or empty when it holds none.
std::string HolderOf(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Content other than digits counts as no id, so it is not shown as a process: "4711\n" gives
  // "4711", "abc" gives nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

Result<FileClaim> FileClaim::Take(const std::string& db_path) {
  // The effective ids decide, as they do for the writes that would follow;
  // a read-only mount answers EROFS even to root.
  struct stat st {};
  if (::stat(db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::faccessat(AT_FDCWD, db_path.c_str(), W_OK, AT_EACCESS) != 0 && ReadOnly(errno)) {
    return Result<FileClaim>::Error(
        fmt::format("{} is read-only for this user ({}); the bot writes "
                    "every command there, so it does not start",
                    db_path, std::strerror(errno)));
  }
  const std::string dir = DirectoryOf(db_path);
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && ReadOnly(errno)) {
    return Result<FileClaim>::Error(
        fmt::format("the directory {} of {} is read-only for this user ({}); the bot keeps the "
                    "file's journal and lock there, so it does not start",
                    dir, db_path, std::strerror(errno)));
  }

  const std::string lock_path = LockPath(db_path);
  // flock belongs to the open file, so a descriptor inherited by an executed program would keep
  // the lock after this claim ends; O_CLOEXEC prevents that.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Result<FileClaim>::Error(
        fmt::format("cannot open the lock file {}: {}", lock_path, std::strerror(errno)));
  }
  FileClaim claim(fd);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      return Result<FileClaim>::Error(
          fmt::format("cannot lock {}: {}", lock_path, std::strerror(err)));
    }
    // The holder locks before it writes its id, so there may be none to read yet.
    const std::string holder = HolderOf(fd);
    return Result<FileClaim>::Error(fmt::format(
        "{} is in use by another bixbot ({}, holding {}); one bot per file", db_path,
        holder.empty() ? std::string("process id unknown") : "process " + holder, lock_path));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  // Without the truncation a shorter id would leave the tail of a longer one: "99\n" over
  // "12345\n" reads "99\n45\n".
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Result<FileClaim>::Error(
        fmt::format("cannot write the lock file {}: {}", lock_path, std::strerror(errno)));
  }
  return claim;
}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released here. `other` gets -1 so that its destructor does not close
    // the descriptor taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileClaim::~FileClaim() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

}  // namespace bix::store
