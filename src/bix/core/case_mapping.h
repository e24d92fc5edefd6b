// The IRC server's case mapping (ISUPPORT CASEMAPPING): which nicks and
// account names it holds to be the same. Pure functions; any thread may call
// them. In core, so that the store's and the game's lookups compare names as
// the IRC client does.
#pragma once

#include <string>
#include <string_view>

namespace bix {

enum class CaseMapping {
  Ascii,          // A-Z to a-z
  Rfc1459,        // also []\ to {}| and ^ with ~ (the default when the server names none)
  StrictRfc1459,  // also []\ to {}|
};

// `text` with every byte the mapping folds replaced by its lower form; other
// bytes (everything outside ASCII) as they are.
std::string CaseFold(CaseMapping mapping, std::string_view text);

}  // namespace bix
