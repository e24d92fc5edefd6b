// The web server's settings: where it listens and the bot's nick. Built-in
// values from the CMake cache (BIX_WEB_LISTEN, BIX_NICK), overridden by the environment variables
// of the same names; a bad value is refused with a text that names it (the program then exits with
// status 2, as the bot does for its own settings).
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>

#include "bix/core/result.h"

namespace bix::web {

struct ListenAddress {
  std::string Text;  // as given: "127.0.0.1:8080"
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};

struct WebSettings {
  ListenAddress Listen;
  std::string BotNick;
};

// host:port or [v6addr]:port; the host a literal address or a name that
// resolves (the first address it gives), the port 1 to 65535. The error text
// says what is wrong.
Result<ListenAddress> ParseListenAddress(const std::string& text);

// A variable's value, nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
Result<WebSettings> MakeWebSettings(const EnvLookup& env);

}  // namespace bix::web
