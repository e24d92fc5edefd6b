// The reads the pages share, each in one read transaction, and the boards'
// list with its bars.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bix/core/result.h"
#include "bix/store/boards.h"
#include "bix/store/player.h"
#include "bix/store/read_only.h"

namespace bix::web {

// The order of the page: the richest first, as players look for it first.
inline constexpr std::array kPageOrder = {store::Board::Richest, store::Board::Strongest,
                                          store::Board::Healthiest, store::Board::Losers,
                                          store::Board::Bankruptest};

// Every board, ranked as the game ranks it; the error text when the file
// could not be read.
struct Boards {
  std::array<std::vector<store::Player>, store::kBoards.size()> Lists;
  const std::vector<store::Player>& operator[](store::Board b) const {
    return Lists[static_cast<size_t>(b)];
  }
};
Result<Boards> ReadBoards(store::ReadOnlyDb& db);

struct PlayerView {
  store::Player P;
  std::vector<store::Action> Actions;
};
// The live player `nick` names (the store's lookup, over the nick
// lower-cased as the game matches nicks), with the action log; nothing when
// there is none.
Result<std::optional<PlayerView>> ReadPlayer(store::ReadOnlyDb& db, std::string_view nick);
// The same inside the read transaction in hand.
Result<std::optional<PlayerView>> FindPlayer(store::ReadOnlyDb& db, std::string_view nick);

// The board's players as one list, each entry its name, number and bar;
// `first` is the first entry's place. `id` names the list ("board-<id>").
std::string BoardList(store::Board board, const std::vector<store::Player>& players, int64_t first,
                      std::string_view id);

}  // namespace bix::web
