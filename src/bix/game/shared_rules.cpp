// Operations every handler family shares: the player rules (rules.h), random
// draws, reading a number from a word, finding the player a command names.
#include <limits>

#include "bix/core/unicode.h"
#include "bix/game/bix_game.h"
#include "bix/store/accounts.h"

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
  const std::string nick = LowerCase(target);
  std::optional<Player> found =
      by_account_ ? store::Accounts(db_).ByNickBoundFirst(nick) : db_.UserByNick(nick);
  if (!found || found->Nick.empty()) return Result<Player>::Error("Who? bix?");
  if (player == found->Nick) {
    return Result<Player>::Error("You can't do that to yourself, silly.");
  }
  return std::move(*found);
}

int64_t Level(int64_t xp) {
  if (xp < 100) return xp / 10;
  if (xp < 900) return xp / 100 + 10;
  return 99;
}

void LoseCoins(Player& p, uint64_t coins) {
  p.Coins -= coins;
  const uint64_t room =
      p.CoinsLost < store::kMaxStoredCoins ? store::kMaxStoredCoins - p.CoinsLost : 0;
  p.CoinsLost = coins < room ? p.CoinsLost + coins : store::kMaxStoredCoins;
}

bool CanAct(int64_t last, int64_t now, int64_t min_time) {
  if (min_time == 0 || last == 0) return true;
  int64_t passed = 0;
  if (__builtin_sub_overflow(now, last, &passed)) {
    // Only a time stored from outside lies that far off; the sign of the
    // true difference still decides.
    passed = last < 0 ? INT64_MAX : INT64_MIN;
  }
  return passed >= min_time;
}

uint64_t AddCoins(uint64_t coins, uint64_t add) {
  if (coins >= store::kMaxStoredCoins || add >= store::kMaxStoredCoins - coins) {
    return store::kMaxStoredCoins;
  }
  return coins + add;
}

uint64_t RoomForCoins(uint64_t coins) {
  return coins < store::kMaxStoredCoins ? store::kMaxStoredCoins - coins : 0;
}

int64_t AddSigned(int64_t v, int64_t add) {
  int64_t out = 0;
  if (__builtin_add_overflow(v, add, &out)) {
    return add > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t SubSigned(int64_t v, int64_t sub) {
  int64_t out = 0;
  if (__builtin_sub_overflow(v, sub, &out)) {
    return sub < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

}  // namespace bix::game
