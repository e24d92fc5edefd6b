#include "bix/core/setting_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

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

std::string AsciiLower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<std::string> SplitSettingList(std::string_view value) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find_first_of(",;", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

std::optional<int> ParseSettingNumber(std::string_view s, int lo, int hi) {
  // from_chars takes no "+" and, into an unsigned type, no "-"; a number
  // past 2^64 - 1 is out of range rather than wrapped.
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (lo < 0 || v < static_cast<uint64_t>(lo) || v > static_cast<uint64_t>(std::max(hi, 0))) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

std::optional<HostPort> ParseHostPort(std::string_view a) {
  std::string_view host, port;
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return std::nullopt;
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    const size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    port = a.substr(colon + 1);
  }
  if (host.empty() || host.find(' ') != std::string_view::npos || HasControl(host)) {
    return std::nullopt;
  }
  const std::optional<int> number = ParseSettingNumber(port, 1, 65535);
  if (!number) return std::nullopt;
  return HostPort{host, static_cast<uint16_t>(*number)};
}

bool IsIrcNick(std::string_view n) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto special = [](char c) {
    return std::string_view("[]\\`_^{|}").find(c) != std::string_view::npos;
  };
  if (n.empty() || n.size() > kMaxNickBytes || !(letter(n[0]) || special(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) {
    return letter(c) || special(c) || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string NickRule() {
  return fmt::format(
      "a nick starts with a letter or one of []\\`_^{{|}} and goes on with those, digits and "
      "\"-\", at most {} bytes",
      kMaxNickBytes);
}

}  // namespace bix
