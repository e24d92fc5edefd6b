// The handler test fixture: a temporary bix.db, a fixed clock and scripted
// draws. A handler test sets the rows, runs one command and compares the
// reply and the rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bix/game/bix_game.h"
#include "bix/store/bix_db.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"

namespace bix::testing {

class GameTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

  GameTest() : clock(kNow) {
    auto opened = store::BixDb::Open(dir.File("bix.db"), clock, log, "vudo");
    EXPECT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    game = std::make_unique<game::BixGame>(
        "vudo", *db, clock, random,
        game::GameSettings{"bot.example.org", "https://example.org/bixbot"});
  }

  // A stored player with the given nick (and host "<nick>.host"), saved.
  store::Player MakePlayer(const std::string& nick, uint64_t coins = 100, int64_t health = 10) {
    store::Player p = db->User(nick, nick + ".host");
    p.Coins = coins;
    p.Health = health;
    db->Update(p);
    return p;
  }
  store::Player Load(const std::string& nick) { return db->UserByNick(nick).value(); }
  // One message from `nick` as the gate delivers it: a fresh copy of the row.
  std::string Cmd(const std::string& nick, const std::string& text) {
    store::Player p = Load(nick);
    return Run(p, text);
  }

  // Starts recording saves: Saved() then names the rows written after this.
  void Mark() {
    clock.Tick();
    clock.Now();  // moves past the stamps of saves made before ticking began
    mark_ = clock.Peek();
  }
  // Those of `nicks` whose row was saved since Mark(), in the order of their
  // last save.
  std::vector<std::string> Saved(const std::vector<std::string>& nicks) {
    std::vector<std::pair<store::Time, std::string>> saved;
    for (const std::string& nick : nicks) {
      store::Time t = Load(nick).UpdatedAt;
      if (t.UnixSec > mark_.Sec || (t.UnixSec == mark_.Sec && t.Nsec >= mark_.Nsec)) {
        saved.push_back({t, nick});
      }
    }
    std::sort(saved.begin(), saved.end(), [](const auto& a, const auto& b) {
      return a.first.UnixSec != b.first.UnixSec ? a.first.UnixSec < b.first.UnixSec
                                                : a.first.Nsec < b.first.Nsec;
    });
    std::vector<std::string> out;
    for (auto& [t, nick] : saved) out.push_back(nick);
    return out;
  }

  // Runs `text` (words split at blanks, word 0 without "#") as `player`
  // through the dispatcher; returns the reply ("" when none).
  std::string Run(store::Player& player, const std::string& text) {
    game::Fields fields;
    std::istringstream in(text);
    for (std::string w; in >> w;) fields.push_back(w);
    if (fields.empty()) fields.push_back("");
    return game->Msg(player, fields).value_or("");
  }

  TempDir dir;
  FixedClock clock;
  ScriptedRandom random;
  std::ostringstream log;
  std::unique_ptr<store::BixDb> db;
  std::unique_ptr<game::BixGame> game;

 private:
  WallTime mark_;
};

}  // namespace bix::testing
