#include "bix/game/bix_game.h"

namespace bix::game {

std::string BixGame::Roll(Player&, const Fields&) { return ""; }

std::string BixGame::Dice(Player&, const Fields&) { return ""; }

}  // namespace bix::game
