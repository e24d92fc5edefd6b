// bixbot-backup's work: a copy taken while another connection commits is the
// file as one commit left it, in either journal mode (and in WAL the writer
// commits while the copy reads); the copies are named by their time and the
// newest of the bot's are kept, never the one just made; two runs take
// turns; a copy that fails leaves nothing behind; the restore; the settings.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "bix/backup/backup_job.h"
#include "bix/store/file_claim.h"
#include "bix/store/ledger_writes.h"
#include "bix/store/online_backup.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_env.h"

namespace bix::backup {
namespace {

namespace fs = std::filesystem;
using testing::ReadOne;

// Commits k and k + 50 write the same row, so after n commits the rows hold the last 50 commit
// numbers, or 0 where the writer has not come yet.
constexpr int kRows = 50;

// Executes `sql` on `db`; the error text, empty on success.
std::string Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  // SQLite may fail without setting a message; the text for the result code then stands in, so a
  // failure is not mistaken for the empty success text.
  std::string err = rc == SQLITE_OK ? "" : (msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

// A file of kRows rows in `t`, a counter of commits and about 1 MB of filler,
// so a copy of a few pages a step takes many steps.
void MakeFile(const std::string& path, const std::string& journal_mode) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(Exec(db, "PRAGMA journal_mode=" + journal_mode), "");
  std::string sql =
      "BEGIN; CREATE TABLE players (id INTEGER PRIMARY KEY, nick TEXT); CREATE TABLE actions "
      "(player_id INTEGER, type INTEGER); CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); "
      "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0); CREATE TABLE filler (b "
      "BLOB);";
  for (int i = 0; i < kRows; ++i) sql += "INSERT INTO t VALUES (" + std::to_string(i) + ", 0);";
  sql +=
      "INSERT INTO filler WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i "
      "< 250) SELECT randomblob(4000) FROM c; COMMIT;";
  ASSERT_EQ(Exec(db, sql), "");
  sqlite3_close(db);
}

// The value of row `id` after commits 1..n, commit k setting row k % kRows to k.
int64_t After(int64_t n, int id) {
  int64_t v = 0;
  for (int64_t k = 1; k <= n; ++k) {
    if (k % kRows == id) v = k;
  }
  return v;
}

// Another connection committing one change after another, as the bot does.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // In rollback mode a commit has to wait while the copy holds its read lock; without the
    // timeout it would fail at once with a busy error and end the loop.
    sqlite3_busy_timeout(db_, 30000);
    // Started last, when the connection is open and every member the loop uses is initialized.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Writer() { Stop(); }
  // May be called twice, as the test and then the destructor do: a joined thread is not joinable
  // and a closed connection is null. The join comes before the close because the loop still uses
  // the connection until it ends.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }
  int64_t committed() const { return committed_; }
  // Waits until more than `n` commits are done; false after 20 s.
  bool WaitPast(int64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count changes under the same mutex, so a commit cannot slip in between the test of the
    // condition and the sleep. If the loop has ended on an error, nothing grows and this returns
    // false, which is why callers print error().
    return grew_.wait_for(lock, std::chrono::seconds(20), [&] { return committed_ > n; });
  }
  const std::string& error() const { return error_; }

 private:
  void Loop() {
    // Counting from 1 makes k the number of commits made so far, which is also what the counter
    // table holds.
    for (int64_t k = 1; !stop_; ++k) {
      // IMMEDIATE takes the write lock at BEGIN, where the busy timeout can wait for it. Row and
      // counter change in one transaction, so the counter read from a copy tells exactly what each
      // row must hold.
      const std::string err =
          Exec(db_, "BEGIN IMMEDIATE; UPDATE t SET v = " + std::to_string(k) +
                        " WHERE id = " + std::to_string(k % kRows) +
                        "; UPDATE counter SET n = " + std::to_string(k) + "; COMMIT");
      if (!err.empty()) {
        error_ = err;
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      committed_ = k;
      grew_.notify_all();
    }
  }

  sqlite3* db_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> committed_{0};
  std::mutex mu_;
  std::condition_variable grew_;
  std::string error_;
  std::thread thread_;
};

class CopyTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CopyTest, ACopyTakenWhileAnotherConnectionCommitsIsTheFileAtOneCommit) {
  const bool wal = GetParam() == "wal";
  testing::TempDir dir;
  const std::string source = dir.File("bix.db"), copy = dir.File("copy.db");
  MakeFile(source, GetParam());
  Writer writer(source);
  // Makes sure the writer is well under way before the copy starts.
  ASSERT_TRUE(writer.WaitPast(20)) << writer.error();

  store::CopyOptions options;
  options.PagesPerStep = 8;
  int steps = 0;
  int64_t at_first_step = -1;
  // With the write-ahead log the writer goes on committing while the copy
  // reads; with the rollback journal it waits for the copy's read to end.
  options.BetweenSteps = [&](int, int) {
    // In WAL mode the copy reads the snapshot its first step opened, so the count at this moment
    // bounds what the copy may contain, however many commits follow.
    if (++steps == 1) at_first_step = writer.committed();
    // Each of the first three steps waits for one more commit: from 25 at the first step the count
    // reaches at least 28, which the check after the copy relies on. In rollback mode such a wait
    // would only time out, since the copy is what holds the writer up.
    if (wal && steps <= 3) {
      EXPECT_TRUE(writer.WaitPast(writer.committed())) << writer.error();
    }
  };
  const int64_t before = writer.committed();
  Result<store::CopyStats> copied = store::CopyLiveDatabase(source, copy, options);
  const int64_t after = writer.committed();
  // One more commit after the copy shows that it left no lock behind to block the writer.
  ASSERT_TRUE(writer.WaitPast(after)) << writer.error();
  writer.Stop();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_GT(steps, 20);
  if (wal) {
    EXPECT_GE(after, at_first_step + 3);
  }

  EXPECT_EQ(store::CheckIntegrity(copy), "ok");
  // Even from a WAL source the copy is a single file in rollback mode, complete without a log
  // beside it.
  EXPECT_EQ(ReadOne(copy, "PRAGMA journal_mode"), "delete");
  EXPECT_FALSE(fs::exists(copy + "-wal"));
  const int64_t n = std::stoll(ReadOne(copy, "SELECT n FROM counter"));
  // Commits finished before the copy began must be in it.
  EXPECT_GE(n, before);
  // The writer counts a commit once COMMIT has returned: the one under way
  // then may be in the copy already.
  EXPECT_LE(n, (wal ? at_first_step : after) + 1);
  const testing::Rows rows = testing::ReadRows(copy, "SELECT id, v FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  // The rows must match the copy's own counter; pages taken from two different commits would show
  // up as a row newer or older than n allows.
  for (int id = 0; id < kRows; ++id) {
    EXPECT_EQ(rows[id],
              (std::vector<std::string>{std::to_string(id), std::to_string(After(n, id))}))
        << "after commit " << n;
  }
  EXPECT_EQ(copied->Pages, std::stoll(ReadOne(copy, "PRAGMA page_count")));
}

INSTANTIATE_TEST_SUITE_P(Journal, CopyTest, ::testing::Values("delete", "wal"),
                         [](const auto& info) { return info.param; });

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

class RunBackupTest : public ::testing::Test {
 protected:
  using R = Result<BackupReport>;
  // The source exists before each test, and so does the copies' directory, so RunBackup finds it
  // made unless a test points elsewhere.
  RunBackupTest() {
    MakeFile(settings_.Source, "delete");
    fs::create_directories(settings_.Dir);
  }
  testing::TempDir dir_;
  // Must stay below dir_, whose paths its initializer uses. The 2 is the number of copies to keep.
  BackupSettings settings_{dir_.File("bix.db"), dir_.File("copies"), 2};
  FixedClock clock_{1'800'000'000};  // 2027-01-15 08:00:00 UTC
};

TEST_F(RunBackupTest, CopiesAreNamedByTheirTimeAndTheNewestAreKept) {
  for (const char* other : {"notes.txt", "bix-latest.db", "bix-2027-01-15T080000Z.db.old"}) {
    std::ofstream(settings_.Dir + "/" + other) << "x";
  }
  std::ofstream(settings_.Dir + "/bix-2020-01-01T000000Z.db.partial") << "left by a stopped run";
  fs::permissions(settings_.Dir, fs::perms(0750));
  std::vector<std::vector<std::string>> removed;
  for (int day = 0; day < 4; ++day) {
    Result<BackupReport> r = RunBackup(settings_, clock_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::path(r->Path).filename(), CopyName(clock_.Now()));
    EXPECT_EQ(store::CheckIntegrity(r->Path), "ok");
    EXPECT_EQ(r->Kept, std::min(day + 1, 2));
    removed.push_back(r->Removed);
    clock_.Advance(86400 + 3661);
  }
  EXPECT_EQ(Names(settings_.Dir),
            (std::vector<std::string>{".bixbot-backup.lock", "bix-2027-01-15T080000Z.db.old",
                                      "bix-2027-01-17T100202Z.db", "bix-2027-01-18T110303Z.db",
                                      "bix-latest.db", "notes.txt"}));
  // The directory was there: its mode is the operator's. One made is its owner's alone.
  EXPECT_EQ(fs::status(settings_.Dir).permissions(), fs::perms(0750));
  settings_.Dir = dir_.File("new/copies");
  ASSERT_TRUE(RunBackup(settings_, clock_));
  EXPECT_EQ(fs::status(settings_.Dir).permissions(), fs::perms::owner_all);
  EXPECT_EQ(removed, (std::vector<std::vector<std::string>>{
                         {}, {}, {"bix-2027-01-15T080000Z.db"}, {"bix-2027-01-16T090101Z.db"}}));
}

TEST_F(RunBackupTest, EachCopysLedgerIsCheckedAndAnUnbalancedOneKeepsTheOlderCopies) {
  fs::remove(settings_.Source);
  auto sql = [&](const std::string& s) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(settings_.Source.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << s;
    sqlite3_close(db);
  };
  sql("CREATE TABLE players (id integer PRIMARY KEY, nick text, coins integer);"
      "CREATE TABLE actions (x);" +
      std::string(store::kCreateLedgerTable) +
      ";INSERT INTO players VALUES (1, 'ann', 100), (2, 'bo', 50);"
      "INSERT INTO ledger VALUES (1, 0, 1, 100, 100, 'open', 1, NULL, NULL), "
      "(2, 0, 2, 50, 50, 'open', 1, NULL, NULL);");
  for (int run = 0; run < 3; ++run) {
    Result<BackupReport> r = RunBackup(settings_, clock_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->HasLedger);
    EXPECT_EQ(r->LedgerRecords, 2);
    EXPECT_EQ(r->Unbalanced, std::vector<std::string>{});
    clock_.Advance(86400);
  }
  // Another program's edit: the copy is kept and names the record, and no
  // older copy goes.
  sql("UPDATE players SET coins = 1000 WHERE id = 2");
  Result<BackupReport> r = RunBackup(settings_, clock_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Unbalanced,
            std::vector<std::string>{"record 2 (bo): coins 1000, its rows add up to 50"});
  EXPECT_TRUE(fs::exists(r->Path));
  EXPECT_EQ(r->Removed, std::vector<std::string>{});
  EXPECT_EQ(r->Kept, 3u);
  // Restored, such a copy is put in place all the same, and the record named.
  fs::remove(settings_.Source);
  Result<RestoreReport> restored = RunRestore(r->Path, settings_.Source);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(ReadOne(settings_.Source, "SELECT coins FROM players WHERE id = 2"), "1000");
  EXPECT_TRUE(restored->HasLedger);
  EXPECT_EQ(restored->Unbalanced, r->Unbalanced);
}

TEST_F(RunBackupTest, ACopyThatFailsLeavesNothingAndKeepsTheOlderCopies) {
  ASSERT_TRUE(RunBackup(settings_, clock_));
  const std::vector<std::string> kept = Names(settings_.Dir);
  clock_.Advance(60);
  // Each failure twice: into the directory of the older copies, which keeps
  // them as they are, and into one the run has to make (two levels), which
  // is not left behind.
  auto fails = [&](const std::string& error_part) {
    for (const std::string& into : {settings_.Dir, dir_.File("fresh/copies")}) {
      BackupSettings s = settings_;
      s.Dir = into;
      Result<BackupReport> r = RunBackup(s, clock_);
      ASSERT_FALSE(r) << into;
      EXPECT_NE(r.error().find(error_part), std::string::npos) << r.error();
    }
    EXPECT_EQ(Names(settings_.Dir), kept);
    EXPECT_FALSE(fs::exists(dir_.File("fresh")));
  };

  // An index whose entries are another table's: the copy is made, and its
  // check finds the damage.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(settings_.Source.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(Exec(db,
                   "CREATE INDEX i ON t (v); PRAGMA writable_schema=ON; UPDATE sqlite_master "
                   "SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name = "
                   "'filler') WHERE name = 'i'"),
              "");
    sqlite3_close(db);
  }
  fails("the copy of " + settings_.Source + " fails its check: integrity check: ");

  std::ofstream(settings_.Source, std::ios::trunc) << std::string(4096, 'x');
  fails("file is not a database");

  settings_.Source = dir_.File("missing.db");
  fails(settings_.Source + ": no such file");
  EXPECT_FALSE(fs::exists(settings_.Source));
}

// Takes the capabilities that let root pass over permission bits out of this
// process's effective set. Where a user namespace cannot be made (in a chroot,
// or where the kernel forbids unprivileged ones), this is what binds root to
// the bits of its own files.
bool DropFilePermissionOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `f` in a child process, in a user namespace of its own that maps no
// user (or, failing that, without the capabilities that pass over permission
// bits): there the permission bits of a file bind this process as they bind
// any user, root included. What `f` returned, or why it could not run.
std::string InUserNamespaceOfNoOne(const std::function<std::string()>& f) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const int unshare_error = ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
    const std::string text = unshare_error == 0 || DropFilePermissionOverrides()
                                 ? f()
                                 : std::string("unshare: ") + std::strerror(unshare_error);
    const ssize_t written = ::write(out[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A directory that cannot be listed (writable, not readable): the run ends
// before it copies anything, with the reason, rather than put a copy in
// place and report the copies it could not count as "0 kept".
TEST_F(RunBackupTest, ADirectoryThatCannotBeListedEndsTheRunBeforeTheCopy) {
  ASSERT_TRUE(RunBackup(settings_, clock_));
  clock_.Advance(60);
  const std::vector<std::string> kept = Names(settings_.Dir);
  fs::permissions(settings_.Dir, fs::perms::owner_write | fs::perms::owner_exec);
  const std::string outcome = InUserNamespaceOfNoOne([&] {
    Result<BackupReport> r = RunBackup(settings_, clock_);
    return r ? "a copy, " + std::to_string(r->Kept) + " kept" : r.error();
  });
  fs::permissions(settings_.Dir, fs::perms::owner_all);
  EXPECT_EQ(outcome, "listing " + settings_.Dir + ": Permission denied");
  EXPECT_EQ(Names(settings_.Dir), kept);
}

// Retention counts the bot's copies named for earlier times only: a name of
// a later time (a clock set back, a file planted in the directory) and a
// file by a copy's name that is no copy of the bot's file are named and
// left alone, and the copy just made is never removed.
TEST_F(RunBackupTest, RetentionCountsOnlyTheBotsCopiesOfEarlierTimes) {
  settings_.Keep = 1;
  auto at = [&](const char* name) { return settings_.Dir + "/" + name; };
  MakeFile(at("bix-2099-01-01T000000Z.db"), "delete");  // a sound copy, of a later time
  std::ofstream(at("bix-2020-01-01T000000Z.db")) << "not a database";
  {
    sqlite3* db = nullptr;  // a database, but not the bot's
    ASSERT_EQ(sqlite3_open(at("bix-2020-01-02T000000Z.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(Exec(db, "CREATE TABLE other (x)"), "");
    sqlite3_close(db);
  }
  MakeFile(at("bix-2021-01-01T000000Z.db"), "delete");  // an older copy of the bot's
  std::vector<std::string> notes;
  Result<BackupReport> r =
      RunBackup(settings_, clock_, {}, [&](const std::string& n) { notes.push_back(n); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(r->Path));
  EXPECT_EQ(r->Removed, std::vector<std::string>{"bix-2021-01-01T000000Z.db"});
  EXPECT_EQ(r->Kept, 1u);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       at("bix-2020-01-01T000000Z.db") +
                           " is no copy of the bot's file; it is left as it is and not counted",
                       at("bix-2020-01-02T000000Z.db") +
                           " is no copy of the bot's file; it is left as it is and not counted",
                       at("bix-2099-01-01T000000Z.db") +
                           " is named for a time after this copy's (a clock set back, or a file "
                           "put there); it is left as it is and not counted",
                   }));
  EXPECT_EQ(Names(settings_.Dir),
            (std::vector<std::string>{".bixbot-backup.lock", "bix-2020-01-01T000000Z.db",
                                      "bix-2020-01-02T000000Z.db", "bix-2027-01-15T080000Z.db",
                                      "bix-2099-01-01T000000Z.db"}));
}

// A second run while one copies waits for it (and says so): both copies are
// made whole, neither removes the other's copy in the making.
TEST_F(RunBackupTest, TwoRunsAtOnceTakeTurns) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_copying = false, second_waiting = false;
  store::CopyOptions slow;
  slow.PagesPerStep = 16;
  slow.BetweenSteps = [&](int, int) {
    std::unique_lock<std::mutex> lock(mu);
    first_copying = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_waiting; });
  };
  Result<BackupReport> first = R::Error("not run");
  std::thread one([&] { first = RunBackup(settings_, clock_, slow); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_copying; }));
  }
  FixedClock later(1'800'000'060);
  std::vector<std::string> notes;
  Result<BackupReport> second = RunBackup(settings_, later, {}, [&](const std::string& n) {
    std::lock_guard<std::mutex> lock(mu);
    notes.push_back(n);
    second_waiting = true;
    cv.notify_all();
  });
  one.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(notes, std::vector<std::string>{"another backup is running in " + settings_.Dir +
                                            " (process " + std::to_string(::getpid()) +
                                            "); waiting for it to end"});
  EXPECT_EQ(store::CheckIntegrity(first->Path), "ok");
  EXPECT_EQ(store::CheckIntegrity(second->Path), "ok");
  EXPECT_EQ(second->Kept, 2u);
}

class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    MakeFile(copy_, "delete");
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(copy_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(Exec(db, "UPDATE counter SET n = 1"), "");  // the copy's state
    sqlite3_close(db);
  }
  // The live file in WAL mode as a bot killed midway leaves it: its log
  // (holding commits up to n = 7) and index beside it.
  void MakeLiveFileWithItsLog() {
    MakeFile(target_, "wal");
    const pid_t child = ::fork();
    if (child == 0) {
      sqlite3* db = nullptr;
      sqlite3_open(target_.c_str(), &db);
      Exec(db, "PRAGMA wal_autocheckpoint=0; UPDATE counter SET n = 7");
      ::_exit(0);  // no close: no checkpoint, the log stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(fs::exists(target_ + "-wal"));
  }
  std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::TempDir dir_;
  std::string copy_ = dir_.File("bix-2027-01-15T080000Z.db"), target_ = dir_.File("bix.db");
};

// With no bot on the file, the copy takes its place whole, with the replaced
// file's mode; the replaced file's log goes with it, so nothing of the old
// file comes back when the restored one is opened.
TEST_F(RestoreTest, TheCopyReplacesTheFileAndItsLog) {
  MakeLiveFileWithItsLog();
  ASSERT_EQ(::chmod(target_.c_str(), 0640), 0);
  Result<RestoreReport> r = RunRestore(copy_, target_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Removed, (std::vector<std::string>{"bix.db-wal", "bix.db-shm"}));
  EXPECT_FALSE(fs::exists(target_ + "-wal"));
  EXPECT_FALSE(fs::exists(target_ + ".restore"));
  EXPECT_EQ(ReadOne(target_, "SELECT n FROM counter"), "1");
  EXPECT_EQ(ReadOne(target_, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0640));
  EXPECT_EQ(ReadOne(copy_, "SELECT n FROM counter"), "1");  // the copy stays as it was
}

// Refused, the live file and its log as they were: while a bot holds the
// file, and for a copy that is no sound copy of the bot's file.
TEST_F(RestoreTest, RefusedWhileABotHoldsTheFileOrForABadCopy) {
  MakeLiveFileWithItsLog();
  const std::string before = Bytes(target_), log_before = Bytes(target_ + "-wal");
  {
    Result<store::FileClaim> bot = store::FileClaim::Take(target_);
    ASSERT_TRUE(bot) << bot.error();
    Result<RestoreReport> r = RunRestore(copy_, target_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), target_ + " is in use by another bixbot (process " +
                             std::to_string(::getpid()) + ", holding " + target_ +
                             ".lock); one bot per file");
  }
  const std::string not_bots = dir_.File("other.db"), damaged = dir_.File("damaged.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(not_bots.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(Exec(db, "CREATE TABLE other (x)"), "");
    sqlite3_close(db);
  }
  // The bot's tables, and a ledger no one can add up.
  const std::string bad_ledger = dir_.File("bad-ledger.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(bad_ledger.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(Exec(db,
                   "CREATE TABLE players (id integer PRIMARY KEY, nick text, coins integer);"
                   "CREATE TABLE actions (x); CREATE TABLE ledger (id integer PRIMARY KEY)"),
              "");
    sqlite3_close(db);
  }
  std::ofstream(damaged) << std::string(4096, 'x');
  const struct {
    std::string copy, error;
  } cases[] = {
      {dir_.File("missing.db"), dir_.File("missing.db") + ": no such copy"},
      {damaged, "file is not a database"},
      {not_bots, not_bots + " is no sound copy: it holds no `players` and `actions` tables"},
      {bad_ledger, bad_ledger + " is no sound copy: its ledger cannot be checked: "},
  };
  for (const auto& c : cases) {
    Result<RestoreReport> r = RunRestore(c.copy, target_);
    ASSERT_FALSE(r) << c.copy;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(target_ + ".restore"));
  }
  EXPECT_EQ(Bytes(target_), before);
  EXPECT_EQ(Bytes(target_ + "-wal"), log_before);
}

// Root restoring into the bot's directory (another user's) leaves the file
// and its lock file to that user, who can then claim it as a bot does.
TEST_F(RestoreTest, ARestoreByRootLeavesTheFileToTheBotsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kBot = 65534;
  const std::string home = dir_.File("bot");
  fs::create_directory(home);
  fs::permissions(dir_.path(), fs::perms(0755));  // the bot's user reaches its directory
  ASSERT_EQ(::chown(home.c_str(), kBot, kBot), 0);
  const std::string target = home + "/bix.db";
  ASSERT_TRUE(RunRestore(copy_, target));
  for (const std::string& made : {target, target + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kBot) << made;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kBot, kBot, kBot) != 0 || ::setresuid(kBot, kBot, kBot) != 0) ::_exit(2);
    ::_exit(store::FileClaim::Take(target) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A restore while a backup copies the live file waits for it to end (the
// copy's connection to the replaced file must not outlive it).
TEST_F(RestoreTest, ARestoreWaitsForARunningBackup) {
  MakeFile(target_, "delete");
  BackupSettings settings{target_, dir_.File("copies"), 2};
  fs::create_directories(settings.Dir);
  std::mutex mu;
  std::condition_variable cv;
  bool copying = false, restore_waiting = false;
  store::CopyOptions slow;
  slow.PagesPerStep = 16;
  slow.BetweenSteps = [&](int, int) {
    std::unique_lock<std::mutex> lock(mu);
    copying = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return restore_waiting; });
  };
  FixedClock clock(1'800'000'000);
  Result<BackupReport> backup = Result<BackupReport>::Error("not run");
  std::thread one([&] { backup = RunBackup(settings, clock, slow); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return copying; }));
  }
  std::vector<std::string> notes;
  Result<RestoreReport> r = RunRestore(copy_, target_, settings.Dir, [&](const std::string& n) {
    std::lock_guard<std::mutex> lock(mu);
    notes.push_back(n);
    restore_waiting = true;
    cv.notify_all();
  });
  one.join();
  ASSERT_TRUE(backup) << backup.error();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(notes,
            std::vector<std::string>{"another backup is running in " + settings.Dir + " (process " +
                                     std::to_string(::getpid()) + "); waiting for it to end"});
  EXPECT_EQ(ReadOne(backup->Path, "SELECT n FROM counter"), "0");  // the file before
  EXPECT_EQ(ReadOne(target_, "SELECT n FROM counter"), "1");       // the copy restored
}

TEST(CopyNameTest, OnlyTheNamesOfCopiesAreCopyNames) {
  // The fraction is cut off, not rounded: one nanosecond before 08:00:01 is still named 080000Z.
  EXPECT_EQ(CopyName({1'800'000'000, 999'999'999}), "bix-2027-01-15T080000Z.db");
  EXPECT_EQ(CopyName({0, 0}), "bix-1970-01-01T000000Z.db");
  for (const char* name : {"bix-2027-01-15T080000Z.db", "bix-1970-01-01T000000Z.db"}) {
    EXPECT_TRUE(IsCopyName(name)) << name;
  }
  // Apart from the plain database name, each differs from a valid name in one place: an added
  // suffix, the missing Z, a blank for the T, a letter among the digits, or an extra character at
  // either end.
  for (const char* name :
       {"bix.db", "bix-2027-01-15T080000Z.db.partial", "bix-2027-01-15T080000.db",
        "bix-2027-01-15 080000Z.db", "bix-2027-0a-15T080000Z.db", "xbix-2027-01-15T080000Z.db",
        "bix-2027-01-15T080000Z.dbx"}) {
    EXPECT_FALSE(IsCopyName(name)) << name;
  }
}

TEST(BackupSettingsTest, EachVariableAndWhatItRefuses) {
  const struct {
    std::map<std::string, std::string> env;
    std::string dir;
    int keep;
    std::string refused;  // empty: accepted
  } cases[] = {
      {{}, "backups", 7, ""},
      {{{"BIX_BACKUP_DIR", ""}, {"BIX_BACKUP_KEEP", ""}}, "backups", 7, ""},
      {{{"BIX_BACKUP_DIR", "/srv/bix copies"}, {"BIX_BACKUP_KEEP", "30"}},
       "/srv/bix copies",
       30,
       ""},
      {{{"BIX_BACKUP_KEEP", "1000000"}}, "backups", 1000000, ""},
      {{{"BIX_BACKUP_KEEP", "0"}},
       "",
       0,
       "BIX_BACKUP_KEEP=\"0\": a whole number from 1 to 1000000"},
      {{{"BIX_BACKUP_KEEP", "1000001"}},
       "",
       0,
       "BIX_BACKUP_KEEP=\"1000001\": a whole number from 1 to 1000000"},
      {{{"BIX_BACKUP_KEEP", "-1"}},
       "",
       0,
       "BIX_BACKUP_KEEP=\"-1\": a whole number from 1 to 1000000"},
      {{{"BIX_BACKUP_KEEP", "7 "}},
       "",
       0,
       "BIX_BACKUP_KEEP=\"7 \": a whole number from 1 to 1000000"},
      {{{"BIX_BACKUP_KEEP", "99999999999"}},
       "",
       0,
       "BIX_BACKUP_KEEP=\"99999999999\": a whole number from 1 to 1000000"},
      {{{"BIX_BACKUP_DIR", "a\nb"}},
       "",
       0,
       "BIX_BACKUP_DIR=\"a\\x0ab\": a control character is not allowed"},
  };
  for (const auto& c : cases) {
    auto made = MakeBackupSettings([&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(made.error(), c.refused);
    if (!made) continue;
    EXPECT_EQ(made->Dir, c.dir);
    EXPECT_EQ(made->Keep, c.keep);
    EXPECT_EQ(made->Source, "bix.db");
  }
  // The variables read are the backup's list in core, which the other
  // programs' check of the environment knows.
  EXPECT_EQ(
      testing::NamesAsked([](const EnvLookup& env) { EXPECT_TRUE(MakeBackupSettings(env)); }),
      std::vector<std::string>(std::begin(kBackupSettingNames), std::end(kBackupSettingNames)));
}

}  // namespace
}  // namespace bix::backup
