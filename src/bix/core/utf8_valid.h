// Making text valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace bix {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with each ill-formed part replaced by U+FFFD: a byte that cannot
// start a character, or the longest start of a character that breaks off, is
// one replacement, as Unicode recommends. Valid text comes back unchanged.
std::string ValidUtf8(std::string_view text);

}  // namespace bix
