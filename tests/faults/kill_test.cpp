// The real bixbot is killed with SIGKILL in the middle of a load of sends and
// started again on the same file: the file is intact, and it holds the effect
// of every command whose reply reached the server (and of nothing that was
// not sent), each command whole or not at all, as a replay of the commands in
// order says. Once in each journal mode.
#include <gtest/gtest.h>

#include <random>

#include "faults/fault_support.h"
#include "support/sql_rows.h"

namespace bix::faults {
namespace {

using testing::TlsTestServer;
using testing::TlsTestServerOptions;

constexpr int kPlayers = 16;
constexpr int kCommands = 2400;
constexpr int kKillAfter = kCommands / 2;  // replies received before the kill
constexpr int kInFlight = 150;             // commands sent ahead of their replies

std::string Name(int i) { return "p" + std::to_string(i); }

struct Send {
  int from, to;
  uint64_t amount;
};

using Balances = std::vector<uint64_t>;

// The game's rule for "#send <to> <amount>", applied to `b`; the reply.
std::string Apply(const Send& c, Balances& b) {
  if (b[c.from] < c.amount) return "bix? you're too poor!";
  b[c.from] -= c.amount;
  b[c.to] += c.amount;
  return Name(c.from) + " sent " + Name(c.to) + " " + std::to_string(c.amount) + " bixcoin. " +
         Name(c.from) + " has " + std::to_string(b[c.from]) + " bixcoin, " + Name(c.to) + " has " +
         std::to_string(b[c.to]) + " bixcoin";
}

class KillTest : public ::testing::TestWithParam<std::string> {
 protected:
  const std::map<std::string, std::string> env_{{"BIX_JOURNAL_MODE", GetParam()}};
};

TEST_P(KillTest, EveryAnsweredCommandSurvivesASigkill) {
  testing::TempDir dir(testing::TempDir::kOnDisk);
  std::mt19937_64 rng(20240607);
  std::vector<Send> load;
  for (int i = 0; i < kCommands; ++i) {
    int from = static_cast<int>(rng() % kPlayers);
    int to = static_cast<int>((from + 1 + rng() % (kPlayers - 1)) % kPlayers);
    load.push_back({from, to, rng() % 40});
  }
  // state[n]: balances after the first n commands.
  std::vector<Balances> state{Balances(kPlayers, 100)};
  std::vector<std::string> replies;
  for (const Send& c : load) {
    Balances b = state.back();
    replies.push_back(Apply(c, b));
    state.push_back(b);
  }

  int sent = 0, answered = 0;
  {
    TlsTestServer server(TlsTestServerOptions{.port = 6697});
    ASSERT_TRUE(server.ok()) << server.error();
    BotProcess bot(dir.path(), server.ca_file(), env_);
    Session s(server);
    ASSERT_TRUE(s.Start());
    for (int i = 0; i < kPlayers; ++i) ASSERT_TRUE(s.Ask(Name(i), "#coins"));
    while (answered < kKillAfter) {
      std::string batch;
      for (; sent < kCommands && sent < answered + kInFlight; ++sent) {
        const Send& c = load[sent];
        batch +=
            Privmsg(Name(c.from), "#send " + Name(c.to) + " " + std::to_string(c.amount)) + "\r\n";
      }
      if (!batch.empty()) {
        ASSERT_TRUE(server.SendRaw(batch)) << server.error();
      }
      auto reply = s.NextReply();
      ASSERT_TRUE(reply) << "after " << answered << " replies: " << server.error();
      ASSERT_EQ(*reply, replies[answered]) << "reply " << answered;
      ++answered;
    }
    bot.Kill();
  }

  // What the file holds must be the state after some prefix of the commands
  // that covers every answered one: each command's two rows are written
  // together, so no half of one is there.
  Balances file(kPlayers, 0);
  int64_t send_rows = 0;
  {
    DbFile db(dir.File("bix.db"));
    ASSERT_EQ(db.Integrity(), "ok");
    EXPECT_EQ(db.Rows("PRAGMA journal_mode"),
              (std::vector<std::vector<std::string>>{{GetParam()}}));
    auto rows = PlayersByNick(db);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kPlayers + 1));
    // The ledger went with the commands: every record's rows add up to its
    // coins, and every command that reached the file left its two rows.
    EXPECT_EQ(db.Rows("SELECT p.id FROM players p WHERE p.coins != (SELECT coalesce(sum(change), "
                      "0) FROM ledger l WHERE l.player_id = p.id)"),
              (std::vector<std::vector<std::string>>{}));
    EXPECT_EQ(db.Rows(testing::kBrokenChainsSql), (std::vector<std::vector<std::string>>{}));
    send_rows = std::stoll(db.Rows("SELECT count(*) FROM ledger WHERE command = 'send'")[0][0]);
    for (int i = 0; i < kPlayers; ++i) file[i] = std::stoull(rows[Name(i)][kCoins]);
  }
  int done = -1;
  for (int n = answered; n <= sent && done < 0; ++n) {
    if (file == state[n]) done = n;
  }
  ASSERT_GE(done, answered) << "the file is not the state after " << answered << " to " << sent
                            << " commands";
  int64_t moved = 0;  // the commands that moved coins: two rows each
  for (int n = 0; n < done; ++n) moved += state[n] != state[n + 1];
  EXPECT_EQ(send_rows, 2 * moved);

  // Started again on that file, the bot plays on from it.
  TlsTestServer server(TlsTestServerOptions{.port = 6697});
  ASSERT_TRUE(server.ok()) << server.error();
  BotProcess bot(dir.path(), server.ca_file(), env_);
  Session s(server);
  ASSERT_TRUE(s.Start());
  Balances b = file;
  Send next{0, 1, 0};
  EXPECT_EQ(s.Ask(Name(0), "#send " + Name(1) + " 0"), Apply(next, b));
  server.Close();
  EXPECT_EQ(bot.Wait(), 0);
  DbFile db(dir.File("bix.db"), true);
  EXPECT_EQ(db.Integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Journal, KillTest, ::testing::Values("delete", "wal"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace bix::faults
