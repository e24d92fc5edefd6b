#include "bix/game/bix_game.h"

namespace bix::game {

std::string BixGame::Rest(Player&, const Fields&) { return ""; }

std::string BixGame::Heal(Player&, const Fields&) { return ""; }

}  // namespace bix::game
