// The player rules every handler family shares, over the store's plain
// records: strength levels, consciousness, losing coins, the kinds of timed
// action and their cooldowns, the saturating balance arithmetic and the
// shared-row test. Pure functions of their arguments that know nothing of
// the store but its records, so the web server links them without the
// store's writer (library bix_rules).
#pragma once

#include <cstdint>

#include "bix/store/player.h"

namespace bix::game {

using store::Player;

// The timed actions, as the action log stores their kind.
enum ActionType : int64_t {
  ActionBench = 3,
  ActionRiot = 4,
  ActionPity = 5,
};

// The cooldowns kept in the player's own record: mining pays only after
// this many seconds since the last mine, resting comes once in this many.
inline constexpr uint64_t kMineMinWait = 600;
inline constexpr int64_t kRestInterval = 43200;
// The timed actions' cooldowns, in seconds: a lift that counts, a riot, and
// the pity payment (#bankrupt).
inline constexpr int64_t kBenchWait = 115200;   // 32 hours
inline constexpr int64_t kRiotWait = 172800;    // 48 hours
inline constexpr int64_t kPityCooldown = 7200;  // 2 hours

// Strength level of `xp` strength points.
int64_t Level(int64_t xp);
// Health above 0.
inline bool Conscious(const Player& p) { return p.Health > 0; }
// Coins -= coins, CoinsLost += coins (unsigned; callers test the balance
// first). CoinsLost stops at store::kMaxStoredCoins.
void LoseCoins(Player& p, uint64_t coins);

// True when `last` (Unix seconds of the last performance of a timed action)
// is 0 (never), when `min_time` is 0, or when at least `min_time` seconds
// have passed from `last` to `now`.
bool CanAct(int64_t last, int64_t now, int64_t min_time);

// True when `a` and `b` are copies of one stored row (a record not yet
// stored, ID 0, is no row).
inline bool SameRow(const Player& a, const Player& b) { return a.ID != 0 && a.ID == b.ID; }

// Saturating arithmetic for balances the store can hold: coins stop at
// 2^63 - 1, signed counters at the int64 limits.
uint64_t AddCoins(uint64_t coins, uint64_t add);
// How many coins a balance of `coins` can still take (0 at or above the cap).
uint64_t RoomForCoins(uint64_t coins);
int64_t AddSigned(int64_t v, int64_t add);
int64_t SubSigned(int64_t v, int64_t sub);

}  // namespace bix::game
