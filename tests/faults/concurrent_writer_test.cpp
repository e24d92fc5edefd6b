// Another connection writes to bix.db while the bot plays: before each of
// the bot's statements (a trace hook on the bot's connection) it tries to
// add 1 to alice's coins, without waiting, while alice and bob send each
// other coins. Every command reads and writes its records in one
// transaction, so an addition either lands between two commands or is
// refused; none is lost to a command that read the row before it and wrote
// the whole record back after it. With WAL the addition gets in between
// the command's reads and its first write: the command loses that write and
// runs again with the write lock, on the rows as they are then.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string_view>

#include "faults/play_world.h"

namespace bix::faults {
namespace {

class InterleavedWriter {
 public:
  InterleavedWriter() {
    instance_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(Hook));
  }
  ~InterleavedWriter() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(Hook));
    instance_ = nullptr;
  }
  // Once the bot's connection is open.
  void Start(const std::string& path) {
    other_ = std::make_unique<DbFile>(path);
    sqlite3_busy_timeout(other_->handle(), 0);
  }
  int added() const { return added_; }
  int restarts() const { return restarts_; }

 private:
  static int Hook(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (instance_ != nullptr && !instance_->hooked_) {
      instance_->hooked_ = true;
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, instance_);
    }
    return SQLITE_OK;
  }
  static int OnStatement(unsigned, void* self, void* stmt, void*) {
    auto* w = static_cast<InterleavedWriter*>(self);
    if (w->other_ &&
        std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) == "BEGIN IMMEDIATE") {
      ++w->restarts_;  // a command's second run
    }
    if (w->other_ &&
        w->other_->Exec("UPDATE players SET coins = coins + 1 WHERE nick = 'alice'").empty()) {
      ++w->added_;
    }
    return 0;
  }

  static inline InterleavedWriter* instance_ = nullptr;
  bool hooked_ = false;
  std::unique_ptr<DbFile> other_;
  int added_ = 0;
  int restarts_ = 0;
};

class ConcurrentWriterTest : public ::testing::TestWithParam<store::JournalMode> {};

TEST_P(ConcurrentWriterTest, NoUpdateOfAnotherWriterIsLost) {
  InterleavedWriter writer;
  PlayWorld world(1, GetParam());
  for (const char* nick : {"alice", "bob"}) {
    ASSERT_EQ(world.Say(nick, std::string(nick) + ".example.net", "#ping").size(), 1u);
  }
  writer.Start(world.dir() + "/bix.db");
  constexpr int kCommands = 400;
  for (int i = 0; i < kCommands; ++i) {
    const bool from_alice = i % 2 == 0;
    const std::string nick = from_alice ? "alice" : "bob";
    const auto out = world.Say(nick, nick + ".example.net",
                               std::string("#send ") + (from_alice ? "bob" : "alice") + " 3");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find(" sent "), std::string::npos) << out[0];
  }
  auto rows = PlayersByNick(world.db());
  const uint64_t total = std::stoull(rows["alice"][kCoins]) + std::stoull(rows["bob"][kCoins]);
  EXPECT_EQ(total, 200u + static_cast<uint64_t>(writer.added()));
  EXPECT_GE(writer.added(), kCommands);  // once before each command at least
  // With the rollback journal the command's read lock keeps the addition
  // out until it ends; with WAL each #send loses its first write once.
  EXPECT_EQ(writer.restarts(), GetParam() == store::JournalMode::Wal ? kCommands : 0);
}

INSTANTIATE_TEST_SUITE_P(Journal, ConcurrentWriterTest,
                         ::testing::Values(store::JournalMode::Delete, store::JournalMode::Wal),
                         [](const auto& info) {
                           return info.param == store::JournalMode::Wal ? "wal" : "delete";
                         });

}  // namespace
}  // namespace bix::faults
