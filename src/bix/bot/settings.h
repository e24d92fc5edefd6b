// The bot's settings: one value, built once at start-up by BuiltInSettings and
// owned by the bot from then on. Every setting is a field here; the game's
// part is the GameSettings member, handed to the game as it is.
#pragma once

#include <string>
#include <vector>

#include "bix/game/bix_game.h"
#include "bix/irc/irc_client.h"

namespace bix {

// The gate's lists.
struct BixConfig {
  std::vector<std::string> PermittedChannels;
  std::vector<std::string> IgnoredHosts;
};

struct BotSettings {
  std::string ServerAddress;  // host:port, reached over TLS
  irc::IrcSettings Irc;       // nick, password, user name, realname
  BixConfig Config;
  std::string AdminHost;
  game::GameSettings Game;  // BotHost, SourceAddress
  std::string DbPath = "bix.db";
};

// This build's settings (built_in.h, from the CMake cache variables BIX_*),
// with `pass` as the server password. The one place settings are made.
BotSettings BuiltInSettings(const std::string& pass);

}  // namespace bix
