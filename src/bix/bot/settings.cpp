#include "bix/bot/settings.h"

#include "bix/bot/built_in.h"

namespace bix {

BotSettings BuiltInSettings(const std::string& pass) {
  BotSettings s;
  s.ServerAddress = std::string(built_in::kServerAddress);
  s.Irc.Nick = std::string(built_in::kNick);
  s.Irc.Pass = pass;
  s.Irc.User = std::string(built_in::kUserName);
  s.Irc.Realname = std::string(built_in::kRealname);
  for (const char* ch : built_in::kPermittedChannels) s.Config.PermittedChannels.emplace_back(ch);
  for (const char* h : built_in::kIgnoredHosts) s.Config.IgnoredHosts.emplace_back(h);
  s.AdminHost = std::string(built_in::kAdminHost);
  s.Game.BotHost = std::string(built_in::kBotHost);
  s.Game.SourceAddress = std::string(built_in::kSourceAddress);
  return s;
}

}  // namespace bix
