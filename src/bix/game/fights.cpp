#include "bix/game/bix_game.h"

namespace bix::game {

std::string BixGame::Punch(Player&, const Fields&) { return ""; }

std::string BixGame::Leech(Player&, const Fields&) { return ""; }

}  // namespace bix::game
