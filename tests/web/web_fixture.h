// The web tests' fixture: a bix.db written by the bot's own store and game
// (the bot's record made as the game makes it), players set up through the
// store, and the same file opened read-only as the web server opens it.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <memory>
#include <sstream>
#include <string>

#include "bix/game/bix_game.h"
#include "bix/store/bix_db.h"
#include "bix/store/read_only.h"
#include "bix/web/live_file.h"
#include "bix/web/site.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/test_random.h"

namespace bix::testing {

class WebTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

  WebTest() : clock(kNow) {
    auto opened = store::BixDb::Open(path(), clock, log, "vudo");
    EXPECT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    game = std::make_unique<game::BixGame>(
        "vudo", *db, clock, random,
        game::GameSettings{"bot.example.org", "https://example.org/bixbot"});
  }

  std::string path() const { return dir.File("bix.db"); }

  // A stored player with nick `nick` (host "<nick>.host") and the fields
  // `set` gives.
  template <class Set>
  requires std::invocable<Set, store::Player&> store::Player MakePlayer(const std::string& nick,
                                                                        Set set) {
    store::Player p = db->User(nick, nick + ".host");
    set(p);
    db->Update(p);
    return p;
  }
  store::Player MakePlayer(const std::string& nick, uint64_t coins) {
    return MakePlayer(nick, [&](store::Player& p) { p.Coins = coins; });
  }

  // The file opened as the web server opens it.
  store::ReadOnlyDb& ReadOnly() {
    if (!read_only) {
      auto opened = store::ReadOnlyDb::Open(path(), "vudo");
      EXPECT_TRUE(opened) << opened.error();
      read_only = std::move(*opened);
    }
    return *read_only;
  }
  web::Response Get(const std::string& url) {
    if (!site) {
      live = std::make_unique<web::LiveFile>(path(), "vudo", log);
      site = std::make_unique<web::Site>(*live, web::SiteSettings{"vudo", "Join #bix"}, clock);
    }
    return site->Get(url);
  }

  TempDir dir;
  FixedClock clock;
  SeededRandom random{7};
  std::ostringstream log;
  std::unique_ptr<store::BixDb> db;
  std::unique_ptr<game::BixGame> game;
  std::unique_ptr<store::ReadOnlyDb> read_only;
  std::unique_ptr<web::LiveFile> live;
  std::unique_ptr<web::Site> site;
};

}  // namespace bix::testing
