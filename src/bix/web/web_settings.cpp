/*
 * Turns environment text into the web server's settings, or into an error text that names the
 * variable at fault. MakeWebSettings picks each value from the lookup or the built-in one and
 * checks the nick, then passes the listen text to ParseListenAddress, which splits it, checks the
 * port and resolves the host. The first failure ends the work, so a caller gets complete settings
 * or none.
 */
#include "bix/web/web_settings.h"

#include <fmt/format.h>
#include <netdb.h>

#include <charconv>
#include <cstring>

#include "bix/core/setting_text.h"
#include "bix/web/built_in.h"

namespace bix::web {
namespace {

// True for an empty text too, so ParseListenAddress tests for an empty host separately.
bool IsWord(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || IsControlByte(c)) return false;
  }
  return true;
}

constexpr std::string_view kAddressRule =
    "an address is host:port, or [v6addr]:port, with a port from 1 to 65535";

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  using R = Result<ListenAddress>;
  const std::optional<HostPort> parts = SplitHostPort(text);
  if (!parts) return R::Error(std::string(kAddressRule));
  const std::string_view host = parts->Host, port = parts->Port;
  unsigned number = 0;
  // from_chars stops at the first character that is no digit, so "80x" yields 80 and only the
  // comparison of `end` below refuses it.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || !IsWord(host) || port.empty() || port.size() > 5 || ec != std::errc() ||
      end != port.data() + port.size() || number < 1 || number > 65535) {
    return R::Error(std::string(kAddressRule));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV keeps the port from being looked up as a service name.
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string host_text(host), port_text(port);
  if (const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return R::Error(
        fmt::format("the host {} does not resolve: {}", QuoteSettingValue(host), gai_strerror(rc)));
  }
  ListenAddress out;
  out.Text = text;
  // The result list owns the address, so it is copied out before freeaddrinfo.
  std::memcpy(&out.Addr, found->ai_addr, found->ai_addrlen);
  out.Len = found->ai_addrlen;
  freeaddrinfo(found);
  return out;
}

Result<WebSettings> MakeWebSettings(const EnvLookup& env) {
  using R = Result<WebSettings>;
  auto value = [&](const char* name, std::string_view built_in) {
    std::optional<std::string> v = env(name);
    // A variable set to nothing counts as unset.
    return v && !v->empty() ? *v : std::string(built_in);
  };
  auto refuse = [](const char* name, std::string_view v, std::string_view rule) {
    return R::Error(fmt::format("{}={}: {}", name, QuoteSettingValue(v), rule));
  };
  WebSettings s;
  s.BotNick = value("BIX_NICK", kNick);
  const std::string listen = value("BIX_WEB_LISTEN", kWebListen);
  if (!IsWord(s.BotNick)) {
    return refuse("BIX_NICK", s.BotNick, "a nick must not contain a blank or a control character");
  }
  // Checked before parsing, so that the error names the control character instead of the address
  // rule.
  for (char c : listen) {
    if (IsControlByte(c))
      return refuse("BIX_WEB_LISTEN", listen, "a control character is not allowed");
  }
  auto address = ParseListenAddress(listen);
  if (!address) return refuse("BIX_WEB_LISTEN", listen, address.error());
  s.Listen = std::move(*address);
  return s;
}

}  // namespace bix::web
