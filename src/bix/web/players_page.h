// /players: every player, by any board's column, in pages of kPlayersPage,
// and the search by name (q=). A GET form, no script.
//
//   by=<board>   richest (the default), strongest, healthiest, losers,
//                bankruptest
//   page=<n>     1 (the default) and on; past the last, the last
//   q=<name>     the player of that name (the store's lookup) and the
//                players whose nick begins with it
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "bix/store/read_only.h"
#include "bix/web/site.h"

namespace bix::web {

inline constexpr int64_t kPlayersPage = 50;

Response PlayersPage(store::ReadOnlyDb& db,
                     const std::map<std::string, std::string, std::less<>>& args, int64_t now);

}  // namespace bix::web
