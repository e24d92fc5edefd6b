// The web server's settings: where it listens, the bot's nick and where
// players join (BIX_SERVER_ADDRESS, BIX_PERMITTED_CHANNELS, the bot's own,
// or BIX_WEB_JOIN_TEXT). Built-in
// values from the CMake cache (BIX_WEB_LISTEN, BIX_NICK), overridden by the environment variables
// of the same names; a bad value is refused with a text that names it (the program then exits with
// status 2, as the bot does for its own settings).
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "bix/core/result.h"
#include "bix/core/settings_table.h"

namespace bix::web {

struct ListenAddress {
  std::string Text;  // as given: "127.0.0.1:8080"
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};

struct WebSettings {
  ListenAddress Listen;
  std::string BotNick;
  // Where players join, for the front page: the bot's own settings, or a
  // text of the operator's own (BIX_WEB_JOIN_TEXT) in their place.
  std::string ServerAddress;
  std::vector<std::string> Channels;
  std::string JoinText;
};

// The front page's line on how to join: BIX_WEB_JOIN_TEXT when set, else
// the network and channels from the bot's settings and the first command.
std::string JoinLine(const WebSettings& s);

// host:port or [v6addr]:port (ParseHostPort); the host a literal address or
// a name that resolves (the first address it gives). The error text says
// what is wrong.
Result<ListenAddress> ParseListenAddress(const std::string& text);

// The table of kWebSettingNames over the built-in values: BIX_NICK under the
// bot's rule, BIX_WEB_LISTEN by ParseListenAddress (the built-in address
// too). Fails with one line naming the refused variable, its value and the
// rule, as the bot's settings do.
Result<WebSettings> MakeWebSettings(const EnvLookup& env);

}  // namespace bix::web
