/*
 * Finds control bytes, quotes values for refusals and splits addresses into views of the caller's
 * text, which must outlive them.
 */
#include "bix/core/setting_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace bix {

bool IsControlByte(char c) {
  // Where char is signed, UTF-8 bytes would be negative and count as below 0x20 without the cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool HasControl(std::string_view s) { return std::any_of(s.begin(), s.end(), IsControlByte); }

std::string QuoteSettingValue(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (IsControlByte(c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<HostPort> SplitHostPort(std::string_view a) {
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return std::nullopt;
    }
    // "[::1]:80" gives the host "::1" and the port "80".
    return HostPort{a.substr(1, close - 1), a.substr(close + 2)};
  }
  const size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = a.substr(0, colon);
  // Another colon means a v6 address without brackets, whose port cannot be told apart.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{host, a.substr(colon + 1)};
}

}  // namespace bix
