// Settings from environment variables, for each program of the system (the
// bot, bixbot-web, bixbot-backup): a program declares its table, one row per
// variable with a reader over the field it sets, and reads it with
// ReadSettings, so every program takes a value, refuses one and words the
// refusal alike. The names of every program's variables are listed here too,
// for the note on a variable that is no setting: the bot and bixbot-backup
// read one environment file, and one shell may set them all, so one
// program's setting is no typo in another's.
//
// A table is made, read and dropped at start-up; its readers hold references
// to the fields of the settings value being made, which must outlive them.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bix/core/setting_text.h"

namespace bix {

// The value of one environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// This process's environment (getenv), and the names of its variables.
EnvLookup ProcessEnvironment();
std::vector<std::string> ProcessEnvironmentNames();

// Takes a value (set, not empty, without a control character) into its
// field: the rule the value breaks, or an empty text once the field holds it.
// A refused value leaves the field as it was.
using SettingReader = std::function<std::string(const std::string& value)>;

struct SettingRow {
  std::string_view Name;  // the variable
  SettingReader Read;
};

// The one refusal of every program: NAME="value": rule (QuoteSettingValue).
std::string SettingRefusal(std::string_view name, std::string_view value, std::string_view rule);

// Each row in order whose variable `env` finds set and not empty: a value
// with a control character is refused ("a control character is not
// allowed"), any other goes to the row's reader. The first refusal, or an
// empty text when every value was taken; the rows after a refusal are not
// read. Every row's variable is asked for, in the table's order, until then.
std::string ReadSettings(std::span<const SettingRow> rows, const EnvLookup& env);

// The readers.

// Any value as it is.
SettingReader TextSetting(std::string& field);
// A value without a blank or any byte of `also_refused`; else `rule`.
SettingReader WordSetting(std::string& field, std::string_view rule,
                          std::string_view also_refused = {});
// A whole number from `lo` (0 or more) to `hi`: "a whole number from lo to hi".
SettingReader NumberSetting(int& field, int lo, int hi);
// An IRC nick (IsIrcNick); else NickRule().
SettingReader NickSetting(std::string& field);
// host:port or [v6addr]:port (ParseHostPort); else kAddressRule.
SettingReader AddressSetting(std::string& field);
// yes, 1 or true on; no, 0 or false off; in any case.
SettingReader YesNoSetting(bool& field);

// One of `words`, in any case (the words given in lower case); else `rule`.
template <class T>
SettingReader ChoiceSetting(T& field, std::initializer_list<std::pair<std::string_view, T>> words,
                            std::string_view rule) {
  return [&field, words = std::vector<std::pair<std::string_view, T>>(words),
          rule = std::string(rule)](const std::string& v) -> std::string {
    const std::string lower = AsciiLower(v);
    for (const auto& [word, value] : words) {
      if (word == lower) {
        field = value;
        return "";
      }
    }
    return rule;
  };
}

// A list (SplitSettingList). `item_rule` gives the rule an item breaks, or an
// empty text; with `none` given, a list without an item is refused with it.
SettingReader ListSetting(std::vector<std::string>& field,
                          std::function<std::string(const std::string& item)> item_rule,
                          std::string_view none = {});

// Every program's variables, each in the order its table reads them. A
// program's tests hold its table to its list here.
inline constexpr std::string_view kBotSettingNames[] = {
    "BIX_SERVER_ADDRESS",
    "BIX_NICK",
    "BIX_USER_NAME",
    "BIX_REALNAME",
    "BIX_PERMITTED_CHANNELS",
    "BIX_IGNORED_HOSTS",
    "BIX_ADMIN_HOST",
    "BIX_BOT_HOST",
    "BIX_SOURCE_ADDRESS",
    "BIX_AUTOJOIN",
    "BIX_JOURNAL_MODE",
    "BIX_CONSOLE_LOG",
    "BIX_SEND_BURST",
    "BIX_SEND_INTERVAL_MS",
    "BIX_IDLE_SECONDS",
    "BIX_CONNECT_TIMEOUT_SECONDS",
    "BIX_METRICS_FILE",
    "BIX_LEDGER_KEEP_DAYS",
    "BIX_FLOOD_BURST",
    "BIX_FLOOD_INTERVAL_MS",
    "BIX_FLOOD_IGNORE_SECONDS",
    "BIX_SASL_USER",
    "BIX_CLIENT_CERT",
    "BIX_CLIENT_KEY",
    "BIX_REQUIRE_ACCOUNT",
    "SASL_PASS",  // read after the table: a secret, never shown in a refusal
};
inline constexpr std::string_view kWebSettingNames[] = {
    "BIX_NICK", "BIX_WEB_LISTEN", "BIX_SERVER_ADDRESS", "BIX_PERMITTED_CHANNELS",
    "BIX_WEB_JOIN_TEXT"};
inline constexpr std::string_view kBackupSettingNames[] = {"BIX_BACKUP_DIR", "BIX_BACKUP_KEEP"};
inline constexpr std::string_view kAdminSettingNames[] = {
    "BIX_NICK",
    "SUDO_USER",  // read after the table: who runs the program under sudo
};

// For each of `names` (the environment's variable names) that starts with
// "BIX_" and is no program's setting, one line naming it (its control
// characters escaped) and the nearest setting by edit distance:
// "BIX_PERMITED_CHANNELS is not a setting; did you mean BIX_PERMITTED_CHANNELS?".
std::vector<std::string> UnknownSettingNotes(const std::vector<std::string>& names);

}  // namespace bix
