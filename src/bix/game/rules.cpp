#include "bix/game/rules.h"

#include <limits>

namespace bix::game {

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

uint64_t AddCoins(uint64_t coins, uint64_t add) {
  if (coins >= store::kMaxStoredCoins || add >= store::kMaxStoredCoins - coins) {
    return store::kMaxStoredCoins;
  }
  return coins + add;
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
