// The game's view of its players for readers outside the channel (the web
// server): the boards as the game ranks them, when a player may next mine
// and rest, and the names of the timed actions. Pure functions over the
// store's records; the game's own commands use them too, so both agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bix/store/boards.h"
#include "bix/store/player.h"

namespace bix::game {

using store::Player;

// The board `listed` (the store's statement, boards.h) as the game shows it:
// the richest board without the bot's own record `me` (the statement leaves
// out the bot's nick; a record of the bot's under another nick goes too).
// The other boards as listed.
std::vector<Player> RankedBoard(store::Board board, std::vector<Player> listed, const Player& me);

// When the player may next mine, in Unix seconds; nothing when they may now
// (as #mine decides at `now`: never mined, or kMineMinWait since, or a last
// mine in the future).
std::optional<int64_t> NextMine(const Player& p, int64_t now);
// When the player may next rest; nothing when they may now (never rested, or
// kRestInterval since).
std::optional<int64_t> NextRest(const Player& p, int64_t now);

// When a timed action last done at `last` (0 = never) may be done again,
// with the cooldown `min_time` (kBenchWait, ...); nothing when it may now,
// as the command decides at `now`.
std::optional<int64_t> NextTimed(int64_t last, int64_t now, int64_t min_time);

// The command that records an action of this kind in the action log
// ("bench", "riot", "bankrupt"); empty for a kind the game does not know.
std::string_view ActionName(int64_t type);

}  // namespace bix::game
