/*
 * Does the players' arithmetic so that results stop at a limit instead of wrapping, and holds the
 * level curve and the cooldown test. Coin sums stop at store::kMaxStoredCoins, signed ones at the
 * int64 limits. Only LoseCoins changes a record, and saving it is left to the caller.
 */
#include "bix/game/rules.h"

#include <cstdint>
#include <limits>

namespace bix::game {

int64_t Level(int64_t xp) {
  // Division rounds toward zero, so -15 gives -1. 150 gives 11, 899 gives 18, and 900 jumps to 99.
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
  // Compares with the room left before adding, so the sum itself can't wrap.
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
    // Overflow happens only in the direction of `add`, so its sign picks the limit.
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
