// The server's case mapping (ISUPPORT CASEMAPPING): which nicks and account
// names it holds to be the same. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace bix::irc {

enum class CaseMapping {
  Ascii,          // A-Z to a-z
  Rfc1459,        // also []\ to {}| and ^ with ~ (the default when the server names none)
  StrictRfc1459,  // also []\ to {}|
};

// The mapping a CASEMAPPING token names. A name not known here reads as
// Ascii, which folds the least: two names it tells apart may be one to the
// server (a record split in two), but never the reverse.
CaseMapping ParseCaseMapping(std::string_view name);

// `text` with every byte the mapping folds replaced by its lower form; other
// bytes (everything outside ASCII) as they are.
std::string CaseFold(CaseMapping mapping, std::string_view text);

}  // namespace bix::irc
