// Who may run on a bix.db, with the real bixbot: one bot per file however the
// file is reached (a hard link, a symbolic link, a bind mount), in both
// journal modes; a lock file planted as a link or a fifo is refused and
// left as it is, and so is what it points to; a bot whose nick or host is a
// player's record's does not start, and the file stays as it was; the
// restore of a copy is refused while a bot plays and, once it is stopped,
// puts the copy in place whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "faults/fault_support.h"

namespace bix::faults {
namespace {

namespace fs = std::filesystem;
using testing::TlsTestServer;
using testing::TlsTestServerOptions;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecondNameTest : public ::testing::TestWithParam<std::string> {};

// A bot plays on dir/bix.db; a second bot on each other name of that file
// ends before it connects, with status 1 and the first bot named, and the
// first plays on with nothing lost.
TEST_P(SecondNameTest, ASecondBotOnTheSameFileByAnotherNameIsRefused) {
  testing::TempDir dir(testing::TempDir::kOnDisk), other(testing::TempDir::kOnDisk);
  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::map<std::string, std::string> env = {{"BIX_JOURNAL_MODE", GetParam()}};
  BotProcess first(dir.path(), server.ca_file(), env);
  Session session(server);
  ASSERT_TRUE(session.Start());
  ASSERT_TRUE(session.Ask("alice", "#coins"));
  const std::string file = dir.File("bix.db");

  struct Name {
    std::string what, dir;
    std::function<int()> make;  // 0, or the errno of making it
    std::string holding = {};   // the first bot's lock file as named; empty: its own name
  };
  const Name names[] = {
      {"copy of the directory by hard links (cp -al)", other.File("linked"),
       [&] {
         for (const auto& e : fs::directory_iterator(dir.path())) {
           const std::string to = other.File("linked/" + e.path().filename().string());
           if (::link(e.path().c_str(), to.c_str()) != 0) return errno;
         }
         return 0;
       },
       "bix.db.lock"},
      {"hard link", other.File("hard"),
       [&] { return ::link(file.c_str(), other.File("hard/bix.db").c_str()) == 0 ? 0 : errno; }},
      {"symbolic link", other.File("sym"),
       [&] { return ::symlink(file.c_str(), other.File("sym/bix.db").c_str()) == 0 ? 0 : errno; }},
      {"bind mount", other.File("bind"),
       [&] {
         std::ofstream(other.File("bind/bix.db")).flush();
         return ::mount(file.c_str(), other.File("bind/bix.db").c_str(), nullptr, MS_BIND,
                        nullptr) == 0
                    ? 0
                    : errno;
       }},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.what);
    fs::create_directory(n.dir);
    ASSERT_EQ(n.make(), 0) << std::strerror(errno);
    BotProcess second(n.dir, server.ca_file(), env);
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.err(), "bix.db is in use by another bixbot (process " +
                                std::to_string(first.pid()) + ", holding " +
                                (n.holding.empty() ? file + ".lock" : n.holding) +
                                "); one bot per file\n");
    EXPECT_EQ(second.out().find("err dial"), std::string::npos) << second.out();
  }
  ::umount(other.File("bind/bix.db").c_str());

  EXPECT_EQ(session.Ask("alice", "#send vudo 5").value_or("").substr(0, 22),
            "alice sent vudo 5 bixc");
  server.Close();
  EXPECT_EQ(first.Wait(), 0);
  DbFile db(file, true);
  EXPECT_EQ(PlayersByNick(db)["alice"][kCoins], "95");
  EXPECT_EQ(db.Integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Journal, SecondNameTest, ::testing::Values("delete", "wal"),
                         [](const auto& info) { return info.param; });

// A symbolic link or a fifo where the lock file belongs: refused and named
// before the bot connects, and neither it nor what a link points to is
// changed; a hard link is never written through.
TEST(ClaimTest, APlantedLockFileIsRefusedAndLeftAsItIs) {
  testing::TempDir dir;
  const std::string lock = dir.File("bix.db.lock"), target = dir.File("precious");
  std::ofstream(target) << "not the bot's";
  const struct {
    std::string what;
    std::function<int()> plant;
    std::string err;
  } cases[] = {
      {"symlink", [&] { return ::symlink(target.c_str(), lock.c_str()); },
       "the lock file bix.db.lock is a symbolic link (to " + target +
           "); the bot never writes through one, so it does not start: remove the link\n"},
      {"dangling symlink", [&] { return ::symlink(dir.File("nothing").c_str(), lock.c_str()); },
       "the lock file bix.db.lock is a symbolic link (to " + dir.File("nothing") +
           "); the bot never writes through one, so it does not start: remove the link\n"},
      {"fifo", [&] { return ::mkfifo(lock.c_str(), 0644); },
       "the lock file bix.db.lock is a fifo, not a regular file; the bot does not start: remove "
       "it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
    BotProcess bot(dir.path(), "/nonexistent-ca.pem");
    EXPECT_EQ(bot.Wait(), 1);
    EXPECT_EQ(bot.err(), c.err);
    EXPECT_EQ(Bytes(target), "not the bot's");
    EXPECT_FALSE(fs::exists(dir.File("nothing")));
    EXPECT_FALSE(fs::exists(dir.File("bix.db")));
    ASSERT_EQ(::unlink(lock.c_str()), 0);
  }
  // A hard link locks, as a lock file of this user's, but the file behind
  // its other name is not written: the bot starts (and, with no server,
  // ends at the connect).
  ASSERT_EQ(::link(target.c_str(), lock.c_str()), 0);
  BotProcess bot(dir.path(), "/nonexistent-ca.pem");
  EXPECT_EQ(bot.Wait(), 0);
  EXPECT_NE(bot.out().find("err dial tcp 127.0.0.1:6697: connect: Connection refused"),
            std::string::npos)
      << bot.out();
  EXPECT_EQ(Bytes(target), "not the bot's");
}

// A start whose nick or host is a player's record's (not the bot's own) ends
// with status 1 naming the record, before it connects, the file unchanged.
TEST(ClaimTest, ANickOrHostOfAPlayersRecordIsRefused) {
  testing::TempDir dir(testing::TempDir::kOnDisk);
  {
    TlsTestServer server(TlsTestServerOptions{.port = 6697});
    ASSERT_TRUE(server.ok()) << server.error();
    BotProcess bot(dir.path(), server.ca_file());
    Session session(server);
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(session.Ask("alice", "#coins"));
    server.Close();
    EXPECT_EQ(bot.Wait(), 0);
  }
  const std::string before = Bytes(dir.File("bix.db"));
  DbFile db(dir.File("bix.db"), true);
  const std::string alice = PlayersByNick(db)["alice"][kId];
  const struct {
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{{"BIX_NICK", "alice"}},
       "bix.db: the bot's nick alice is that of player " + alice +
           " (alice at alice.example.net), not the bot's own record; two records would answer to "
           "it, so the bot changes nothing and does not start: give the bot another nick "
           "(BIX_NICK), or the player another\n"},
      {{{"BIX_NICK", "Alice"}},
       "bix.db: the bot's nick Alice is that of player " + alice +
           " (alice at alice.example.net), not the bot's own record; two records would answer to "
           "it, so the bot changes nothing and does not start: give the bot another nick "
           "(BIX_NICK), or the player another\n"},
      {{{"BIX_BOT_HOST", "alice.example.net"}},
       "bix.db: the bot's host alice.example.net is that of player " + alice +
           " (alice at alice.example.net), not the bot's own record; two records would answer to "
           "it, so the bot changes nothing and does not start: give the bot another host "
           "(BIX_BOT_HOST), or the player another\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.begin()->second);
    BotProcess bot(dir.path(), "/nonexistent-ca.pem", c.env);
    EXPECT_EQ(bot.Wait(), 1);
    EXPECT_EQ(bot.err(), c.err);
    EXPECT_EQ(bot.out().find("err dial"), std::string::npos) << bot.out();
    EXPECT_EQ(Bytes(dir.File("bix.db")), before);
  }
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// bixbot-backup ($BIXBOT_BACKUP) with `args` in `dir`, its copies in
// dir/copies; its output is small, so it goes to files read afterwards.
ToolRun BackupTool(const std::string& dir, const std::vector<std::string>& args) {
  ToolRun r;
  const char* tool = std::getenv("BIXBOT_BACKUP");
  if (tool == nullptr) {
    ADD_FAILURE() << "BIXBOT_BACKUP is not set";
    return r;
  }
  const std::string out = dir + "/tool.out", err = dir + "/tool.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    ::setenv("BIX_BACKUP_DIR", "copies", 1);
    std::vector<char*> argv{const_cast<char*>("bixbot-backup")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(tool, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = Bytes(out);
  r.err = Bytes(err);
  return r;
}

// A copy made while the bot plays; the restore refused while it runs; the
// bot killed (its log left beside the file, holding later commands); the
// restore then puts the copy in place, and the next bot plays on from it.
TEST(ClaimTest, ARestoreWaitsForTheBotAndReplacesTheFileAndItsLog) {
  testing::TempDir dir(testing::TempDir::kOnDisk);
  const std::map<std::string, std::string> wal = {{"BIX_JOURNAL_MODE", "wal"}};
  std::string copy;
  {
    TlsTestServer server(TlsTestServerOptions{.port = 6697});
    ASSERT_TRUE(server.ok()) << server.error();
    BotProcess bot(dir.path(), server.ca_file(), wal);
    Session session(server);
    ASSERT_TRUE(session.Start());
    ASSERT_TRUE(session.Ask("alice", "#coins"));
    ToolRun backup = BackupTool(dir.path(), {});
    ASSERT_EQ(backup.status, 0) << backup.err;
    copy = backup.out.substr(7, backup.out.find(':') - 7);  // "backup <copy>: ..."
    EXPECT_EQ(session.Ask("alice", "#send vudo 30").value_or("").substr(0, 23),
              "alice sent vudo 30 bixc");

    const std::string before = Bytes(dir.File("bix.db"));
    ToolRun refused = BackupTool(dir.path(), {"--restore", copy});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "bixbot-backup: bix.db is in use by another bixbot (process " +
                               std::to_string(bot.pid()) +
                               ", holding bix.db.lock); one bot per file\n");
    EXPECT_EQ(Bytes(dir.File("bix.db")), before);
    bot.Kill();
  }
  ASSERT_TRUE(fs::exists(dir.File("bix.db-wal")));
  ToolRun restored = BackupTool(dir.path(), {"--restore", copy});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(restored.out.starts_with("restored bix.db from " + copy + ": ")) << restored.out;
  EXPECT_TRUE(restored.out.ends_with(
      ", integrity ok, removed bix.db-wal, removed bix.db-shm; ledger: 2 records checked\n"))
      << restored.out;
  EXPECT_FALSE(fs::exists(dir.File("bix.db-wal")));

  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  BotProcess bot(dir.path(), server.ca_file(), wal);
  Session session(server);
  ASSERT_TRUE(session.Start());
  EXPECT_EQ(session.Ask("alice", "#coins").value_or("").substr(0, 29),
            "alice's bixcoin balance: 100.");
  server.Close();
  EXPECT_EQ(bot.Wait(), 0);
}

}  // namespace
}  // namespace bix::faults
