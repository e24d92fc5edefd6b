// The bot's settings: one value, built once at start-up by MakeSettings (the
// built-in values, then the BIX_* environment variables over them) and owned
// by the bot from then on. Every setting is a field here; the game's part is
// the GameSettings member, handed to the game as it is.
#pragma once

#include <string>
#include <vector>

#include "bix/bot/flood_budget.h"
#include "bix/core/result.h"
#include "bix/core/settings_table.h"
#include "bix/game/bix_game.h"
#include "bix/irc/irc_client.h"
#include "bix/store/bix_db.h"
#include "bix/store/console_style.h"

namespace bix {

// The gate's lists.
struct BixConfig {
  std::vector<std::string> PermittedChannels;
  std::vector<std::string> IgnoredHosts;
};

struct BotSettings {
  std::string ServerAddress;  // host:port, reached over TLS
  irc::IrcSettings Irc;       // nick, password, user name, realname, pacing, idle PING
  BixConfig Config;
  std::string AdminHost;
  game::GameSettings Game;  // BotHost, SourceAddress
  std::string DbPath = "bix.db";
  bool AutoJoin = false;  // join every permitted channel after the welcome numeric
  store::JournalMode Journal = store::JournalMode::Delete;  // how bix.db commits
  // A TLS client certificate and its key (PEM files); empty: none. With no
  // SASL password the certificate is also the SASL EXTERNAL login.
  std::string ClientCert;
  std::string ClientKey;
  // Where the server tells accounts: a sender without one creates and
  // changes nothing.
  bool RequireAccount = false;
  // The TCP connect and the TLS handshake together end after this long
  // ("err ... i/o timeout"); 0: no limit.
  int ConnectTimeoutSeconds = 30;
  // Where the metrics go (Prometheus text format, replaced every few
  // seconds); empty: nowhere.
  std::string MetricsFile;
  // The ledger's rows older than this many days are folded into one opening
  // row per record (at the start and daily); 0: every row is kept.
  int LedgerKeepDays = 0;
  store::ConsoleStyle ConsoleLog = store::ConsoleStyle::Full;
  FloodSettings Flood;  // each player's command budget
};

// The one place settings are made: this build's built-in values (built_in.h,
// from the CMake cache variables BIX_*) with `pass` as the server password,
// then each setting whose variable of the same name (BIX_NICK, ...; also
// BIX_AUTOJOIN, BIX_JOURNAL_MODE, the pacing and the flood budget) `env`
// finds set and not empty, through the bot's table of settings (core's
// readers; its variables, in order, are kBotSettingNames). Fails with one
// line naming the first refused variable (in the order of the man page), its
// value and the rule it breaks. Lists are separated by commas or
// semicolons; blanks around an item and empty items are dropped.
Result<BotSettings> MakeSettings(const std::string& pass, const EnvLookup& env);

// The built-in values alone: MakeSettings with no variable set.
BotSettings BuiltInSettings(const std::string& pass);

// The settings in effect as one line for the start-up output: the server,
// nick, channels, autojoin, the administrator's host, the pacing and the
// command budget (never the password).
std::string SettingsLine(const BotSettings& s);

}  // namespace bix
