// Unicode lower-casing for nicks and command words.
#pragma once

#include <string>
#include <string_view>

namespace bix {

// Lower-cases with the Unicode simple lower-case mapping (A-Z to a-z, and the
// mapping of every other letter). Bytes that are not valid UTF-8 are kept as
// they are, so any input gives a defined result.
std::string LowerCase(std::string_view text);

}  // namespace bix
