#include "bix/game/bix_game.h"

namespace bix::game {

std::string BixGame::Steal(Player&, const Fields&) { return ""; }

std::string BixGame::Frame(Player&, const Fields&) { return ""; }

}  // namespace bix::game
