/*
 * Runs a real bixbot as a child process and gives a test the means to disturb it and check it:
 * signals, a small or read-only file system, a second SQLite connection and the server's end of
 * its IRC session. A spawned bot's output is gathered by a drain thread into buffers shared under
 * one mutex, and reaping the child also joins that thread. The mounts need the mount namespace
 * entered in SetUp, so that must have run first. Setup problems are reported as gtest failures or
 * through an error string, not thrown.
 */
#include "faults/fault_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bix/irc/irc_message.h"
#include "support/spawn_bixbot.h"
#include "support/sql_rows.h"

namespace bix::faults {

void PrivateNamespaces::SetUp() {
  std::string err;
  ASSERT_TRUE(testing::EnterPrivateNetwork(err)) << err;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno);
  // A new mount namespace starts as a copy whose shared mounts still pass events to their peers;
  // MS_REC makes the whole tree private, so later mounts stay here.
  ASSERT_EQ(::mount("none", "/", "", MS_REC | MS_PRIVATE, nullptr), 0)
      << "making / private: " << std::strerror(errno);
}

BotProcess::BotProcess(const std::string& dir, const std::string& ca_file,
                       const std::map<std::string, std::string>& env) {
  // The loads here count on every reply leaving as soon as it is made, and on
  // every command being played however fast one player sends them.
  std::map<std::string, std::string> all = env;
  // emplace keeps an existing key, so a value given in `env` wins over these defaults.
  all.emplace("SSL_CERT_FILE", ca_file);
  all.emplace("BIX_SEND_INTERVAL_MS", "0");
  all.emplace("BIX_FLOOD_BURST", "0");
  testing::SpawnedBixbot s = testing::SpawnBixbot(dir, {}, all);
  // On this path pid_ stays -1 and no thread starts, so started() is false and Wait() returns -1
  // at once.
  if (s.pid < 0) {
    ADD_FAILURE() << s.error;
    return;
  }
  pid_ = s.pid;
  drain_ = std::thread([this, o = s.out_fd, e = s.err_fd] { Drain(o, e); });
}

BotProcess::~BotProcess() {
  if (pid_ > 0) Kill();
  if (drain_.joinable()) drain_.join();
}

void BotProcess::Drain(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  std::string* into[2] = {&out_, &err_};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips a negative descriptor, so a closed stream drops out while the other is still
    // read. revents starts at 0, so an EINTR leads to another round and not to a blocking read.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        into[i]->append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the mutex so that a waiter cannot check the flag, miss the notification and sleep
  // on.
  ended_ = true;
  grew_.notify_all();
}

bool BotProcess::WaitForOut(const std::string& text, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also ends on ended_, so the text is looked for once more. A match must begin at or
  // after `from`: text that starts at byte 8 does not count for from = 10.
  return grew_.wait_for(
             lock, std::chrono::minutes(1),
             [&] {
               return (out_.size() > from && out_.find(text, from) != std::string::npos) || ended_;
             }) &&
         out_.size() > from && out_.find(text, from) != std::string::npos;
}

void BotProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void BotProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

int BotProcess::Wait() {
  if (pid_ > 0) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "bixbot did not end within a minute; killed";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10'000);  // polling a child's exit, not waiting for a clock
    }
    // Once reaped, the pid may be reused by the system; -1 keeps Signal() and Kill() from reaching
    // a stranger, and lets a later Wait() return the stored status.
    pid_ = -1;
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The drain thread ends at end of file on both pipes, so after this join out() and err() are
  // complete.
  if (drain_.joinable()) drain_.join();
  return status_;
}

std::string BotProcess::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string BotProcess::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Tmpfs::Tmpfs(size_t bytes) {
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    error_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

Tmpfs::~Tmpfs() {
  // dir_ is destroyed after this body, so the unmount comes before the directory goes. MNT_DETACH
  // works even while files are open there.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

ReadOnlyView::ReadOnlyView(const std::string& path) : path_(path) {
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // Linux ignores MS_RDONLY when a bind mount is first made, hence the second call. mounted_ is
  // already true, so Lift() can undo the bind if this one fails.
  if (::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    error_ = std::string("remounting read-only: ") + std::strerror(errno);
    Lift();
  }
}

void ReadOnlyView::Lift() {
  if (!mounted_) return;
  // A plain unmount fails with EBUSY while something is still open under the view; that is
  // reported, then the mount is detached anyway.
  if (::umount2(path_.c_str(), 0) != 0) {
    ADD_FAILURE() << "unmounting the read-only view: " << std::strerror(errno);
    ::umount2(path_.c_str(), MNT_DETACH);
  }
  mounted_ = false;
}

std::string FillUp(const std::string& dir) {
  std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  std::string block(4096, 'x');
  bool full = false;
  for (;;) {
    // A short write takes the last bytes; the write after it fails.
    if (::write(fd, block.data(), block.size()) > 0) continue;
    // errno is read before close(), which could overwrite it. The filler is left in place to keep
    // the file system full; the caller frees the space by removing the returned path.
    full = errno == ENOSPC;
    break;
  }
  ::close(fd);
  return full ? path : "";
}

DbFile::DbFile(const std::string& path, bool read_only) {
  // Neither mode has SQLITE_OPEN_CREATE, so a missing file is a failure and not a new empty
  // database.
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "opening " << path << ": " << sqlite3_errmsg(db_);
  }
  sqlite3_busy_timeout(db_, 10000);
}

DbFile::~DbFile() { sqlite3_close(db_); }

std::string DbFile::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string err = msg != nullptr ? msg : sqlite3_errmsg(db_);
  sqlite3_free(msg);
  // An empty string means success to callers, so an error without text needs a word of its own.
  return err.empty() ? "failed" : err;
}

std::vector<std::vector<std::string>> DbFile::Rows(const std::string& sql) {
  return testing::ReadRows(db_, sql);
}

std::string DbFile::Integrity() {
  std::string out;
  for (const auto& r : Rows("PRAGMA integrity_check")) {
    if (!out.empty()) out += "; ";
    out += r.empty() ? "" : r[0];
  }
  return out;
}

std::map<int64_t, Row> PlayersById(DbFile& db) {
  std::map<int64_t, Row> out;
  // Columns are selected in kPlayerColumns order, which is what makes the Col positions valid
  // indexes into a Row.
  for (auto& r : db.Rows("SELECT " + store::QuotedNames(store::kPlayerColumns) +
                         " FROM players ORDER BY id")) {
    const int64_t id = std::stoll(r[kId]);
    out.emplace(id, std::move(r));
  }
  return out;
}

std::map<std::string, Row> PlayersByNick(DbFile& db) {
  std::map<std::string, Row> out;
  for (auto& [id, r] : PlayersById(db)) {
    // Rows come in ascending id and emplace keeps the first: of live rows 3 and 7 with one nick, 3
    // stays.
    if (r[kDeletedAt] == "NULL") out.emplace(r[kNick], r);
  }
  return out;
}

std::string Privmsg(const std::string& nick, const std::string& text) {
  return ":" + nick + "!u@" + nick + ".example.net PRIVMSG #bix :" + text;
}

std::optional<std::string> ReplyText(const std::string& line) {
  irc::IrcMessage m;
  std::string err;
  // Both "PRIVMSG #bix :hi" and "PRIVMSG #bix ,beef" have two parameters and yield the second.
  if (!irc::ParseIrcLine(line, m, err) || m.Command != "PRIVMSG" || m.Params.size() != 2) {
    return std::nullopt;
  }
  return m.Params[1];
}

bool Session::Start() {
  if (!server_.Accept()) {
    ADD_FAILURE() << "the bot did not connect: " << server_.error();
    return false;
  }
  auto cap = server_.ReadLine();
  auto nick = server_.ReadLine();
  auto user = server_.ReadLine();
  // A line that never came is an empty optional, which also compares unequal, so one test covers
  // missing and wrong lines.
  if (cap != "CAP LS 302" || nick != "NICK :vudo" || user != "USER bix 0.0.0.0 0.0.0.0 :bix") {
    ADD_FAILURE() << "registration: " << nick.value_or("(none)") << " / " << user.value_or("(none)")
                  << " " << server_.error();
    return false;
  }
  return true;
}

std::optional<std::string> Session::NextReply() {
  auto line = server_.ReadLine();
  // A missing line adds no failure here; the caller must check the result.
  if (!line) return std::nullopt;
  auto text = ReplyText(*line);
  if (!text) ADD_FAILURE() << "not a reply: " << *line;
  return text;
}

std::optional<std::string> Session::Ask(const std::string& nick, const std::string& text) {
  if (!server_.SendLine(Privmsg(nick, text))) {
    ADD_FAILURE() << "sending: " << server_.error();
    return std::nullopt;
  }
  // Replies are matched by order alone, so replies to earlier commands must be read before Ask()
  // is called, or it returns one of those.
  return NextReply();
}

}  // namespace bix::faults
