// The settings of an in-process test bot, independent of the build's own
// built-in values: nick vudo, user and realname bix, no password, channels
// #bix and #bixcasino, ignored host ignored.example.org, administrator
// admin.example.org, bot host bot.example.org, source
// https://example.org/bixbot, no pacing, no command budget, and the bix.db
// at `db_path`.
#pragma once

#include <string>

#include "bix/bot/settings.h"

namespace bix::testing {

inline BotSettings TestSettings(const std::string& db_path) {
  BotSettings s;
  s.ServerAddress = "127.0.0.1:6697";
  s.Irc = {"vudo", "", "bix", "bix"};
  s.Irc.SendIntervalMs = 0;  // unpaced: every reply is written at once
  s.Flood.Burst = 0;         // no command budget: tests send as fast as they like
  s.Config.PermittedChannels = {"#bix", "#bixcasino"};
  s.Config.IgnoredHosts = {"ignored.example.org"};
  s.AdminHost = "admin.example.org";
  s.Game = {"bot.example.org", "https://example.org/bixbot"};
  s.DbPath = db_path;
  return s;
}

}  // namespace bix::testing
