/*
 * Filters the richest board and turns cooldowns into the next allowed time. The Next functions
 * share one contract: nullopt means allowed at `now`, otherwise the result is the last time plus
 * the cooldown. The caller passes in the time and the records.
 */
#include "bix/game/standings.h"

#include <algorithm>

#include "bix/game/rules.h"

namespace bix::game {

std::vector<Player> RankedBoard(store::Board board, std::vector<Player> listed, const Player& me) {
  if (board == store::Board::Richest) {
    // SameRow is false for ID 0, so a `me` not yet stored removes nobody.
    std::erase_if(listed, [&](const Player& p) { return SameRow(p, me); });
  }
  return listed;
}

std::optional<int64_t> NextMine(const Player& p, int64_t now) {
  // #mine's own test: the wait counted unsigned, so a last mine in the future
  // counts as a very long wait.
  const uint64_t wait = static_cast<uint64_t>(now) - static_cast<uint64_t>(p.LastMined);
  // Last mined at 1000 and asked at 1300, the wait is 300 and the answer 1600.
  if (wait >= kMineMinWait) return std::nullopt;
  return AddSigned(p.LastMined, static_cast<int64_t>(kMineMinWait));
}

std::optional<int64_t> NextRest(const Player& p, int64_t now) {
  if (p.LastRested == 0 || SubSigned(now, p.LastRested) >= kRestInterval) return std::nullopt;
  return AddSigned(p.LastRested, kRestInterval);
}

std::optional<int64_t> NextTimed(int64_t last, int64_t now, int64_t min_time) {
  if (CanAct(last, now, min_time)) return std::nullopt;
  return AddSigned(last, min_time);
}

std::string_view ActionName(int64_t type) {
  switch (type) {
    case ActionBench:
      return "bench";
    case ActionRiot:
      return "riot";
    case ActionPity:
      return "bankrupt";
    default:
      return {};
  }
}

}  // namespace bix::game
