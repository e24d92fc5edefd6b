/*
 * Turns xp into a level and books lost coins.
 */
#include "bix/store/player.h"

namespace bix::store {

int64_t Player::Level(int64_t xp) {
  if (xp < 100) return xp / 10;
  if (xp < 900) return xp / 100 + 10;
  return 99;
}

void Player::LoseCoins(uint64_t coins) {
  Coins -= coins;
  const uint64_t room = CoinsLost < kMaxStoredCoins ? kMaxStoredCoins - CoinsLost : 0;
  // Comparing with the room left, rather than adding first, keeps the sum from wrapping.
  CoinsLost = coins < room ? CoinsLost + coins : kMaxStoredCoins;
}

}  // namespace bix::store
