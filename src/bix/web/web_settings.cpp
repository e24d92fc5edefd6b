#include "bix/web/web_settings.h"

#include <fmt/format.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

#include "bix/web/built_in.h"

namespace bix::web {
namespace {

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsWord(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || IsControl(c)) return false;
  }
  return true;
}

// The value in double quotes with control characters, quotes and
// backslashes escaped, so the message stays one readable line.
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

constexpr std::string_view kAddressRule =
    "an address is host:port, or [v6addr]:port, with a port from 1 to 65535";

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  using R = Result<ListenAddress>;
  std::string_view a = text, host, port;
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || a.substr(close + 1, 1) != ":") {
      return R::Error(std::string(kAddressRule));
    }
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    const size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return R::Error(std::string(kAddressRule));
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return R::Error(std::string(kAddressRule));
  }
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || !IsWord(host) || port.empty() || port.size() > 5 || ec != std::errc() ||
      end != port.data() + port.size() || number < 1 || number > 65535) {
    return R::Error(std::string(kAddressRule));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string host_text(host), port_text(port);
  if (const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return R::Error(fmt::format("the host {} does not resolve: {}", Quote(host), gai_strerror(rc)));
  }
  ListenAddress out;
  out.Text = text;
  std::memcpy(&out.Addr, found->ai_addr, found->ai_addrlen);
  out.Len = found->ai_addrlen;
  freeaddrinfo(found);
  return out;
}

Result<WebSettings> MakeWebSettings(const EnvLookup& env) {
  using R = Result<WebSettings>;
  auto value = [&](const char* name, std::string_view built_in) {
    std::optional<std::string> v = env(name);
    return v && !v->empty() ? *v : std::string(built_in);
  };
  auto refuse = [](const char* name, std::string_view v, std::string_view rule) {
    return R::Error(fmt::format("{}={}: {}", name, Quote(v), rule));
  };
  WebSettings s;
  s.BotNick = value("BIX_NICK", kNick);
  const std::string listen = value("BIX_WEB_LISTEN", kWebListen);
  if (!IsWord(s.BotNick)) {
    return refuse("BIX_NICK", s.BotNick, "a nick must not contain a blank or a control character");
  }
  for (char c : listen) {
    if (IsControl(c)) return refuse("BIX_WEB_LISTEN", listen, "a control character is not allowed");
  }
  auto address = ParseListenAddress(listen);
  if (!address) return refuse("BIX_WEB_LISTEN", listen, address.error());
  s.Listen = std::move(*address);
  return s;
}

}  // namespace bix::web
