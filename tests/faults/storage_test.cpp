// bix.db stops taking writes while the real bixbot plays: its directory turns
// read-only, or its file system fills up. Saves fail and are logged, each
// command that writes is rolled back whole and answered that it did not go
// through, reads are still answered, and once the fault is gone the next
// command is saved.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "faults/fault_support.h"

namespace bix::faults {
namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testing::TlsTestServer;
using testing::TlsTestServerOptions;

// Plays through one fault. `start` brings it on and returns the text the
// console log must show for a failed save; `stop` takes it away.
void PlayThroughFault(const std::string& dir, const std::function<std::string()>& start,
                      const std::function<void()>& stop) {
  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  BotProcess bot(dir, server.ca_file());
  Session s(server);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Ask("alice", "#coins"));
  ASSERT_TRUE(s.Ask("bob", "#coins"));
  EXPECT_EQ(s.Ask("alice", "#send bob 10"),
            "alice sent bob 10 bixcoin. alice has 90 bixcoin, bob has 110 bixcoin");
  std::map<std::string, Row> before;
  {
    DbFile db(dir + "/bix.db", true);
    before = PlayersByNick(db);
  }
  ASSERT_EQ(before.size(), 3u);  // alice, bob and the bot
  // Nothing failed before the fault, so what follows is found only after it.
  const size_t logged_before = bot.out().size();

  const std::string failure = start();
  if (::testing::Test::HasFatalFailure()) return;
  // Each command that writes fails whole and says so; none claims success.
  const std::string not_saved = "bix, that one didn't go through. try again.";
  EXPECT_EQ(s.Ask("alice", "#send bob 5"), not_saved);
  EXPECT_EQ(s.Ask("bob", "#mine"), not_saved);
  // A newcomer cannot be recorded; the insert is the command's write.
  EXPECT_EQ(s.Ask("carol", "#ping"), not_saved);
  EXPECT_EQ(s.Ask("alice", "#send bob 5"), not_saved);
  // Reading takes no write: still answered.
  EXPECT_EQ(s.Ask("alice", "#coins").value_or("").substr(0, 31), "alice's bixcoin balance: 90. Mi");
  EXPECT_TRUE(bot.WaitForOut(failure, logged_before)) << bot.out().substr(logged_before);
  stop();

  {
    DbFile db(dir + "/bix.db");
    EXPECT_EQ(db.Integrity(), "ok");
    EXPECT_EQ(PlayersByNick(db), before);
  }

  // The fault is gone: the bot is still there, and saves again.
  EXPECT_EQ(s.Ask("alice", "#send bob 5"),
            "alice sent bob 5 bixcoin. alice has 85 bixcoin, bob has 115 bixcoin");
  EXPECT_EQ(s.Ask("carol", "#ping"), ",beef");
  server.Close();
  EXPECT_EQ(bot.Wait(), 0);
  DbFile db(dir + "/bix.db", true);
  EXPECT_EQ(db.Integrity(), "ok");
  auto after = PlayersByNick(db);
  EXPECT_EQ(after["alice"][kCoins], "85");
  EXPECT_EQ(after["bob"][kCoins], "115");
  EXPECT_EQ(after.count("carol"), 1u);
}

TEST(StorageFaultTest, DirectoryTurnsReadOnly) {
  testing::TempDir dir(testing::TempDir::kOnDisk);
  std::unique_ptr<ReadOnlyView> view;
  PlayThroughFault(
      dir.path(),
      [&] {
        view = std::make_unique<ReadOnlyView>(dir.path());
        EXPECT_TRUE(view->ok()) << view->error();
        // A new file next to bix.db cannot be made, so no journal either.
        EXPECT_NE(::access(dir.path().c_str(), W_OK), 0);
        return std::string("unable to open database file");
      },
      [&] { view->Lift(); });
}

TEST(StorageFaultTest, DiskFills) {
  Tmpfs fs(1 << 20);
  ASSERT_TRUE(fs.ok()) << fs.error();
  std::string filler;
  PlayThroughFault(
      fs.path(),
      [&] {
        filler = FillUp(fs.path());
        EXPECT_NE(filler, "") << "could not fill the tmpfs";
        return std::string("database or disk is full");
      },
      [&] { ::unlink(filler.c_str()); });
}

// The disk is full when the bot starts on a file of an older version: the
// migration's first write fails, and the start ends there with status 1 and
// that error (not with the bot's own record, nor with a bot whose every
// command fails), the file as it was.
TEST(StorageFaultTest, AMigrationThatCannotWriteEndsTheStart) {
  Tmpfs fs(1 << 20);
  ASSERT_TRUE(fs.ok()) << fs.error();
  const std::string file = fs.File("bix.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE players (id integer PRIMARY KEY, nick text, host text, "
                     "coins integer); INSERT INTO players VALUES (1, 'vudo', 'bot.host', 500)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = FileBytes(file);
  const std::string filler = FillUp(fs.path());
  ASSERT_NE(filler, "") << "could not fill the tmpfs";
  // Room for the lock file's one page, none for a journal.
  ASSERT_EQ(
      ::truncate(filler.c_str(), static_cast<off_t>(std::filesystem::file_size(filler)) - 4096), 0);

  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  BotProcess bot(fs.path(), server.ca_file());
  ASSERT_TRUE(server.Accept()) << server.error();  // the store opens once connected
  EXPECT_EQ(bot.Wait(), 1);
  EXPECT_EQ(bot.err(), "bix.db could not be migrated: database or disk is full\n");
  EXPECT_NE(bot.out().find("failed to initialize database, got error bix.db could not be "
                           "migrated: database or disk is full"),
            std::string::npos)
      << bot.out();
  EXPECT_EQ(FileBytes(file), before);
}

// A file (or a directory) the bot cannot write is refused at start, before
// anything connects (no server listens: a bot that connected would say "err
// dial"), and the file is left as it was.
TEST(StorageFaultTest, WhatCannotBeWrittenIsRefusedAtStart) {
  const struct {
    const char* what;
    bool file_there;
    bool view_over_file;  // else over the directory
    const char* error;
  } cases[] = {
      {"the file on a read-only mount", true, true, "bix.db is read-only for this user"},
      {"the file in a read-only directory", true, false, "bix.db is read-only for this user"},
      {"no file, a read-only directory", false, false, "is read-only for this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::string before;
    if (c.file_there) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dir.File("bix.db").c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      before = FileBytes(dir.File("bix.db"));
    }
    ReadOnlyView view(c.view_over_file ? dir.File("bix.db") : dir.path());
    ASSERT_TRUE(view.ok()) << view.error();
    BotProcess bot(dir.path(), "");
    EXPECT_EQ(bot.Wait(), 1);
    EXPECT_NE(bot.err().find(c.error), std::string::npos) << bot.err();
    EXPECT_EQ(bot.out().find("err dial"), std::string::npos) << bot.out();
    view.Lift();
    if (c.file_there) {
      EXPECT_EQ(FileBytes(dir.File("bix.db")), before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.File("bix.db")));
    }
  }
}

}  // namespace
}  // namespace bix::faults
