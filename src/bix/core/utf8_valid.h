// Making text valid UTF-8, and safe to print.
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

// `text` made safe to print on a terminal or in a journal: control
// characters (C0 but tab, DEL, and C1 written as UTF-8) become "\xNN" or
// "\u00NN", and so does each byte that is not part of well-formed UTF-8, so
// nothing in the text can move the cursor, ring, retitle a window or end a
// line. Other text comes back unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace bix
