#include "bix/store/file_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "bix/core/utf8_valid.h"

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

bool Exclusive(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

// Root (restoring a copy, say) may write the lock file of the user whose
// directory holds it: the bot's.
bool RootInOwnersDirectory(const std::string& lock_path, uid_t owner) {
  struct stat dir {};
  return ::geteuid() == 0 && ::stat(DirectoryOf(lock_path).c_str(), &dir) == 0 &&
         dir.st_uid == owner;
}

// Opens the lock file at `lock_path`: never through a symbolic link, and
// only when it is (or is made as) a regular file of this user (or, for
// root, of the directory's owner); the descriptor, or -1 with `err`. A
// refused lock file is left as it is, and so is what it points to.
int OpenLockFile(const std::string& lock_path, std::string& err) {
  // O_NONBLOCK: opening a fifo planted there must not wait for a writer.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(lock_path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  const bool made = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(lock_path.c_str(), kFlags);
  // Made by root (restoring a copy) in the bot's directory: the bot's own,
  // so that the bot can lock it after.
  struct stat dir {};
  if (made && ::geteuid() == 0 && ::stat(DirectoryOf(lock_path).c_str(), &dir) == 0 &&
      dir.st_uid != 0 && ::fchown(fd, dir.st_uid, dir.st_gid) != 0) {
    err = fmt::format("cannot give the lock file {} to its directory's owner: {}", lock_path,
                      std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (fd < 0) {
    const int open_err = errno;
    struct stat st {};
    if (open_err == ELOOP && ::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(lock_path.c_str(), target, sizeof target - 1);
      err = fmt::format(
          "the lock file {} is a symbolic link (to {}); the bot never writes through one, so it "
          "does not start: remove the link",
          lock_path,
          n > 0 ? EscapeControls(std::string_view(target, static_cast<size_t>(n))) : "?");
    } else {
      err = fmt::format("cannot open the lock file {}: {}", lock_path, std::strerror(open_err));
    }
    return -1;
  }
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = fmt::format("cannot open the lock file {}: {}", lock_path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    refused =
        fmt::format("the lock file {} is {}, not a regular file; the bot does not start: remove it",
                    lock_path, KindOf(st.st_mode));
  } else if (st.st_uid != ::geteuid() && !RootInOwnersDirectory(lock_path, st.st_uid)) {
    refused = fmt::format(
        "the lock file {} belongs to user {}, not to this user ({}); the bot writes only a lock "
        "file of its own, so it does not start: run the bot as that user, or remove the file",
        lock_path, st.st_uid, ::geteuid());
  }
  if (!refused.empty()) {
    ::close(fd);
    err = std::move(refused);
    return -1;
  }
  // Regular: from here on reads and writes may wait for the disk.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

struct FileId {
  unsigned Major = 0, Minor = 0;
  unsigned long long Inode = 0;
  bool operator<(const FileId& o) const {
    return std::tie(Major, Minor, Inode) < std::tie(o.Major, o.Minor, o.Inode);
  }
  bool operator==(const FileId& o) const = default;
};

FileId IdOf(const struct stat& st) {
  return {major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// Who holds a flock on `file`, as /proc/locks tells it: the process id (0
// when it is not to be seen) and every file that process holds a flock on.
pid_t FlockHolder(const FileId& file, std::set<FileId>& held) {
  std::ifstream locks("/proc/locks");
  std::vector<std::pair<pid_t, FileId>> all;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, kind, advisory, access, id;
    long pid = 0;
    in >> number >> kind;
    if (kind == "->") continue;  // waiting, not holding
    in >> advisory >> access >> pid >> id;
    if (kind != "FLOCK" || access != "WRITE" || pid <= 0) continue;
    FileId f;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &f.Major, &f.Minor, &f.Inode) != 3) continue;
    all.emplace_back(static_cast<pid_t>(pid), f);
  }
  pid_t holder = 0;
  for (const auto& [pid, f] : all) {
    if (f == file) holder = pid;
  }
  for (const auto& [pid, f] : all) {
    if (pid == holder && !(f == file)) held.insert(f);
  }
  return holder;
}

// The lock file the process `pid` holds (one of `held`, other than
// `except`), by the name it opened it under; empty when it cannot be seen.
std::string LockFileOf(pid_t pid, const std::set<FileId>& held, const FileId& except) {
  const std::string fds = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string fd_path = fds + "/" + e->d_name;
    struct stat st {};
    char target[4096];
    if (::stat(fd_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileId id = IdOf(st);
    if (id == except || held.count(id) == 0) continue;
    const ssize_t n = ::readlink(fd_path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string name(target, static_cast<size_t>(n));
    if (name.ends_with(".lock")) {
      found = name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The refusal for a file whose own lock another process holds.
std::string InUseText(const std::string& db_path, const std::string& holder,
                      const std::string& holding) {
  return fmt::format("{} is in use by another bixbot ({}, holding {}); one bot per file", db_path,
                     holder.empty() ? std::string("process id unknown") : "process " + holder,
                     holding);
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
  std::string err;
  const int fd = OpenLockFile(lock_path, err);
  if (fd < 0) return Result<FileClaim>::Error(std::move(err));
  FileClaim claim(fd);
  if (!Exclusive(fd)) {
    const int lock_err = errno;
    if (lock_err != EWOULDBLOCK) {
      return Result<FileClaim>::Error(
          fmt::format("cannot lock {}: {}", lock_path, std::strerror(lock_err)));
    }
    // The holder of the lock itself, when it can be seen: the id in the file
    // may be an older one (a lock file with other names is never written).
    struct stat lock_st {};
    std::set<FileId> held;
    pid_t holder = ::fstat(fd, &lock_st) == 0 ? FlockHolder(IdOf(lock_st), held) : 0;
    return Result<FileClaim>::Error(
        InUseText(db_path, holder > 0 ? std::to_string(holder) : HolderOf(fd), lock_path));
  }
  // The file by what it is, before the holder's id goes into the lock file:
  // a bot that holds it under another name keeps its own lock file as it is.
  if (std::string refused = claim.HoldFile(db_path); !refused.empty()) {
    return Result<FileClaim>::Error(std::move(refused));
  }
  // A lock file with other names (a hard link: `cp -al` of the directory,
  // or one planted towards another file) locks as well, but is never
  // written: the other name may be any file of this user's.
  struct stat lock_st {};
  if (::fstat(fd, &lock_st) == 0 && lock_st.st_nlink > 1) return claim;
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Result<FileClaim>::Error(
        fmt::format("cannot write the lock file {}: {}", lock_path, std::strerror(errno)));
  }
  return claim;
}

std::string FileClaim::HoldFile(const std::string& db_path) {
  if (file_fd_ >= 0) return {};
  // Through a symbolic link too: the file it names is the one SQLite opens.
  const int fd = ::open(db_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};  // not there (yet): SQLite makes it, and it is locked then
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);  // no database either: opening it says why
    return {};
  }
  if (!Exclusive(fd)) {
    const int lock_err = errno;
    ::close(fd);
    if (lock_err != EWOULDBLOCK) {
      return fmt::format("cannot lock {}: {}", db_path, std::strerror(lock_err));
    }
    std::set<FileId> held;
    const pid_t holder = FlockHolder(IdOf(st), held);
    struct stat own {};
    FileId own_lock;
    if (lock_fd_ >= 0 && ::fstat(lock_fd_, &own) == 0) own_lock = IdOf(own);
    std::string holding = holder > 0 ? LockFileOf(holder, held, own_lock) : std::string();
    if (holding.empty()) holding = "the same file by another name";
    return InUseText(db_path, holder > 0 ? std::to_string(holder) : std::string(),
                     EscapeControls(holding));
  }
  file_fd_ = fd;
  return {};
}

void FileClaim::Release() {
  if (file_fd_ >= 0) ::close(file_fd_);  // each lock goes with its descriptor
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = file_fd_ = -1;
}

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
  if (this != &other) {
    Release();
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
  }
  return *this;
}

FileClaim::~FileClaim() { Release(); }

}  // namespace bix::store
