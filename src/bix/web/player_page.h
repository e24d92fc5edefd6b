// /player/<nick>: one player's page. Its sections stand in order in
// PlayerPage, one call each, so a page gains a section by one more call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bix/store/read_only.h"
#include "bix/web/site.h"

namespace bix::web {

// The page of the player `nick` names at `now` (404 when none; 503 when
// the file could not be read); `args` the query (the history's cursor).
Response PlayerPage(store::ReadOnlyDb& db, std::string_view nick,
                    const std::map<std::string, std::string, std::less<>>& args, int64_t now);

}  // namespace bix::web
