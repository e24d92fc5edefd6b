// Cutting UTF-8 text at a character boundary.
#pragma once

#include <cstddef>
#include <string_view>

namespace bix {

// The longest prefix of `text` that is at most `limit` bytes and does not
// end inside a UTF-8 character (a byte that is not valid UTF-8 counts as one
// character).
inline size_t Utf8Cut(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  // A character is at most four bytes: back up over at most three
  // continuation bytes to the byte that starts the cut character.
  size_t n = limit;
  for (int i = 0; i < 3 && n > 0 && continuation(text[n]); ++i) --n;
  if (!continuation(text[n])) return n;
  return limit;  // no lead byte near: not UTF-8, any byte is a boundary
}

}  // namespace bix
