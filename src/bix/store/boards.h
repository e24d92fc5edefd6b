// The five leaderboards as the store reads them, and the player row every
// player statement returns. The bot's store (BixDb) and the web server's
// read-only store (ReadOnlyDb) run these same texts, so both rank alike.
//
// Each board is one statement over the live players, highest value first, at
// most kBoardSize rows. Equal values come in the order of the board's index
// (idx_players_live_<column>: `deleted_at`, the column descending), which is
// lowest id first. The richest board also leaves out the rows with the bot's
// nick; the game leaves out the bot's own record on top of that
// (game/standings.h).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "bix/store/player.h"
#include "bix/store/sqlite.h"

namespace bix::store {

enum class Board { Richest, Strongest, Healthiest, Losers, Bankruptest };

inline constexpr size_t kBoardSize = 10;

struct BoardInfo {
  Board Which;
  std::string_view Name;    // the game's word for it ("richest")
  std::string_view Column;  // the `players` column it ranks by
};

// In the order the game's help lists them.
inline constexpr std::array<BoardInfo, 5> kBoards = {{
    {Board::Strongest, "strongest", "anarchy"},
    {Board::Healthiest, "healthiest", "health"},
    {Board::Losers, "losers", "coins_lost"},
    {Board::Richest, "richest", "coins"},
    {Board::Bankruptest, "bankruptest", "bankrupcy"},
}};

const BoardInfo& InfoOf(Board board);

// "SELECT <every player column> FROM `players`".
const std::string& SelectPlayerSql();

// The player lookups both stores make: the live player whose nick equals the
// first parameter or whose host equals the second, lowest id first; and the
// live player with exactly the nick of the parameter, lowest id first.
const std::string& FindUserSql();
const std::string& UserByNickSql();
// Whom a name given by a player (a command's target, the web page's player)
// stands for: the live record bound to the account the first or else the
// second parameter names (the `accounts` key as given, then as the server's
// case mapping folds it), failing that the live record no account has whose
// nick is the third, lowest id. Never a record because of the nick someone
// last played it under. Needs the `accounts` table.
const std::string& PlayerByNameSql();
// The live player with the id of the parameter.
const std::string& UserByIdSql();

// The id of the bot's own record, as the bot's store remembers it in the
// `bots` table (one row, id 1): one column, `player_id`.
std::string_view OwnRecordSql();

// The board's statement. Richest names `bot_nick` (quoted as an SQL text)
// as the nick it leaves out; the others take no parameter and ignore it.
std::string BoardSql(Board board, std::string_view bot_nick);

// A row of a statement that starts with SelectPlayerSql(), as a Player. A
// negative coins or coins_lost (only a file written by something else holds
// one) reads as 0, so that it does not become a balance near 2^64; when
// `negative` is given it is set to what was read as 0 ("coins -5 and
// coins_lost -1"), or left empty.
Player ReadPlayerRow(const Row& r, std::string* negative = nullptr);

}  // namespace bix::store
