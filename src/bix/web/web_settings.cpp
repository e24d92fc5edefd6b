#include "bix/web/web_settings.h"

#include <fmt/format.h>
#include <netdb.h>

#include <cstring>
#include <optional>

#include "bix/web/built_in.h"

namespace bix::web {
namespace {

SettingReader ListenSetting(ListenAddress& field) {
  return [&field](const std::string& v) -> std::string {
    Result<ListenAddress> address = ParseListenAddress(v);
    if (!address) return address.error();
    field = std::move(*address);
    return "";
  };
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  using R = Result<ListenAddress>;
  const std::optional<HostPort> parts = ParseHostPort(text);
  if (!parts) return R::Error(std::string(kAddressRule));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string host(parts->Host), port = fmt::format("{}", parts->Port);
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return R::Error(
        fmt::format("the host {} does not resolve: {}", QuoteSettingValue(host), gai_strerror(rc)));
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
  WebSettings s;
  s.BotNick = std::string(kNick);
  const SettingReader listen = ListenSetting(s.Listen);
  const SettingRow table[] = {
      {"BIX_NICK", NickSetting(s.BotNick)},
      {"BIX_WEB_LISTEN", listen},
  };
  if (std::string refused = ReadSettings(table, env); !refused.empty()) {
    return R::Error(std::move(refused));
  }
  // Not set: the built-in address, which must resolve here too.
  if (s.Listen.Len == 0) {
    const std::string built_in(kWebListen);
    if (std::string rule = listen(built_in); !rule.empty()) {
      return R::Error(SettingRefusal("BIX_WEB_LISTEN", built_in, rule));
    }
  }
  return s;
}

}  // namespace bix::web
