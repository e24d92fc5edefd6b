/*
 * Makes text and numbers ready for a page: HTML escaping, URL path encoding, comma grouping, and
 * names with their invisible characters spelled out. The functions keep no state and return new
 * strings. A name bound for HTML goes through VisibleName first and EscapeHtml second; both decode
 * UTF-8 sequences with utf8proc.
 */
#include "bix/web/escape.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>

#include "bix/core/utf8_valid.h"

namespace bix::web {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          // Control characters other than tab and newline are not allowed
          // in HTML text; they show as the replacement character.
          if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) {
            out += "\xEF\xBF\xBD";
          } else {
            out += c;
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                         static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Only the offending byte is skipped, so decoding resumes at the very next one: a byte 0xFF
    // followed by "<" gives U+FFFD and then "&lt;", and the "<" is not swallowed.
    if (len <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text, i, static_cast<size_t>(len));
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string EncodePathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that u >> 4 stays within 0 to 15; a negative char would index outside kHex. A
    // "/" is 0x2F and becomes "%2F".
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::string Grouped(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left, but not in front: 12345 gets
    // one at i = 2, and 123 gets none.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Grouped(int64_t v) {
  // The magnitude in unsigned arithmetic, so INT64_MIN has one too.
  if (v >= 0) return Grouped(static_cast<uint64_t>(v));
  // For -1234 the cast gives 2^64 - 1234, and 0 minus that wraps round to 1234. Negating v itself
  // would overflow for INT64_MIN.
  return "-" + Grouped(0 - static_cast<uint64_t>(v));
}

}  // namespace bix::web

namespace bix::web {

std::string VisibleName(std::string_view name) {
  // The offsets and lengths below refer to this copy, not to `name`.
  const std::string valid = ValidUtf8(name);
  std::string out;
  out.reserve(valid.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  utf8proc_ssize_t i = 0;
  const auto n = static_cast<utf8proc_ssize_t>(valid.size());
  while (i < n) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &cp);
    if (len <= 0) break;  // not reached: the text is valid
    const utf8proc_category_t cat = utf8proc_category(cp);
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL ||
        cat == UTF8PROC_CATEGORY_ZP) {
      // At least four hex digits: a tab becomes "<U+0009>".
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(cp));
    } else {
      out.append(valid, static_cast<size_t>(i), static_cast<size_t>(len));
    }
    i += len;
  }
  return out;
}

std::string NameHtml(std::string_view name) {
  // The order matters: VisibleName adds "<" and ">" of its own, which EscapeHtml then turns into
  // references. The other way round they would reach the page as markup.
  return "<bdi class=\"name\">" + EscapeHtml(VisibleName(name)) + "</bdi>";
}

}  // namespace bix::web
