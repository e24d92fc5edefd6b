// bix_game_file DIR: plays a short game through the bot's own store and game
// (the command's transaction as the bot runs it) into DIR/bix.db, for the
// browser test: a handful of players mining, gambling, fighting, training
// and going bankrupt, one whose nick is markup and one whose host is, and
// one with the largest balance the file can hold; a nick with a right-to-left
// override, one of 30 characters, and strength below zero.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bix/core/unicode.h"
#include "bix/game/bix_game.h"
#include "bix/store/bix_db.h"
#include "support/test_clock.h"
#include "support/test_random.h"

int main(int argc, char** argv) {
  using namespace bix;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bix_game_file DIR\n");
    return 2;
  }
  FixedClock clock(1'800'000'000);
  SeededRandom random(23);
  std::ostringstream log;
  auto opened = store::BixDb::Open(std::string(argv[1]) + "/bix.db", clock, log, "vudo");
  if (!opened) {
    std::fprintf(stderr, "bix_game_file: %s\n", opened.error().c_str());
    return 1;
  }
  store::BixDb& db = **opened;
  game::BixGame game("vudo", db, clock, random, {"bot.example.org", "https://example.org/bixbot"});
  const std::string hostile = "<img src=x onerror=\"document.title='pwned'\">";
  struct Who {
    std::string nick, host;
  };
  const std::vector<Who> players = {
      {"alice", "a.example"},
      {"bob", "b.example"},
      {"carol", "c.example"},
      {"dave", "d.example"},
      {"erin", "e.example"},
      {"frank", "f.example"},
      {"grace", "g.example"},
      {"heidi", "h.example"},
      {"ivan", "i.example"},
      {"judy", "j.example"},
      {"mallory", "</script><script>document.title='pwned'</script>"},
      {hostile, "x.example"},
  };
  auto play = [&](const Who& w, const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string f; in >> f;) fields.push_back(f);
    db.BeginCommand();
    store::Player p = db.User(LowerCase(w.nick), w.host);
    game.Msg(p, fields);
    db.EndCommand();
  };
  for (const Who& w : players) play(w, "mine");
  clock.Advance(3600);
  for (const Who& w : players) play(w, "mine");
  for (const Who& w : players) play(w, "rest");
  for (size_t i = 0; i < players.size(); ++i) {
    const Who& w = players[i];
    const Who& other = players[(i + 1) % players.size()];
    play(w, "roll 5");
    play(w, "bench");
    play(w, "punch " + other.nick);
    play(w, "send " + other.nick + " 3");
    clock.Advance(97);
  }
  clock.Advance(700);
  // Three give nearly everything away and go bankrupt, one twice.
  for (size_t i = 0; i < 3; ++i) {
    const uint64_t coins = db.UserByNick(players[i].nick)->Coins;
    play(players[i], "send judy " + std::to_string(coins - 5));
    play(players[i], "bankrupt");
  }
  clock.Advance(7200);
  play(players[0], "send judy 50");
  play(players[0], "bankrupt");
  // More movements of alice's than one page of her history holds.
  for (int i = 0; i < 60; ++i) {
    play(players[9], "send alice " + std::to_string(1 + i % 3));
    clock.Advance(61);
  }
  // The largest balance the file holds.
  store::Player whale = db.User("whale", "w.example");
  whale.Coins = store::kMaxStoredCoins;
  db.Update(whale);
  // Names that would mislead: a right-to-left override before digits, and
  // one longer than a phone is wide. Strength below zero, for the bars.
  const std::vector<std::pair<std::string, int64_t>> odd = {{"\u202E020", 999'000'020},
                                                            {std::string(30, 'w'), 7}};
  for (const auto& [nick, coins] : odd) {
    store::Player p = db.User(nick, std::to_string(coins) + ".example");
    p.Coins = static_cast<uint64_t>(coins);
    db.Update(p);
  }
  for (const auto& [nick, anarchy] :
       std::vector<std::pair<std::string, int64_t>>{{"weak1", -1}, {"weak11", -11}, {"zero", 0}}) {
    store::Player p = db.User(nick, nick + ".example");
    p.Anarchy = anarchy;
    db.Update(p);
  }
  return 0;
}
