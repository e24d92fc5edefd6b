// Helpers for the fault tests of the real bixbot: the process itself (its
// output drained on a thread of its own, so a chatty bot never blocks on a
// full pipe), private namespaces, a tmpfs of a chosen size, a read-only view
// of a directory, a look into bix.db from outside, and IRC line helpers.
//
// The test process enters its namespaces once, before any thread starts
// (PrivateNamespaces, a gtest Environment); every bixbot it spawns inherits
// them, so the fixed port 6697 and every mount stay invisible to the rest of
// the machine and go away with the process.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bix/store/migration.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace bix::faults {

// A network namespace with only loopback up, and a mount namespace whose
// mounts do not propagate back.
class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override;
};

// One bixbot process, started in `dir` with SSL_CERT_FILE = `ca_file` (the
// test server's CA), no PASS, and the variables of `env`. stdout and stderr
// are collected as they come. The destructor kills a process that is still
// running.
class BotProcess {
 public:
  BotProcess(const std::string& dir, const std::string& ca_file,
             const std::map<std::string, std::string>& env = {});
  ~BotProcess();
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends `sig` to the process while it runs.
  void Signal(int sig);
  // SIGKILL, then reaps the process.
  void Kill();
  // Waits (at most a minute, then kills) for the process to end; its exit
  // status, or 128 + the signal that ended it.
  int Wait();
  // The output so far.
  std::string out() const;
  // Waits until stdout from byte `from` on holds `text` (the bot writes its
  // log before the reply, but the pipe may be read after the reply arrived);
  // false when the output ends first, or after a minute.
  bool WaitForOut(const std::string& text, size_t from = 0);
  std::string err() const;

 private:
  void Drain(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable grew_;
  bool ended_ = false;
  std::string out_, err_;
  std::thread drain_;
};

// A tmpfs of `bytes` mounted on a fresh directory; unmounted when it goes.
class Tmpfs {
 public:
  explicit Tmpfs(size_t bytes);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  testing::TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Lays a read-only bind mount of `path` over `path` itself: from then on,
// everything that opens a file there by name (SQLite's journal, a new
// database connection) sees a read-only file system, while descriptors
// opened before stay as they were. Lift() or the destructor takes it away.
class ReadOnlyView {
 public:
  explicit ReadOnlyView(const std::string& path);
  ~ReadOnlyView() { Lift(); }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  void Lift();

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system that holds `dir` with one file until a write fails
// with ENOSPC; returns the file's path (empty on another failure).
std::string FillUp(const std::string& dir);

// A direct connection to a bix.db, the way another process would open it.
class DbFile {
 public:
  explicit DbFile(const std::string& path, bool read_only = false);
  ~DbFile();
  DbFile(const DbFile&) = delete;
  DbFile& operator=(const DbFile&) = delete;
  sqlite3* handle() const { return db_; }

  // Runs `sql`; the text of the error, empty on success.
  std::string Exec(const std::string& sql);
  // The rows of a query, each column as text (NULL as "NULL").
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // "ok", or what PRAGMA integrity_check found.
  std::string Integrity();

 private:
  sqlite3* db_ = nullptr;
};

// A player row as the tests compare it: every column, in table order.
using Row = std::vector<std::string>;
// Every player row by id.
std::map<int64_t, Row> PlayersById(DbFile& db);
// Every live player row by nick (of two rows with one nick, the lower id).
std::map<std::string, Row> PlayersByNick(DbFile& db);
// Column positions in a Row.
enum Col {
  kId = store::PlayerColumn("id"),
  kUpdatedAt = store::PlayerColumn("updated_at"),
  kDeletedAt = store::PlayerColumn("deleted_at"),
  kNick = store::PlayerColumn("nick"),
  kHost = store::PlayerColumn("host"),
  kAnarchy = store::PlayerColumn("anarchy"),
  kCoins = store::PlayerColumn("coins"),
  kHealth = store::PlayerColumn("health"),
  kLastMined = store::PlayerColumn("last_mined"),
  kCoinsLost = store::PlayerColumn("coins_lost"),
  kBankrupcy = store::PlayerColumn("bankrupcy"),
};

// ":<nick>!u@<nick>.example.net PRIVMSG #bix :<text>"
std::string Privmsg(const std::string& nick, const std::string& text);
// The text of a "PRIVMSG <dest> ..." line the bot wrote; nullopt for any
// other line.
std::optional<std::string> ReplyText(const std::string& line);

// The server side of one bot session on 127.0.0.1:6697: accepts the bot,
// reads its registration lines, and then trades commands for replies.
class Session {
 public:
  explicit Session(testing::TlsTestServer& server) : server_(server) {}
  // Accepts the bot and reads CAP LS, NICK and USER; false (with a failure
  // added) when any does not come.
  bool Start();
  // Sends one command line and returns the text of the reply; nullopt when
  // no reply came.
  std::optional<std::string> Ask(const std::string& nick, const std::string& text);
  // The next reply text; nullopt on a timeout or the end of the stream.
  std::optional<std::string> NextReply();

 private:
  testing::TlsTestServer& server_;
};

}  // namespace bix::faults
