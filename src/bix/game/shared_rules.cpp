// Operations every handler family shares that need the game or its store:
// random draws, reading a number from a word, finding the player a command
// names, and the timed actions' cooldowns (shared_rules.h). The pure player
// rules are rules.cpp's.
#include "bix/game/shared_rules.h"

#include <limits>

#include "bix/core/unicode.h"
#include "bix/game/bix_game.h"

namespace bix::game {

uint64_t BixGame::RandInt(int64_t max) {
  if (max <= 0) return 0;
  return random_.Below(static_cast<uint64_t>(max));
}

IntResult BixGame::Int(std::string_view word) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  IntResult r;
  uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') {
      // A stray character before any overflow: the value read is 0.
      return {0, false, ParseIntError{std::string(word)}};
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) {
      // Too many digits: the rest of the word is not looked at.
      return {kMax, false, ParseIntError{std::string(word)}};
    }
    value = value * 10 + digit;
  }
  if (word.empty()) return {0, false, ParseIntError{std::string(word)}};
  r.Value = value;
  return r;
}

Result<Player> BixGame::GetTarget(const std::string& player, const std::string& target) {
  // By nick alone: a lookup that also matched the (empty) host would find any
  // record stored without a host.
  std::optional<Player> found = db_.UserByNick(LowerCase(target));
  if (!found || found->Nick.empty()) return Result<Player>::Error("Who? bix?");
  if (player == found->Nick) {
    return Result<Player>::Error("You can't do that to yourself, silly.");
  }
  return std::move(*found);
}

bool CanAct(store::BixDb& db, const Player& player, ActionType kind, int64_t min_time) {
  const int64_t last = db.LastActed(player, kind);
  if (min_time == 0 || last == 0) return true;
  int64_t passed = 0;
  if (__builtin_sub_overflow(db.clock().NowUnix(), last, &passed)) {
    // Only a time stored from outside lies that far off; the sign of the
    // true difference still decides.
    passed = last < 0 ? INT64_MAX : INT64_MIN;
  }
  return passed >= min_time;
}

}  // namespace bix::game
