// Another process holds a lock on bix.db while the real bixbot plays. The
// test process is that other process: it opens the file with a connection of
// its own and holds the lock for real seconds, since the behaviour is about
// SQLite's busy timeout (5 s) against a real lock. In both journal modes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "faults/fault_support.h"

namespace bix::faults {
namespace {

using testing::TlsTestServer;
using testing::TlsTestServerOptions;

class LockTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    bot_ = std::make_unique<BotProcess>(
        dir_.path(), server_.ca_file(),
        std::map<std::string, std::string>{{"BIX_JOURNAL_MODE", GetParam()}});
    ASSERT_TRUE(session_.Start());
  }

  // The server ends the conversation; the bot ends with status 0.
  void End() {
    server_.Close();
    EXPECT_EQ(bot_->Wait(), 0);
    EXPECT_TRUE(bot_->out().ends_with("Error returned while running client: EOF\n")) << bot_->out();
  }

  testing::TempDir dir_{testing::TempDir::kOnDisk};
  TlsTestServer server_{TlsTestServerOptions{.port = 6697}};
  Session session_{server_};
  std::unique_ptr<BotProcess> bot_;
};

// A lock shorter than the busy timeout: the bot waits for it (with WAL the
// command reads, finds the write lock taken at its first write and starts
// again, waiting for the lock), then reads what the holder committed and
// saves on top of it, losing nothing.
TEST_P(LockTest, WaitsOutAShortLock) {
  ASSERT_EQ(session_.Ask("alice", "#coins").value_or("").substr(0, 31),
            "alice's bixcoin balance: 100. M");
  DbFile other(dir_.File("bix.db"));
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), "");
  ASSERT_EQ(other.Exec("UPDATE players SET coins = 500 WHERE nick = 'alice'"), "");
  ASSERT_TRUE(server_.SendLine(Privmsg("alice", "#mine")));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(other.Exec("COMMIT"), "");

  EXPECT_EQ(session_.NextReply(), "u forgot ur pickaxe but it's okay i'll give you one in 600");
  Row alice = PlayersByNick(other)["alice"];
  ASSERT_FALSE(alice.empty());
  EXPECT_EQ(alice[kCoins], "500");  // read after the commit, so the save keeps it
  EXPECT_NE(alice[kLastMined], "0");
  End();
  EXPECT_EQ(bot_->out().find("database is locked"), std::string::npos) << bot_->out();
}

// A write lock held past the busy timeout: the command reads, finds the
// write lock taken at its first write and starts again with the write lock
// from its BEGIN, which waits out the busy timeout; the failure is logged,
// the player hears that it did not go through, and once the lock is gone the
// next command is saved.
TEST_P(LockTest, OutlastsALongLock) {
  ASSERT_TRUE(session_.Ask("carol", "#coins"));
  DbFile other(dir_.File("bix.db"));
  const auto before = PlayersById(other);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), "");
  // The reply comes once the command has given up, after the 5 s busy
  // timeout; the lock goes right after it, and still nothing of the command
  // (nor a second record for carol, made on a guess) reaches the file.
  EXPECT_EQ(session_.Ask("carol", "#mine"), "bix, that one didn't go through. try again.");
  ASSERT_EQ(other.Exec("ROLLBACK"), "");
  EXPECT_TRUE(bot_->WaitForOut("database is locked")) << bot_->out();
  EXPECT_TRUE(bot_->WaitForOut("BEGIN IMMEDIATE"));  // the second run begins with the write lock
  EXPECT_EQ(PlayersById(other), before);

  // Still running: the same command again, now saved.
  EXPECT_EQ(session_.Ask("carol", "#mine"),
            "u forgot ur pickaxe but it's okay i'll give you one in 600");
  EXPECT_NE(PlayersByNick(other)["carol"][kLastMined], "0");
  EXPECT_EQ(other.Integrity(), "ok");
  End();
}

INSTANTIATE_TEST_SUITE_P(Journal, LockTest, ::testing::Values("delete", "wal"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace bix::faults
