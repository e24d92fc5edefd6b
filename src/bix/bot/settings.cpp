#include "bix/bot/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "bix/bot/built_in.h"

namespace bix {
namespace {

constexpr std::string_view kHostRule = "a host must not contain a blank";

std::string HostRule(const std::string& host) {
  return host.find(' ') == std::string::npos ? "" : std::string(kHostRule);
}

// The table has refused a control character already.
std::string ChannelRule(const std::string& channel) {
  if ((channel.starts_with('#') || channel.starts_with('&')) &&
      channel.find_first_of(" ,") == std::string::npos) {
    return "";
  }
  return fmt::format(
      "{} is no channel: a channel starts with \"#\" or \"&\" and holds no blank, comma or "
      "control character",
      QuoteSettingValue(channel));
}

// A file that can be opened for reading.
SettingReader FileSetting(std::string& field) {
  return [&field](const std::string& path) -> std::string {
    if (!std::ifstream(path, std::ios::binary)) {
      return fmt::format("cannot be read: {}", std::strerror(errno));
    }
    field = path;
    return "";
  };
}

// The bot's own login: SASL_PASS (a secret like PASS: no message shows it)
// with BIX_SASL_USER for PLAIN, or the client certificate for EXTERNAL. A
// half-given login is refused rather than left unused.
std::string ApplyLogin(BotSettings& options, const EnvLookup& lookup) {
  std::optional<std::string> pass = lookup("SASL_PASS");
  irc::SaslSettings& sasl = options.Irc.Sasl;
  if (pass) sasl.Pass = std::move(*pass);
  if (!sasl.Pass.empty() && sasl.User.empty()) {
    return "SASL_PASS is set, but BIX_SASL_USER, the account it logs in to, is not";
  }
  if (!sasl.User.empty() && sasl.Pass.empty() && options.ClientCert.empty()) {
    return SettingRefusal("BIX_SASL_USER", sasl.User,
                          "SASL_PASS (in the environment) or BIX_CLIENT_CERT is needed to log in");
  }
  if (!options.ClientKey.empty() && options.ClientCert.empty()) {
    return SettingRefusal("BIX_CLIENT_KEY", options.ClientKey, "BIX_CLIENT_CERT is needed with it");
  }
  // A certificate file may hold its key too.
  if (!options.ClientCert.empty() && options.ClientKey.empty()) {
    options.ClientKey = options.ClientCert;
  }
  sasl.External = !options.ClientCert.empty();
  return "";
}

// Overrides `s` from `env`, the table in the order of the man page, then the
// login that takes several variables together; the refusal, or an empty text.
std::string ApplyEnvironment(BotSettings& s, const EnvLookup& env) {
  constexpr int kMax = 1000000;
  const SettingRow table[] = {
      {"BIX_SERVER_ADDRESS", AddressSetting(s.ServerAddress)},
      {"BIX_NICK", NickSetting(s.Irc.Nick)},
      {"BIX_USER_NAME",
       WordSetting(s.Irc.User, "a user name must not contain a blank, \":\" or \"@\"", ":@")},
      {"BIX_REALNAME", TextSetting(s.Irc.Realname)},
      {"BIX_PERMITTED_CHANNELS",
       ListSetting(s.Config.PermittedChannels, ChannelRule, "names no channel")},
      {"BIX_IGNORED_HOSTS", ListSetting(s.Config.IgnoredHosts, HostRule)},
      {"BIX_ADMIN_HOST", WordSetting(s.AdminHost, kHostRule)},
      {"BIX_BOT_HOST", WordSetting(s.Game.BotHost, kHostRule)},
      {"BIX_SOURCE_ADDRESS", TextSetting(s.Game.SourceAddress)},
      {"BIX_AUTOJOIN", YesNoSetting(s.AutoJoin)},
      {"BIX_JOURNAL_MODE",
       ChoiceSetting(s.Journal,
                     {{"delete", store::JournalMode::Delete}, {"wal", store::JournalMode::Wal}},
                     "delete (the rollback journal) or wal (the write-ahead log)")},
      {"BIX_CONSOLE_LOG", ChoiceSetting(s.ConsoleLog,
                                        {{"full", store::ConsoleStyle::Full},
                                         {"plain", store::ConsoleStyle::Plain},
                                         {"quiet", store::ConsoleStyle::Quiet}},
                                        "full, plain or quiet")},
      // A burst of 0 would send nothing; an interval of 0 turns the pacing off.
      {"BIX_SEND_BURST", NumberSetting(s.Irc.SendBurst, 1, kMax)},
      {"BIX_SEND_INTERVAL_MS", NumberSetting(s.Irc.SendIntervalMs, 0, kMax)},
      {"BIX_IDLE_SECONDS", NumberSetting(s.Irc.IdleSeconds, 0, kMax)},
      {"BIX_CONNECT_TIMEOUT_SECONDS", NumberSetting(s.ConnectTimeoutSeconds, 0, kMax)},
      {"BIX_METRICS_FILE", TextSetting(s.MetricsFile)},
      {"BIX_LEDGER_KEEP_DAYS", NumberSetting(s.LedgerKeepDays, 1, kMax)},
      // A burst of 0 turns the budget off; a budget refilled at once, or an
      // ignoring that ends at once, cannot work.
      {"BIX_FLOOD_BURST", NumberSetting(s.Flood.Burst, 0, kMax)},
      {"BIX_FLOOD_INTERVAL_MS", NumberSetting(s.Flood.IntervalMs, 1, kMax)},
      {"BIX_FLOOD_IGNORE_SECONDS", NumberSetting(s.Flood.IgnoreSeconds, 1, kMax)},
      {"BIX_SASL_USER", WordSetting(s.Irc.Sasl.User, "an account name must not contain a blank")},
      {"BIX_CLIENT_CERT", FileSetting(s.ClientCert)},
      {"BIX_CLIENT_KEY", FileSetting(s.ClientKey)},
      {"BIX_REQUIRE_ACCOUNT", YesNoSetting(s.RequireAccount)},
  };
  if (std::string refused = ReadSettings(table, env); !refused.empty()) return refused;
  return ApplyLogin(s, env);
}

}  // namespace

// Fields not named here keep the defaults from BotSettings, such as AutoJoin off and a connect
// timeout of 30 seconds.
BotSettings BuiltInSettings(const std::string& pass) {
  BotSettings s;
  s.ServerAddress = std::string(built_in::kServerAddress);
  s.Irc.Nick = std::string(built_in::kNick);
  s.Irc.Pass = pass;
  s.Irc.User = std::string(built_in::kUserName);
  s.Irc.Realname = std::string(built_in::kRealname);
  // No entry in the table changes this, so it stays on whatever the environment holds.
  s.Irc.NegotiateCaps = true;
  for (const char* ch : built_in::kPermittedChannels) s.Config.PermittedChannels.emplace_back(ch);
  for (const char* h : built_in::kIgnoredHosts) s.Config.IgnoredHosts.emplace_back(h);
  s.AdminHost = std::string(built_in::kAdminHost);
  s.Game.BotHost = std::string(built_in::kBotHost);
  s.Game.SourceAddress = std::string(built_in::kSourceAddress);
  return s;
}

Result<BotSettings> MakeSettings(const std::string& pass, const EnvLookup& env) {
  BotSettings s = BuiltInSettings(pass);
  std::string refused = ApplyEnvironment(s, env);
  // The half-changed settings are dropped with s; the caller gets only the text.
  if (!refused.empty()) return Result<BotSettings>::Error(std::move(refused));
  return s;
}

std::string SettingsLine(const BotSettings& s) {
  std::string channels;
  for (const std::string& c : s.Config.PermittedChannels) {
    // Joined with commas, a form that BIX_PERMITTED_CHANNELS accepts.
    if (!channels.empty()) channels += ',';
    channels += c;
  }
  // The interval alone decides whether pacing is off. A burst of 0 with an interval of 2000 reads
  // "1 lines, then one every 2000 ms".
  const std::string pacing = s.Irc.SendIntervalMs <= 0
                                 ? std::string("off")
                                 : fmt::format("{} lines, then one every {} ms",
                                               std::max(1, s.Irc.SendBurst), s.Irc.SendIntervalMs);
  // Here the burst decides: at 0 the budget is off, whatever the interval and ignore time say.
  const std::string budget =
      s.Flood.Burst <= 0 ? std::string("off")
                         : fmt::format("{} commands, then one every {} ms, ignoring for {} s",
                                       s.Flood.Burst, s.Flood.IntervalMs, s.Flood.IgnoreSeconds);
  return fmt::format(
      "settings: server {}, nick {}, channels {}, autojoin {}, admin host {}, pacing {}, command "
      "budget {}",
      s.ServerAddress, s.Irc.Nick, channels, s.AutoJoin ? "yes" : "no", s.AdminHost, pacing,
      budget);
}

}  // namespace bix
