// Hostile input from the server's side, in-process: lines of a megabyte,
// invalid UTF-8, NUL and CR inside words that a reply repeats, tag escapes at
// the end of a value, nicks and words that look like SQL or format strings.
// Nothing crashes, every line written is one line, and no row changes but
// the sender's own.
#include <gtest/gtest.h>

#include "faults/play_world.h"

namespace bix::faults {
namespace {

const std::string kBalanceTail =
    "'s bixcoin balance: 100. Mining time credit: 1800000000. "
    "Total lost: 0. Bankrupt 0 times.";

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

class HostileTest : public ::testing::Test {
 protected:
  // Bystanders with rows of their own, which no hostile line may touch.
  void Populate(PlayWorld& w) {
    w.Say("alice", "alice.example.net", "#rest");
    w.Say("bob", "bob.example.net", "#rest");
    w.Say("alice", "alice.example.net", "#send bob 7");
    w.Say("carol", "carol.example.net", "#mine");
  }

  // Every line written is one line; rows other than `sender`'s (and the
  // `target` a command names) are as they were; both tables are still there.
  void CheckAfter(PlayWorld& w, const std::map<int64_t, Row>& before,
                  const std::vector<std::string>& written, const std::string& sender,
                  const std::string& target = "") {
    for (const auto& line : written) EXPECT_TRUE(OneLine(line)) << line.substr(0, 200);
    auto after = PlayersById(w.db());
    for (const auto& [id, row] : after) {
      auto old = before.find(id);
      if (old != before.end() && old->second == row) continue;
      EXPECT_TRUE(row[kNick] == sender || (!target.empty() && row[kNick] == target))
          << "row " << id << " of " << row[kNick] << " changed";
    }
    for (const auto& [id, row] : before) EXPECT_EQ(after.count(id), 1u) << "row " << id << " gone";
    EXPECT_EQ(w.db().Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::vector<std::string>>{
                  {"accounts"}, {"actions"}, {"bots"}, {"ledger"}, {"ledger_notes"}, {"players"}}));
    EXPECT_EQ(w.db().Integrity(), "ok");
  }
};

// Lines as the server sends them, through the IRC client.
TEST_F(HostileTest, LinesFromTheServer) {
  const std::string bob = ":bob!u@bob.example.net PRIVMSG #bix :";
  const struct {
    std::string line;  // without its CR LF
    std::string sender;
    std::vector<std::string> written;
    std::string target = "";
  } cases[] = {
      // A CR or NUL inside a word that the reply repeats is dropped, not sent.
      {bob + "#send alice 1\r2", "bob", {"PRIVMSG #bix :bix kinda number is 12\r\n"}},
      {bob + std::string("#send alice 1\0002", 15),
       "bob",
       {"PRIVMSG #bix :bix kinda number is 12\r\n"}},
      {bob + "#coins al\rice", "bob", {"PRIVMSG #bix :Who? bix?\r\n"}},
      {"PING :a\rb", "", {"PONG ab\r\n", "PONG ab\r\n"}},
      {":boss!b@admin.example.org PRIVMSG #bix :imp PRIVMSG #bix hi\rQUIT",
       "",
       {"PRIVMSG #bix hiQUIT\r\n"}},
      // Invalid UTF-8 in a word and in a nick.
      {bob + "#coins \xff\xfe", "bob", {"PRIVMSG #bix :Who? bix?\r\n"}},
      {bob + "#\xc3", "bob", {}},
      // The row keeps the nick as sent; the reply carries U+FFFD for what is
      // not UTF-8.
      {":\xc3\x28!u@bad.example.net PRIVMSG #bix :#coins",
       "\xc3\x28",
       {"PRIVMSG #bix :\xEF\xBF\xBD(" + kBalanceTail + "\r\n"}},
      {":\xF0\x9F!u@bad.example.net PRIVMSG #bix :#send alice 3",
       "\xF0\x9F",
       {"PRIVMSG #bix :\xEF\xBF\xBD sent alice 3 bixcoin. \xEF\xBF\xBD has 97 bixcoin, alice "
        "has 96 bixcoin\r\n"},
       "alice"},
      // A NUL in a nick is kept in the row, and left out of the reply.
      {std::string(":a") + '\0' + "b!u@nul.example.net PRIVMSG #bix :#coins",
       std::string("a") + '\0' + "b",
       {"PRIVMSG #bix :ab" + kBalanceTail + "\r\n"}},
      // Nicks and words that look like SQL or format strings are just text.
      {":';DROP/**/TABLE/**/players;--!u@sql.example.net PRIVMSG #bix :#coins",
       "';drop/**/table/**/players;--",
       {"PRIVMSG #bix :';drop/**/table/**/players;--" + kBalanceTail + "\r\n"}},
      {":x\"or\"1\"=\"1!u@sql2.example.net PRIVMSG #bix :#coins",
       "x\"or\"1\"=\"1",
       {"PRIVMSG #bix :x\"or\"1\"=\"1" + kBalanceTail + "\r\n"}},
      {bob + "#coins alice'--", "bob", {"PRIVMSG #bix :Who? bix?\r\n"}},
      {bob + "#send %s%n{}' 1", "bob", {"PRIVMSG #bix :Who? bix?\r\n"}},
      {bob + "#send alice {}%d", "bob", {"PRIVMSG #bix :bix kinda number is {}%d\r\n"}},
      {bob + "#steal ' 1", "bob", {"PRIVMSG #bix :Who? bix?\r\n"}},
      {bob + "#heal %%' 30", "bob", {"PRIVMSG #bix :Who? bix?\r\n"}},
      // Tag escapes at the end of a value, empty keys and values.
      {"@a=b\\ " + bob.substr(0) + "#ping", "bob", {"PRIVMSG #bix ,beef\r\n"}},
      {"@a=\\;\\=x;=y;;b=\\\\\\ " + bob + "#ping", "bob", {"PRIVMSG #bix ,beef\r\n"}},
      {"@=;= " + bob + "#ping", "bob", {"PRIVMSG #bix ,beef\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PlayWorld w;
    Populate(w);
    auto before = PlayersById(w.db());
    auto written = w.Feed(c.line + "\r\n");
    EXPECT_EQ(written, c.written);
    CheckAfter(w, before, written, c.sender, c.target);
    if (!c.sender.empty()) {
      EXPECT_EQ(PlayersByNick(w.db()).count(c.sender), 1u) << "the sender's nick as sent";
    }
  }
}

// Texts that cannot arrive in one IRC line (a LF, a CR LF in a nick), handed
// to the gate directly: the reply is still one line.
TEST_F(HostileTest, LineBreaksHandedToTheGate) {
  const struct {
    std::string nick, host, text;
    std::vector<std::string> written;
  } cases[] = {
      {"bob",
       "bob.example.net",
       "#send alice 1\nQUIT :x",
       {"PRIVMSG #bix :bix kinda number is 1QUIT\r\n"}},
      {"bob",
       "bob.example.net",
       "#send alice\r\nPRIVMSG\r\n#bix 1",
       {"PRIVMSG #bix :Who? bix?\r\n"}},
      {"eve\r\nQUIT",
       "eve.example.net",
       "#coins",
       {"PRIVMSG #bix :evequit" + kBalanceTail + "\r\n"}},
      {"bob", "bob.example.net", "#coins \r\nQUIT", {"PRIVMSG #bix :Who? bix?\r\n"}},
      {"boss", "admin.example.org", "imps PRIVMSG #bix a\r\nQUIT b", {"PRIVMSG #bix :aQUIT b\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PlayWorld w;
    Populate(w);
    auto before = PlayersById(w.db());
    auto written = w.Say(c.nick, c.host, c.text);
    EXPECT_EQ(written, c.written);
    CheckAfter(w, before, written, Lower(c.nick));
  }
}

// A megabyte in a word, in a nick, in the tags, in blanks: each such line is
// skipped whole (nothing answered, no row touched) and the next line is
// answered. A long line the server may send still gets a reply that fits.
TEST_F(HostileTest, MegabyteLines) {
  const std::string big(1 << 20, 'x');
  const std::string bob = ":bob!u@bob.example.net PRIVMSG #bix :";
  PlayWorld w;
  Populate(w);
  auto before = PlayersById(w.db());
  std::string feed;
  feed += bob + "#send alice " + big + "\r\n";
  feed += ":N" + big + "!u@big.example.net PRIVMSG #bix :#coins\r\n";
  feed += "@t=" + big + " " + bob + "#ping\r\n";
  feed += bob + std::string(1 << 20, ' ') + "\r\n";
  feed += bob + "#roll" + [] {
    std::string s;
    for (int i = 0; i < (1 << 19); ++i) s += " 1";
    return s;
  }() + "\r\n";
  feed += "PING :" + big + "\r\n";
  const std::string word(8000, 'y');
  feed += "@t=" + std::string(600, 't') + " " + bob + "#send alice " + word + "\r\n";
  feed += bob + "#ping\r\n";
  auto written = w.Feed(feed);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_LE(written[0].size(), 512u);
  EXPECT_TRUE(written[0].starts_with("PRIVMSG #bix :bix kinda number is yyyy")) << written[0];
  EXPECT_EQ(written[1], "PRIVMSG #bix ,beef\r\n");
  EXPECT_EQ(PlayersById(w.db()), before);
  EXPECT_EQ(w.db().Integrity(), "ok");
}

}  // namespace
}  // namespace bix::faults
