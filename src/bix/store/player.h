// The store's records: Player and Action. Plain values; copy freely. What
// the numbers mean to the game (levels, health, action kinds) is the game's
// (game/rules.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bix::store {

// A stored time: an instant plus the UTC offset it is written with.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01 00:00:00 UTC
  int64_t UnixSec = kZeroUnix;                        // seconds since the Unix epoch
  int32_t Nsec = 0;                                   // 0..999999999
  int32_t Offset = 0;                                 // seconds east of UTC
  bool IsZero() const { return UnixSec == kZeroUnix && Nsec == 0; }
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
  // The id of the record's newest ledger row (0: none): the head of its
  // chain of rows (ledger.h).
  int64_t LedgerHead = 0;
  // The coins the file held when the record was read or last saved: a save
  // writes the difference to the ledger (ledger.h). Not a column.
  uint64_t StoredCoins = 0;

  bool operator==(const Player&) const = default;
};

// The last time a player performed a timed action of one kind.
struct Action {
  uint64_t PlayerId = 0;
  int64_t Type = 0;       // the kind of action, a number the game gives
  int64_t Performed = 0;  // Unix seconds
  bool operator==(const Action&) const = default;
};

}  // namespace bix::store
