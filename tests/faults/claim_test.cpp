// Who may run on a bix.db, with the real bixbot: one bot per file however the
// file is reached (a hard link, a symbolic link, a bind mount), in both
// journal modes; a lock file planted as a link or a fifo is refused and
// left as it is, and so is what it points to; a bot whose nick or host is a
// player's record's does not start, and the file stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  };
  const Name names[] = {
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
                                std::to_string(first.pid()) + ", holding " + file +
                                ".lock); one bot per file\n");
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

// A link or a fifo where the lock file belongs: refused and named before the
// bot connects, and neither it nor what a link points to is changed.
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
      {"hard link", [&] { return ::link(target.c_str(), lock.c_str()); },
       "the lock file bix.db.lock has 2 names (a hard link to another file?); the bot writes only "
       "a lock file of its own, so it does not start: remove it\n"},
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

}  // namespace
}  // namespace bix::faults
