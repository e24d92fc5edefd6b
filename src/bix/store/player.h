// The store's records: Player and Action, and the Player operations the game
// shares (Level, Conscious, LoseCoins). Plain values; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bix::store {

// A stored time: an instant plus the UTC offset it is written with.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01 00:00:00 UTC
  int64_t unix_sec = kZeroUnix;                       // seconds since the Unix epoch
  int32_t nsec = 0;                                   // 0..999999999
  int32_t offset = 0;                                 // seconds east of UTC
  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  bool operator==(const Time&) const = default;
};

// Coins and CoinsLost are stored as SQLite's signed integers: at most this.
inline constexpr uint64_t kMaxStoredCoins = 9223372036854775807ULL;  // 2^63 - 1

struct Player {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
  std::string Nick;
  std::string Host;
  int64_t Bixting = 0;
  int64_t Anarchy = 0;  // strength points
  int64_t Trickery = 0;
  uint64_t Coins = 0;
  int64_t Health = 0;
  int64_t LastMined = 0;   // Unix seconds, 0 = never
  int64_t LastRested = 0;  // Unix seconds, 0 = never
  uint64_t CoinsLost = 0;
  int64_t Bankrupcy = 0;

  // Strength level of `xp` strength points.
  static int64_t Level(int64_t xp);
  // Health above 0.
  bool Conscious() const { return Health > 0; }
  // Coins -= coins, CoinsLost += coins (unsigned; callers test the balance
  // first). CoinsLost stops at kMaxStoredCoins.
  void LoseCoins(uint64_t coins);

  bool operator==(const Player&) const = default;
};

enum ActionType : int64_t {
  ActionBench = 3,
  ActionRiot = 4,
  ActionPity = 5,
};

// The last time a player performed a timed action of one kind.
struct Action {
  uint64_t PlayerId = 0;
  int64_t Type = 0;
  int64_t Performed = 0;  // Unix seconds
  bool operator==(const Action&) const = default;
};

}  // namespace bix::store
