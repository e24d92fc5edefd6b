/*
 * Builds the web server's settings in layers: built-in values first, then the environment through
 * a table of readers that write straight into the struct, and last the built-in listen address if
 * none was set. Readers report by text, where an empty string means accepted, and the first
 * refusal ends the build as an error.
 */
#include "bix/web/web_settings.h"

#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "bix/core/setting_text.h"
#include "bix/web/built_in.h"

namespace bix::web {
namespace {

// The reader keeps a reference to the field, which must outlive it. A refused value leaves the
// field as it was.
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
  // sockaddr_storage has room for an address of either family. The copy must come before
  // freeaddrinfo, which releases the list it is read from.
  std::memcpy(&out.Addr, found->ai_addr, found->ai_addrlen);
  out.Len = found->ai_addrlen;
  freeaddrinfo(found);
  return out;
}

Result<WebSettings> MakeWebSettings(const EnvLookup& env) {
  using R = Result<WebSettings>;
  WebSettings s;
  s.BotNick = std::string(kNick);
  s.ServerAddress = std::string(kServerAddress);
  std::string channels(kPermittedChannels);  // CMake's list: ";" between items
  std::replace(channels.begin(), channels.end(), ';', ',');
  s.Channels = SplitSettingList(channels);
  const SettingReader listen = ListenSetting(s.Listen);
  const SettingRow table[] = {
      {"BIX_NICK", NickSetting(s.BotNick)},
      {"BIX_WEB_LISTEN", listen},
      {"BIX_SERVER_ADDRESS", AddressSetting(s.ServerAddress)},
      {"BIX_PERMITTED_CHANNELS", ListSetting(s.Channels, [](const std::string&) { return ""; })},
      {"BIX_WEB_JOIN_TEXT", TextSetting(s.JoinText)},
  };
  if (std::string refused = ReadSettings(table, env); !refused.empty()) {
    return R::Error(std::move(refused));
  }
  // Not set: the built-in address, which must resolve here too.
  if (s.Listen.Len == 0) {
    // A length of 0 marks an address no reader has filled, since a successful parse stores the
    // resolved length.
    const std::string built_in(kWebListen);
    if (std::string rule = listen(built_in); !rule.empty()) {
      return R::Error(SettingRefusal("BIX_WEB_LISTEN", built_in, rule));
    }
  }
  return s;
}

std::string JoinLine(const WebSettings& s) {
  if (!s.JoinText.empty()) return s.JoinText;
  std::string channels;
  for (size_t i = 0; i < s.Channels.size(); ++i) {
    // Testing for the first item before the last keeps a lone channel free of a separator: #a, #b
    // and #c give "#a, #b or #c", two give "#a or #b".
    channels += (i == 0 ? "" : i + 1 == s.Channels.size() ? " or " : ", ") + s.Channels[i];
  }
  std::string line = "To play, connect to the IRC server " + s.ServerAddress + " (TLS)";
  if (!channels.empty()) line += ", join " + channels;
  return line + " and say #rest first: everyone starts unconscious. #help lists the commands.";
}

}  // namespace bix::web
