#include "bix/game/bix_game.h"

namespace bix::game {

std::string BixGame::Balance(Player&, const Fields&) { return ""; }

std::string BixGame::Watch(Player&, const Fields&) { return ""; }

std::string BixGame::Send(Player&, const Fields&) { return ""; }

std::string BixGame::Mine(Player&, const Fields&) { return ""; }

std::string BixGame::Bankrupt(Player&, const Fields&) { return ""; }

}  // namespace bix::game
