// The server's CASEMAPPING token read; the folding itself is core's
// (core/case_mapping.h), shared with the store's and the game's lookups.
#pragma once

#include <optional>
#include <string_view>

#include "bix/core/case_mapping.h"

namespace bix::irc {

using bix::CaseFold;
using bix::CaseMapping;

// The mapping a CASEMAPPING token names; nothing for a name not known here
// (the client then compares as rfc1459, the default, and says so once).
std::optional<CaseMapping> ParseCaseMapping(std::string_view name);

}  // namespace bix::irc
