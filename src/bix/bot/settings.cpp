#include "bix/bot/settings.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

#include "bix/bot/built_in.h"

namespace bix {
namespace {

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

bool HasBlank(std::string_view s) { return s.find(' ') != std::string_view::npos; }

// The value in double quotes, control characters, quotes and backslashes
// escaped, so the message stays one readable line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (IsControl(c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Refuse(std::string_view name, std::string_view value, std::string_view rule) {
  return fmt::format("{}={}: {}", name, Quote(value), rule);
}

// Items separated by "," or ";", blanks around each removed, empty ones dropped.
std::vector<std::string> SplitList(std::string_view value) {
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

// A decimal number without sign, within [lo, hi].
bool ParseNumber(std::string_view s, uint64_t lo, uint64_t hi, int& out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// host:port or [v6addr]:port, a non-empty host without blanks and a port from
// 1 to 65535.
bool ValidAddress(std::string_view a) {
  std::string_view host, port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return false;
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  int n = 0;
  return !host.empty() && !HasBlank(host) && ParseNumber(port, 1, 65535, n);
}

bool ValidChannel(std::string_view c) {
  return (c.starts_with('#') || c.starts_with('&')) && !HasBlank(c) &&
         c.find(',') == std::string_view::npos && !HasControl(c);
}

// Empty when the file at `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (f) return "";
  return fmt::format("cannot be read: {}", std::strerror(errno));
}

constexpr std::string_view kHostRule = "a host must not contain a blank";
constexpr std::string_view kNumberRule = "a whole number from 0 to 1000000";

// The bot's own login: SASL_PASS (a secret like PASS: no message shows it)
// with BIX_SASL_USER for PLAIN, or the client certificate for EXTERNAL. A
// half-given login is refused rather than left unused.
std::string ApplyLogin(BotSettings& options, const EnvLookup& lookup) {
  std::optional<std::string> pass = lookup("SASL_PASS");
  irc::SaslSettings& sasl = options.Irc.Sasl;
  if (pass) sasl.Pass = std::move(*pass);
  if (!sasl.Pass.empty() && sasl.User.empty()) {
    return "SASL_PASS is set, but BIX_SASL_USER, the account it logs in to, is not";
  }
  if (!sasl.User.empty() && sasl.Pass.empty() && options.ClientCert.empty()) {
    return Refuse("BIX_SASL_USER", sasl.User,
                  "SASL_PASS (in the environment) or BIX_CLIENT_CERT is needed to log in");
  }
  if (!options.ClientKey.empty() && options.ClientCert.empty()) {
    return Refuse("BIX_CLIENT_KEY", options.ClientKey, "BIX_CLIENT_CERT is needed with it");
  }
  // A certificate file may hold its key too.
  if (!options.ClientCert.empty() && options.ClientKey.empty()) {
    options.ClientKey = options.ClientCert;
  }
  sasl.External = !options.ClientCert.empty();
  return "";
}

// Overrides `options` from `lookup`; the refusal, or an empty text.
std::string ApplyEnvironment(BotSettings& options, const EnvLookup& lookup) {
  using Apply = std::function<std::string(const std::string&)>;
  // Each setting's check returns the refusal or an empty text.
  auto word = [](std::string& field, std::string_view what) -> Apply {
    return [&field, what](const std::string& v) -> std::string {
      if (HasBlank(v)) {
        return fmt::format("{} must not contain a blank or a control character", what);
      }
      field = v;
      return "";
    };
  };
  auto host = [](std::string& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      if (HasBlank(v)) return std::string(kHostRule);
      field = v;
      return "";
    };
  };
  auto text = [](std::string& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      field = v;
      return "";
    };
  };
  auto yes_no = [](bool& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      std::string lower;
      for (char c : v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower == "yes" || lower == "1" || lower == "true") {
        field = true;
      } else if (lower == "no" || lower == "0" || lower == "false") {
        field = false;
      } else {
        return "yes, 1 or true turns it on; no, 0 or false off";
      }
      return "";
    };
  };
  auto file = [](std::string& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      if (std::string why = Unreadable(v); !why.empty()) return why;
      field = v;
      return "";
    };
  };
  auto number = [](int& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      return ParseNumber(v, 0, 1000000, field) ? "" : std::string(kNumberRule);
    };
  };
  const struct {
    const char* name;
    Apply apply;
  } settings[] = {
      {"BIX_SERVER_ADDRESS",
       [&](const std::string& v) -> std::string {
         if (!ValidAddress(v)) {
           return "an address is host:port, or [v6addr]:port, with a port from 1 to 65535";
         }
         options.ServerAddress = v;
         return "";
       }},
      {"BIX_NICK", word(options.Irc.Nick, "a nick")},
      {"BIX_USER_NAME", word(options.Irc.User, "a user name")},
      {"BIX_REALNAME", text(options.Irc.Realname)},
      {"BIX_PERMITTED_CHANNELS",
       [&](const std::string& v) -> std::string {
         std::vector<std::string> channels = SplitList(v);
         if (channels.empty()) return "names no channel";
         for (const std::string& c : channels) {
           if (!ValidChannel(c)) {
             return fmt::format(
                 "{} is no channel: a channel starts with \"#\" or \"&\" and holds no blank, "
                 "comma or control character",
                 Quote(c));
           }
         }
         options.Config.PermittedChannels = std::move(channels);
         return "";
       }},
      {"BIX_IGNORED_HOSTS",
       [&](const std::string& v) -> std::string {
         std::vector<std::string> hosts = SplitList(v);
         for (const std::string& h : hosts) {
           if (HasBlank(h)) return std::string(kHostRule);
         }
         options.Config.IgnoredHosts = std::move(hosts);
         return "";
       }},
      {"BIX_ADMIN_HOST", host(options.AdminHost)},
      {"BIX_BOT_HOST", host(options.Game.BotHost)},
      {"BIX_SOURCE_ADDRESS", text(options.Game.SourceAddress)},
      {"BIX_AUTOJOIN", yes_no(options.AutoJoin)},
      {"BIX_SEND_BURST", number(options.Irc.SendBurst)},
      {"BIX_SEND_INTERVAL_MS", number(options.Irc.SendIntervalMs)},
      {"BIX_IDLE_SECONDS", number(options.Irc.IdleSeconds)},
      {"BIX_SASL_USER", word(options.Irc.Sasl.User, "a SASL user name")},
      {"BIX_CLIENT_CERT", file(options.ClientCert)},
      {"BIX_CLIENT_KEY", file(options.ClientKey)},
      {"BIX_REQUIRE_ACCOUNT", yes_no(options.RequireAccount)},
  };
  for (const auto& s : settings) {
    std::optional<std::string> value = lookup(s.name);
    if (!value || value->empty()) continue;
    if (HasControl(*value)) return Refuse(s.name, *value, "a control character is not allowed");
    if (std::string rule = s.apply(*value); !rule.empty()) return Refuse(s.name, *value, rule);
  }
  return ApplyLogin(options, lookup);
}

}  // namespace

BotSettings BuiltInSettings(const std::string& pass) {
  BotSettings s;
  s.ServerAddress = std::string(built_in::kServerAddress);
  s.Irc.Nick = std::string(built_in::kNick);
  s.Irc.Pass = pass;
  s.Irc.User = std::string(built_in::kUserName);
  s.Irc.Realname = std::string(built_in::kRealname);
  s.Irc.NegotiateCaps = true;
  for (const char* ch : built_in::kPermittedChannels) s.Config.PermittedChannels.emplace_back(ch);
  for (const char* h : built_in::kIgnoredHosts) s.Config.IgnoredHosts.emplace_back(h);
  s.AdminHost = std::string(built_in::kAdminHost);
  s.Game.BotHost = std::string(built_in::kBotHost);
  s.Game.SourceAddress = std::string(built_in::kSourceAddress);
  return s;
}

Result<BotSettings> MakeSettings(const std::string& pass, const EnvLookup& env) {
  BotSettings s = BuiltInSettings(pass);
  std::string refused = ApplyEnvironment(s, env);
  if (!refused.empty()) return Result<BotSettings>::Error(std::move(refused));
  return s;
}

}  // namespace bix
