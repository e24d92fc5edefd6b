// Random play of every command by many players, in-process, with a seeded
// random source and a clock that moves on. After each command the file is
// checked against a ledger:
//   - coins appear only where the rules make them: a new player's 100, mine,
//     the pity payment, a roll win and the lottery; they vanish only through
//     heal, leech and the odd coin of a caught frame; every other move is a
//     transfer;
//   - only the sender's row, the named target's row and the bot's row change;
//   - at most one line is written, to the channel, and it is one IRC line;
//   - with another connection locking the file at random, a command either
//     goes through whole or changes nothing and says so;
//   - the coin ledger: every record's rows add up to its coins after every
//     command; a command that did not go through wrote no row; the rows a
//     command wrote share one command id and are the changes of its records.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <random>
#include <regex>

#include "faults/play_world.h"
#include "support/sql_rows.h"

namespace bix::faults {
namespace {

constexpr int kPlayers = 12;

std::string PlayerNick(int i) { return "pl" + std::to_string(i); }
std::string PlayerHost(int i) { return "pl" + std::to_string(i) + ".example.net"; }

// Sum of coins and number of rows.
struct Totals {
  uint64_t coins = 0;
  size_t rows = 0;
};

Totals Count(const std::map<int64_t, Row>& rows) {
  Totals t;
  for (const auto& [id, r] : rows) {
    t.coins += std::stoull(r[kCoins]);
    ++t.rows;
  }
  return t;
}

// Leading digits of `word` as a number, as far as they fit; 0 when none.
uint64_t Number(const std::string& word) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return 0;
  errno = 0;
  const uint64_t v = std::strtoull(word.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : v;
}

// Makes random commands: every command word, arguments that are mostly
// sensible and sometimes not.
class CommandMaker {
 public:
  explicit CommandMaker(uint64_t seed) : rng_(seed) {}

  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::string Target(const std::string& self) {
    switch (Below(10)) {
      case 0:
        return "vudo";
      case 1:
        return self;
      case 2:
        return "nobody";
      case 3: {
        std::string t = PlayerNick(Below(kPlayers));
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
      }
      default:
        return PlayerNick(Below(kPlayers));
    }
  }

  std::string Amount(uint64_t balance) {
    switch (Below(14)) {
      case 0:
        return std::to_string(balance);
      case 1:
        return std::to_string(balance + 1);
      case 2:
        return "0";
      case 3:
        return "lots";
      case 4:
        return "18446744073709551615";
      case 5:
        return "9223372036854775808";
      case 6:
        return std::to_string(balance / 2);
      case 7:
        return std::to_string(Below(400));
      default:
        return std::to_string(Below(60));
    }
  }

  std::string Die() {
    switch (Below(8)) {
      case 0:
        return "";
      case 1:
        return " 1";
      case 2:
        return " x";
      case 3:
      case 4:
        return " " + std::to_string(101 + Below(4));  // a lottery every so often
      default:
        return " " + std::to_string(2 + Below(200));
    }
  }

  std::string Command(const std::string& self, uint64_t balance) {
    static const char* kPlain[] = {"mine",       "rest",        "sleep",   "bankrupt", "bench",
                                   "steroid",    "riot",        "richest", "losers",   "strongest",
                                   "healthiest", "bankruptest", "help",    "ping",     "source",
                                   "dice",       "dice 0",      "dice 20", "coins",    "watch",
                                   "nosuch",     "BENCH",       "Mine"};
    switch (Below(16)) {
      case 0:
      case 1:
        return "rest";
      case 2:
        return "mine";
      case 3:
        return "send " + Target(self) + " " + Amount(balance);
      case 4:
      case 12:
        return (Below(2) ? "roll " : "flip ") + Amount(balance) + Die();
      case 5:
        return "heal " + Target(self) + " " + Amount(balance);
      case 6:
        return "leech " + Target(self) + " " + Amount(balance);
      case 7:
      case 8:
        return "steal " + Target(self) + " " + Amount(balance / 2);
      case 9:
        return "frame " + Target(self) + " " + Amount(balance);
      case 10:
        return "punch " + Target(self);
      case 11:
        return (Below(2) ? "coins " : "watch ") + Target(self);
      default:
        return kPlain[Below(static_cast<int>(std::size(kPlain)))];
    }
  }

  int64_t Step() {
    switch (Below(6)) {
      case 0:
      case 1:
        return 0;
      case 2:
        return Below(700);
      case 3:
        return 3600 * Below(13);
      case 4:
        return 86400 + Below(86400);
      default:
        return Below(7200);
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Coins that entered (+) or left (-) the game by the reply to `fields`,
// given the sender's coins before it, and the rule that moved them.
struct Flow {
  int64_t coins = 0;
  const char* rule = nullptr;
};

Flow Minted(const std::vector<std::string>& fields, const std::string& reply,
            uint64_t sender_coins) {
  static const std::regex mined("mined (\\d+) bixcoin for");
  static const std::regex thrown("throws (\\d+) on the dirt");
  std::smatch m;
  const std::string& word = fields[0];
  const uint64_t arg2 = fields.size() > 2 ? Number(fields[2]) : 0;
  if (std::regex_search(reply, m, mined)) return {std::stoll(m[1]), "mine"};
  if (reply.starts_with("here's some pity money")) return {50, "pity"};
  if (word == "roll" || word == "flip") {
    if (reply.find("You won the bixtery!") != std::string::npos) {
      return {static_cast<int64_t>(sender_coins), "lottery"};
    }
    if (reply.find("You win!") != std::string::npos) {
      return {static_cast<int64_t>(Number(fields[1])), "roll win"};
    }
  }
  if (std::regex_search(reply, m, thrown)) return {-std::stoll(m[1]), "heal"};
  if (reply.starts_with("You muster your wealth")) return {-static_cast<int64_t>(arg2), "leech"};
  if (reply.find("You were caught and pay them") != std::string::npos) {
    return {-static_cast<int64_t>(arg2 % 2), "caught frame"};
  }
  return {};
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Another connection to bix.db that takes and drops locks at random moments
// of the bot's work: a hook on the bot's connection (installed as SQLite
// opens it) runs before each of its statements and, now and then, makes the
// other connection take a read lock (so the bot's COMMIT cannot get the file
// to itself), a write lock (so its first write cannot begin), or let go. The
// bot's busy timeout is shortened, so every such lock outlasts it.
class RandomLocks {
 public:
  explicit RandomLocks(uint64_t seed) : rng_(seed) {
    instance_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(Hook));
  }
  ~RandomLocks() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(Hook));
    instance_ = nullptr;
  }
  // Once the bot's connection is open: the other connection, and no more
  // hooks on the connections opened after it.
  void Start(const std::string& path) {
    other_ = std::make_unique<DbFile>(path);
    sqlite3_busy_timeout(other_->handle(), 0);
  }
  void Release() {
    if (other_ && sqlite3_get_autocommit(other_->handle()) == 0) other_->Exec("ROLLBACK");
  }
  int taken() const { return taken_; }

 private:
  static int Hook(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (instance_ != nullptr && instance_->bot_ == nullptr) {
      instance_->bot_ = db;
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, instance_);
    }
    return SQLITE_OK;
  }
  static int OnStatement(unsigned, void* self, void*, void*) {
    static_cast<RandomLocks*>(self)->Maybe();
    return 0;
  }
  void Maybe() {
    if (!other_ || rng_() % 6 != 0) return;
    Release();
    switch (rng_() % 3) {
      case 0:
        if (other_->Exec("BEGIN; SELECT count(*) FROM players;").empty()) ++taken_;
        break;
      case 1:
        if (other_->Exec("BEGIN IMMEDIATE").empty()) ++taken_;
        break;
      default:
        break;  // let go
    }
  }

  static inline RandomLocks* instance_ = nullptr;
  std::mt19937_64 rng_;
  sqlite3* bot_ = nullptr;
  std::unique_ptr<DbFile> other_;
  int taken_ = 0;
};

constexpr const char* kNotSaved = "bix, that one didn't go through. try again.";

int64_t LastLedgerId(DbFile& db) {
  return std::stoll(db.Rows("SELECT coalesce(max(id), 0) FROM ledger")[0][0]);
}

// The records whose ledger rows do not add up to their coins.
std::vector<std::vector<std::string>> Unbalanced(DbFile& db) {
  return db.Rows(
      "SELECT p.id, p.nick, p.coins, (SELECT coalesce(sum(change), 0) FROM ledger l WHERE "
      "l.player_id = p.id) AS s FROM players p WHERE p.coins != s");
}

// The rows written after `last`, against the records before and after them:
// one command id, each record's changes summing to its coins' change, the
// last balance its coins now; each row chained to its record's row before
// it (`newest`: each record's newest row so far, kept up to date here), and
// the record's head its newest row.
void CheckNewRows(DbFile& db, int64_t last, const std::map<int64_t, Row>& before,
                  const std::map<int64_t, Row>& after, std::map<std::string, std::string>& newest) {
  const auto rows = db.Rows(
      "SELECT player_id, change, balance, command_id, id, ifnull(prev_id, 'NULL'), (SELECT "
      "ifnull(ledger_head, 'NULL') FROM players p WHERE p.id = player_id) FROM ledger WHERE id > " +
      std::to_string(last) + " ORDER BY id");
  std::map<int64_t, int64_t> moved, balance;
  for (const auto& r : rows) {
    ASSERT_EQ(r[3], rows[0][4]) << "one command, one id: its first row's";
    moved[std::stoll(r[0])] += std::stoll(r[1]);
    balance[std::stoll(r[0])] = std::stoll(r[2]);
    auto [it, first] = newest.try_emplace(r[0], "NULL");
    ASSERT_EQ(r[5], it->second) << "row " << r[4] << " follows its record's row before it";
    it->second = r[4];
  }
  for (const auto& r : rows) {
    ASSERT_EQ(r[6], newest[r[0]]) << "record " << r[0] << ": its head is its newest row";
  }
  for (const auto& [id, row] : after) {
    auto old = before.find(id);
    const int64_t was = old == before.end() ? 0 : std::stoll(old->second[kCoins]);
    const int64_t now = std::stoll(row[kCoins]);
    ASSERT_EQ(moved[id], now - was) << "record " << id;
    if (now != was) {
      ASSERT_EQ(balance[id], now) << "record " << id;
    }
  }
}

// Plays `commands` random commands and checks each against the ledger; with
// `locks`, another connection gets in the way at random, and a command must
// then either go through whole, as its reply says, or leave the file as it
// was and say that it did not go through.
void PlayAndCheck(int commands, uint64_t seed, RandomLocks* locks);

TEST(LedgerTest, CoinsMoveOnlyAsTheRulesSay) {
  // BIX_LEDGER_COMMANDS makes the run shorter (under valgrind); the check
  // that every source and sink was reached needs the full run.
  const char* env = std::getenv("BIX_LEDGER_COMMANDS");
  PlayAndCheck(env != nullptr ? std::atoi(env) : 6000, 5, nullptr);
}

TEST(LedgerTest, CoinsStayExactWhenTheFileIsLockedAtRandom) {
  const char* env = std::getenv("BIX_LEDGER_COMMANDS");
  RandomLocks locks(23);
  PlayAndCheck(env != nullptr ? std::atoi(env) : 6000, 7, &locks);
  EXPECT_GT(locks.taken(), 100);
}

void PlayAndCheck(int commands, uint64_t seed, RandomLocks* locks) {
  constexpr int kFullRun = 6000;
  PlayWorld world(seed);
  if (locks != nullptr) {
    world.bot().Db().SetBusyTimeout(1);
    locks->Start(world.dir() + "/bix.db");
  }
  int failed = 0;
  CommandMaker maker(seed * 3);
  int64_t minted = 0, vanished = 0, replies = 0;
  std::map<std::string, int> seen;  // rule -> commands that made or took coins by it
  auto before = PlayersById(world.db());
  int64_t last_row = LastLedgerId(world.db());
  std::map<std::string, std::string> newest;  // each record's newest row
  for (const auto& r :
       world.db().Rows("SELECT player_id, max(id) FROM ledger GROUP BY player_id")) {
    newest[r[0]] = r[1];
  }
  for (int i = 0; i < commands; ++i) {
    world.clock().Advance(maker.Step());
    // The bot's own nick now and then plays too: its row is the sender's then.
    const bool as_bot = maker.Below(40) == 0;
    const int who = maker.Below(kPlayers);
    const std::string nick = as_bot ? "vudo" : PlayerNick(who);
    const std::string host = as_bot ? kBotHost : PlayerHost(who);
    uint64_t balance = 100;
    for (const auto& [id, r] : before) {
      if (r[kNick] == nick) balance = std::stoull(r[kCoins]);
    }
    const std::string text = maker.Command(nick, balance);
    SCOPED_TRACE(std::to_string(i) + ": " + nick + " #" + text);

    const std::vector<std::string> out = world.Say(nick, host, "#" + text);
    ASSERT_LE(out.size(), 1u);
    std::string reply;
    if (!out.empty()) {
      ASSERT_TRUE(OneLine(out[0])) << out[0];
      auto t = ReplyText(out[0].substr(0, out[0].size() - 2));
      ASSERT_TRUE(t) << out[0];
      ASSERT_TRUE(out[0].starts_with("PRIVMSG #bix ")) << out[0];
      reply = *t;
      ++replies;
    }

    if (locks != nullptr) locks->Release();
    auto after = PlayersById(world.db());
    ASSERT_EQ(Unbalanced(world.db()), std::vector<std::vector<std::string>>{});
    const int64_t ledger_last = LastLedgerId(world.db());
    if (reply == kNotSaved) {
      ++failed;
      ASSERT_EQ(after, before) << "a command that did not go through changed the file";
      ASSERT_EQ(ledger_last, last_row) << "a command that did not go through left a row";
      continue;
    }
    CheckNewRows(world.db(), last_row, before, after, newest);
    last_row = ledger_last;
    const std::vector<std::string> fields = [&] {
      auto w = Words(text);
      w[0] = Lower(w[0]);
      return w;
    }();
    const std::string named = fields.size() > 1 ? Lower(fields[1]) : "";
    for (const auto& [id, row] : after) {
      auto old = before.find(id);
      if (old != before.end() && old->second == row) continue;
      const std::string& n = row[kNick];
      ASSERT_TRUE(n == nick || n == named || n == "vudo")
          << "row of " << n << " changed; reply: " << reply;
      ASSERT_LE(std::stoull(row[kCoins]), store::kMaxStoredCoins);
    }

    Totals b = Count(before), a = Count(after);
    ASSERT_GE(a.rows, b.rows);
    const Flow flow = Minted(fields, reply, balance);
    const int64_t joined = static_cast<int64_t>(a.rows - b.rows) * 100;
    ASSERT_EQ(static_cast<int64_t>(a.coins - b.coins), joined + flow.coins) << "reply: " << reply;
    if (joined > 0) ++seen["new player"];
    if (flow.coins > 0) minted += flow.coins;
    if (flow.coins < 0) vanished -= flow.coins;
    if (flow.rule != nullptr && flow.coins != 0) ++seen[flow.rule];
    before = std::move(after);
  }
  // The full run reaches every source and sink (a lottery win is too rare to
  // count on; its dice are thrown often).
  if (commands >= kFullRun) {
    for (const char* rule :
         {"new player", "mine", "pity", "roll win", "heal", "leech", "caught frame"}) {
      EXPECT_GT(seen[rule], 0) << rule;
    }
  }
  EXPECT_EQ(world.db().Integrity(), "ok");
  EXPECT_EQ(world.db().Rows(testing::kBrokenChainsSql), std::vector<std::vector<std::string>>{});
  EXPECT_GT(replies, commands / 2);
  if (locks == nullptr) {
    EXPECT_EQ(failed, 0);
  } else if (commands >= kFullRun) {
    EXPECT_GT(failed, commands / 20);  // the locks got in the way often
  }
  ::testing::Test::RecordProperty("minted", std::to_string(minted));
  ::testing::Test::RecordProperty("vanished", std::to_string(vanished));
  ::testing::Test::RecordProperty("lottery_wins", seen["lottery"]);
}

}  // namespace
}  // namespace bix::faults
