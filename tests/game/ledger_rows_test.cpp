// The coin ledger's rows each command writes, played as the bot plays it (in
// one command's transaction): who, the change, the balance after, the word
// and the other record; one command id for all; none for a command that
// moves no coins or does not go through.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "game_fixture.h"
#include "support/sql_rows.h"

namespace bix::testing {
namespace {

struct LedgerLine {
  std::string who;
  int64_t change;
  int64_t balance;
  std::string command;
  std::string other;  // "" for none
  bool operator==(const LedgerLine&) const = default;
};

std::ostream& operator<<(std::ostream& o, const LedgerLine& l) {
  return o << "{" << l.who << " " << l.change << " -> " << l.balance << " " << l.command << " "
           << (l.other.empty() ? "-" : l.other) << "}";
}

class LedgerRowsTest : public GameTest {
 protected:
  // Alice and bob with 100 coins each, alice's last mine two hours ago.
  void SetUp() override {
    store::Player alice = MakePlayer("alice");
    alice.LastMined = kNow - 7200;
    db->Update(alice);
    MakePlayer("bob");
    last_ = LastId();
  }
  int64_t LastId() { return std::stoll(ReadOne(dir.File("bix.db"), "SELECT max(id) FROM ledger")); }

  // One command as the bot plays it: its transaction around the game.
  std::string Play(const std::string& nick, const std::string& text) {
    db->BeginCommand();
    std::string reply = Cmd(nick, text);
    EXPECT_TRUE(db->EndCommand());
    return reply;
  }
  // The rows written since the last call, checked to share one command id,
  // the first row's.
  std::vector<LedgerLine> NewRows() {
    const Rows rows = ReadRows(
        dir.File("bix.db"),
        "SELECT p.nick, l.change, l.balance, l.command, coalesce(o.nick, ''), l.command_id, l.id "
        "FROM ledger l JOIN players p ON p.id = l.player_id LEFT JOIN players o ON o.id = "
        "l.other_id WHERE l.id > " +
            std::to_string(last_) + " ORDER BY l.id");
    std::vector<LedgerLine> out;
    for (const auto& r : rows) {
      EXPECT_EQ(r[5], rows[0][6]) << "one command, one id";
      out.push_back({r[0], std::stoll(r[1]), std::stoll(r[2]), r[3], r[4]});
    }
    last_ = LastId();
    return out;
  }

  int64_t last_ = 0;
};

TEST_F(LedgerRowsTest, EachCommandThatMovesCoinsWritesItsRows) {
  const struct {
    const char* text;
    std::vector<uint64_t> draws;
    std::vector<LedgerLine> rows;
  } cases[] = {
      {"send bob 30", {}, {{"alice", -30, 70, "send", "bob"}, {"bob", 30, 130, "send", "alice"}}},
      {"mine", {}, {{"alice", 12, 82, "mine", ""}}},
      // a roll of 10 wins the stake; one of 80 loses it to the bot
      {"roll 20", {9}, {{"alice", 20, 102, "roll", ""}}},
      {"flip 20", {79}, {{"vudo", 20, 120, "roll", "alice"}, {"alice", -20, 82, "roll", "vudo"}}},
      {"dice", {3}, {}},
      // leech: the payment goes to nothing, bob gives health only
      {"leech bob 20", {0}, {{"alice", -20, 62, "leech", "bob"}}},
      {"heal bob 30", {}, {{"alice", -30, 32, "heal", "bob"}}},
      {"steal bob 10",
       {0},
       {{"bob", -10, 120, "steal", "alice"}, {"alice", 10, 42, "steal", "bob"}}},
      // caught: twice the sum to the bot
      {"steal bob 10",
       {5},
       {{"vudo", 20, 140, "steal", "alice"}, {"alice", -20, 22, "steal", "bob"}}},
      // caught framing: half to bob, half to the bot
      {"frame bob 20",
       {3},
       {{"vudo", 10, 150, "frame", "alice"},
        {"alice", -20, 2, "frame", "bob"},
        {"bob", 10, 130, "frame", "alice"}}},
      {"punch bob", {5, 0}, {}},
      {"bankrupt", {}, {{"alice", 50, 52, "bankrupt", ""}}},
      {"coins bob", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (uint64_t d : c.draws) random.Push(d);
    Play("alice", c.text);
    EXPECT_EQ(NewRows(), c.rows);
  }
}

TEST_F(LedgerRowsTest, ANewRecordsFirstCoinsComeFromNothing) {
  db->BeginCommand();
  store::Player carol = db->User("carol", "carol.host");
  EXPECT_EQ(Run(carol, "send bob 40"),
            "carol sent bob 40 bixcoin. carol has 60 bixcoin, bob has 140 bixcoin");
  ASSERT_TRUE(db->EndCommand());
  EXPECT_EQ(NewRows(), (std::vector<LedgerLine>{{"carol", 100, 100, "new", ""},
                                                {"carol", -40, 60, "send", "bob"},
                                                {"bob", 40, 140, "send", "carol"}}));
}

TEST_F(LedgerRowsTest, ACommandThatIsNotSavedWritesNoRow) {
  // Another connection's read lock keeps the COMMIT from getting the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.File("bix.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM players;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  db->SetBusyTimeout(1);
  db->BeginCommand();
  Cmd("alice", "send bob 30");
  EXPECT_FALSE(db->EndCommand());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(NewRows(), std::vector<LedgerLine>{});
  EXPECT_EQ(Load("alice").Coins, 100u);
  // The next command goes through with its rows, and the sums hold.
  Play("alice", "send bob 30");
  EXPECT_EQ(NewRows().size(), 2u);
  EXPECT_EQ(ReadRows(dir.File("bix.db"),
                     "SELECT id FROM players p WHERE coins != (SELECT sum(change) FROM ledger "
                     "WHERE player_id = p.id)"),
            Rows{});
}

}  // namespace
}  // namespace bix::testing
