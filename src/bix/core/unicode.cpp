/*
 * Lower-cases text character by character: ASCII directly, the rest through utf8proc, with invalid
 * bytes copied unchanged.
 */
#include "bix/core/unicode.h"

#include <utf8proc.h>

namespace bix {

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // ASCII fast path
      char c = static_cast<char>(*p);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0 || cp < 0) {  // invalid sequence: keep the byte, go on
      // Steps over one byte only, so a valid character right after it is still found.
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // Four bytes hold the longest UTF-8 character. The result may differ in length from the n
    // bytes read.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace bix
