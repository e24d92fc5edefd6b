#include "bix/game/bix_game.h"

namespace bix::game {

std::string BixGame::Bench(Player&, const Fields&) { return ""; }

std::string BixGame::Steroid(Player&, const Fields&) { return ""; }

std::string BixGame::Riot(Player&, const Fields&) { return ""; }

}  // namespace bix::game
