/*
 * Builds the bot's settings in one pass and prints text about them. MakeSettings fills a
 * BotSettings with the built-in values, then ApplyEnvironment runs a table of names, each with a
 * function that checks the text and stores it, and stops at the first refusal. ApplyLogin comes
 * last because its rules span several fields that the table fills. SettingNames runs the same path
 * with a lookup that only records what it is asked, and UnknownSettingNotes compares the
 * environment's names with that list.
 */
#include "bix/bot/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>

#include "bix/bot/built_in.h"
#include "bix/core/setting_text.h"
#include "bix/core/utf8_valid.h"

namespace bix {
namespace {

// ASCII letters in lower case, for the words a setting takes in any case.
std::string Lower(std::string_view s) {
  std::string lower;
  for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

// Looks for the space alone: a tab is a control character, which ApplyEnvironment refuses before a
// setting's own check runs.
bool HasBlank(std::string_view s) { return s.find(' ') != std::string_view::npos; }

// Builds the one form of a refused value, for example BIX_SEND_BURST="-1": a whole number from 0
// to 1000000.
std::string Refuse(std::string_view name, std::string_view value, std::string_view rule) {
  return fmt::format("{}={}: {}", name, QuoteSettingValue(value), rule);
}

// Items separated by "," or ";", blanks around each removed, empty ones dropped.
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> items;
  size_t start = 0;
  // With <= a value that ends in a separator gets one more pass, whose empty item is dropped. "#a;
  // #b," gives "#a", then " #b" trimmed to "#b", then nothing; start ends at size + 1.
  while (start <= value.size()) {
    size_t end = value.find_first_of(",;", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    start = end + 1;
  }
  return items;
}

// A decimal number without sign, within [lo, hi].
bool ParseNumber(std::string_view s, uint64_t lo, uint64_t hi, int& out) {
  // Ten digits at most, so v cannot overflow. Leading zeros count as digits too.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so p must have reached the end:
  // "80x" is refused. On a refusal out is left alone and the setting keeps the value it had.
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  // The cast loses nothing as long as callers keep hi within int; the largest passed here is
  // 1000000.
  out = static_cast<int>(v);
  return true;
}

// host:port or [v6addr]:port, a non-empty host without blanks and a port from
// 1 to 65535.
bool ValidAddress(std::string_view a) {
  const std::optional<HostPort> parts = SplitHostPort(a);
  // Only receives the parsed port; the address is kept as text, so the number is dropped.
  int n = 0;
  return parts && !parts->Host.empty() && !HasBlank(parts->Host) &&
         ParseNumber(parts->Port, 1, 65535, n);
}

// The nick grammar of IRC: a letter or one of []\`_^{|} first, then those,
// digits and "-"; longer than any common server's NICKLEN is refused too.
constexpr size_t kMaxNickBytes = 32;
bool ValidNick(std::string_view n) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto special = [](char c) {
    return std::string_view("[]\\`_^{|}").find(c) != std::string_view::npos;
  };
  // The test for empty must come first, because n[0] may not be read in an empty nick.
  if (n.empty() || n.size() > kMaxNickBytes || !(letter(n[0]) || special(n[0]))) return false;
  for (char c : n) {
    if (!letter(c) && !special(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// SplitList has already cut at commas and ApplyEnvironment has refused control characters, so for
// the names it gets from there the last two tests only restate the rule.
bool ValidChannel(std::string_view c) {
  return (c.starts_with('#') || c.starts_with('&')) && !HasBlank(c) &&
         c.find(',') == std::string_view::npos && !HasControl(c);
}

// Empty when the file at `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  // Only the opening is tried. A file that opens but holds no usable certificate or key still
  // passes here.
  std::ifstream f(path, std::ios::binary);
  if (f) return "";
  return fmt::format("cannot be read: {}", std::strerror(errno));
}

constexpr std::string_view kHostRule = "a host must not contain a blank";
// The bounds in this text and the next are written again in the number and positive checks below;
// change them together.
constexpr std::string_view kNumberRule = "a whole number from 0 to 1000000";
constexpr std::string_view kPositiveRule = "a whole number from 1 to 1000000";

// The bot's own login: SASL_PASS (a secret like PASS: no message shows it)
// with BIX_SASL_USER for PLAIN, or the client certificate for EXTERNAL. A
// half-given login is refused rather than left unused.
std::string ApplyLogin(BotSettings& options, const EnvLookup& lookup) {
  // Asked for here and not in the table, whose refusals quote the value. An empty SASL_PASS counts
  // as no password in the tests below.
  std::optional<std::string> pass = lookup("SASL_PASS");
  irc::SaslSettings& sasl = options.Irc.Sasl;
  if (pass) sasl.Pass = std::move(*pass);
  if (!sasl.Pass.empty() && sasl.User.empty()) {
    return "SASL_PASS is set, but BIX_SASL_USER, the account it logs in to, is not";
  }
  // An account name needs one way to prove it: the password or the certificate. With neither, the
  // login is refused here, at start-up.
  if (!sasl.User.empty() && sasl.Pass.empty() && options.ClientCert.empty()) {
    return Refuse("BIX_SASL_USER", sasl.User,
                  "SASL_PASS (in the environment) or BIX_CLIENT_CERT is needed to log in");
  }
  if (!options.ClientKey.empty() && options.ClientCert.empty()) {
    return Refuse("BIX_CLIENT_KEY", options.ClientKey, "BIX_CLIENT_CERT is needed with it");
  }
  // A certificate file may hold its key too.
  if (!options.ClientCert.empty() && options.ClientKey.empty()) {
    // With only BIX_CLIENT_CERT=bot.pem set, both fields then name bot.pem.
    options.ClientKey = options.ClientCert;
  }
  // Follows the certificate alone, so with SASL_PASS set as well both Pass and External are
  // filled.
  sasl.External = !options.ClientCert.empty();
  return "";
}

// Overrides `options` from `lookup`; the refusal, or an empty text.
std::string ApplyEnvironment(BotSettings& options, const EnvLookup& lookup) {
  using Apply = std::function<std::string(const std::string&)>;
  // Each setting's check returns the refusal or an empty text.
  auto host = [](std::string& field) -> Apply {
    // The function returned outlives this call, but field refers to a member of options, which
    // outlives the table, so it can write there later.
    return [&field](const std::string& v) -> std::string {
      if (HasBlank(v)) return std::string(kHostRule);
      field = v;
      return "";
    };
  };
  // Takes any text: by the time it runs, the loop below has skipped empty values and refused
  // control characters.
  auto text = [](std::string& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      field = v;
      return "";
    };
  };
  // An unknown word leaves the field as it was and returns the rule, which the loop puts after the
  // name and value.
  auto yes_no = [](bool& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      std::string lower;
      for (char c : v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower == "yes" || lower == "1" || lower == "true") {
        field = true;
      } else if (lower == "no" || lower == "0" || lower == "false") {
        field = false;
      } else {
        return "yes, 1 or true turns it on; no, 0 or false off";
      }
      return "";
    };
  };
  auto file = [](std::string& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      // The reason from the system becomes the rule of the refusal. The path is stored only after
      // the file has opened.
      if (std::string why = Unreadable(v); !why.empty()) return why;
      field = v;
      return "";
    };
  };
  // Zero is allowed, since it is how several of these are turned off, such as the pacing with
  // BIX_SEND_INTERVAL_MS=0.
  auto number = [](int& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      return ParseNumber(v, 0, 1000000, field) ? "" : std::string(kNumberRule);
    };
  };
  // Zero is refused for the flood interval and ignore time; the budget is turned off with
  // BIX_FLOOD_BURST=0 instead.
  auto positive = [](int& field) -> Apply {
    return [&field](const std::string& v) -> std::string {
      return ParseNumber(v, 1, 1000000, field) ? "" : std::string(kPositiveRule);
    };
  };
  // The order here decides which refusal is reported first, the order of SettingNames and which
  // name wins a tie in UnknownSettingNotes. A new entry is known to all of them without further
  // listing.
  const struct {
    const char* name;
    Apply apply;
  } settings[] = {
      {"BIX_SERVER_ADDRESS",
       [&](const std::string& v) -> std::string {
         if (!ValidAddress(v)) {
           return "an address is host:port, or [v6addr]:port, with a port from 1 to 65535";
         }
         // The address is stored whole, with any brackets; the parts were split off only for the
         // check.
         options.ServerAddress = v;
         return "";
       }},
      {"BIX_NICK",
       [&](const std::string& v) -> std::string {
         if (!ValidNick(v)) {
           // The doubled braces print as single ones, since fmt reads a lone brace as the start or
           // end of a field.
           return fmt::format(
               "a nick starts with a letter or one of []\\`_^{{|}} and goes on with those, "
               "digits and \"-\", at most {} bytes",
               kMaxNickBytes);
         }
         options.Irc.Nick = v;
         return "";
       }},
      {"BIX_USER_NAME",
       [&](const std::string& v) -> std::string {
         // A blank would end the parameter in an IRC message, and "@" parts user from host in a
         // sender's nick!user@host.
         if (v.find_first_of(" :@") != std::string::npos) {
           return "a user name must not contain a blank, \":\" or \"@\"";
         }
         options.Irc.User = v;
         return "";
       }},
      {"BIX_REALNAME", text(options.Irc.Realname)},
      {"BIX_PERMITTED_CHANNELS",
       [&](const std::string& v) -> std::string {
         std::vector<std::string> channels = SplitList(v);
         // A value such as ", ;" is not empty but holds no item, and would replace the built-in
         // channels with none.
         if (channels.empty()) return "names no channel";
         for (const std::string& c : channels) {
           if (!ValidChannel(c)) {
             return fmt::format(
                 "{} is no channel: a channel starts with \"#\" or \"&\" and holds no blank, "
                 "comma or control character",
                 QuoteSettingValue(c));
           }
         }
         // Reached only when each name has passed, so one bad name refuses the whole list. The
         // list replaces the built-in channels; it does not add to them.
         options.Config.PermittedChannels = std::move(channels);
         return "";
       }},
      {"BIX_IGNORED_HOSTS",
       [&](const std::string& v) -> std::string {
         // No items is accepted here, unlike for the channels: BIX_IGNORED_HOSTS="," clears the
         // built-in hosts, which an empty value cannot do because it counts as not set.
         std::vector<std::string> hosts = SplitList(v);
         for (const std::string& h : hosts) {
           if (HasBlank(h)) return std::string(kHostRule);
         }
         options.Config.IgnoredHosts = std::move(hosts);
         return "";
       }},
      {"BIX_ADMIN_HOST", host(options.AdminHost)},
      {"BIX_BOT_HOST", host(options.Game.BotHost)},
      {"BIX_SOURCE_ADDRESS", text(options.Game.SourceAddress)},
      {"BIX_AUTOJOIN", yes_no(options.AutoJoin)},
      {"BIX_JOURNAL_MODE",
       [&](const std::string& v) -> std::string {
         const std::string lower = Lower(v);
         if (lower == "delete") {
           options.Journal = store::JournalMode::Delete;
         } else if (lower == "wal") {
           options.Journal = store::JournalMode::Wal;
         } else {
           return "delete (the rollback journal) or wal (the write-ahead log)";
         }
         return "";
       }},
      {"BIX_CONSOLE_LOG",
       [&](const std::string& v) -> std::string {
         // Compared as written, so "Full" is refused, while the journal mode and the yes-no
         // settings take any case.
         if (v == "full") {
           options.ConsoleLog = store::ConsoleStyle::Full;
         } else if (v == "plain") {
           options.ConsoleLog = store::ConsoleStyle::Plain;
         } else if (v == "quiet") {
           options.ConsoleLog = store::ConsoleStyle::Quiet;
         } else {
           return "full, plain or quiet";
         }
         return "";
       }},
      {"BIX_SEND_BURST", number(options.Irc.SendBurst)},
      {"BIX_SEND_INTERVAL_MS", number(options.Irc.SendIntervalMs)},
      {"BIX_IDLE_SECONDS", number(options.Irc.IdleSeconds)},
      {"BIX_CONNECT_TIMEOUT_SECONDS", number(options.ConnectTimeoutSeconds)},
      {"BIX_METRICS_FILE", text(options.MetricsFile)},
      {"BIX_FLOOD_BURST", number(options.Flood.Burst)},
      {"BIX_FLOOD_INTERVAL_MS", positive(options.Flood.IntervalMs)},
      {"BIX_FLOOD_IGNORE_SECONDS", positive(options.Flood.IgnoreSeconds)},
      {"BIX_SASL_USER",
       [&](const std::string& v) -> std::string {
         if (HasBlank(v)) return "an account name must not contain a blank";
         options.Irc.Sasl.User = v;
         return "";
       }},
      {"BIX_CLIENT_CERT", file(options.ClientCert)},
      {"BIX_CLIENT_KEY", file(options.ClientKey)},
      {"BIX_REQUIRE_ACCOUNT", yes_no(options.RequireAccount)},
  };
  for (const auto& s : settings) {
    std::optional<std::string> value = lookup(s.name);
    // A variable set to nothing leaves the built-in value in place.
    if (!value || value->empty()) continue;
    // Tested before apply, so the rule holds for each entry in the table and the single checks
    // need not repeat it.
    if (HasControl(*value)) return Refuse(s.name, *value, "a control character is not allowed");
    // Stops at the first refusal, with the earlier entries already written to options; the caller
    // must then discard it.
    if (std::string rule = s.apply(*value); !rule.empty()) return Refuse(s.name, *value, rule);
  }
  // Must follow the loop, which fills the account name, certificate and key that the login rules
  // compare.
  return ApplyLogin(options, lookup);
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

std::vector<std::string> SettingNames() {
  std::vector<std::string> names;
  // The lookup answers that nothing is set, so no value can be refused and the loop asks for each
  // name; ApplyLogin then adds SASL_PASS at the end. Only the recorded names matter, not the
  // settings made.
  [[maybe_unused]] auto made =
      MakeSettings("", [&names](const std::string& name) -> std::optional<std::string> {
        names.push_back(name);
        return std::nullopt;
      });
  return names;
}

namespace {

// The edits (insert, delete, change, swap of neighbours) from a to b.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the distance table are enough: row is being filled, prev is the one above it,
  // and before is two above, which a swap of neighbours needs.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  // From an empty text, the first j characters of b take j inserts.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of deleting a[i - 1], inserting b[j - 1], or changing one into the other,
      // which is free when they are equal.
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + change});
      // The last two characters are the same but crossed, so one swap on top of before[j - 2] will
      // do. For "ab" and "ba" the line above gives 2, and before[0] + 1 makes it 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Moves the rows up by one: before takes prev, and prev takes the finished row. What is left
    // in row is old and is overwritten in the next round.
    before.swap(prev);
    prev.swap(row);
  }
  // The last swap put the finished row into prev. With an empty a the loop never ran, and this is
  // b's length.
  return prev[b.size()];
}

}  // namespace

std::vector<std::string> UnknownSettingNotes(const std::vector<std::string>& names) {
  const std::vector<std::string> known = SettingNames();
  // bixbot-backup's, which share the package's environment file.
  constexpr std::string_view kBackupSettings[] = {"BIX_BACKUP_DIR", "BIX_BACKUP_KEEP"};
  std::vector<std::string> notes;
  for (const std::string& name : names) {
    // Other programs' variables are passed over in silence; only the prefix marks a name as meant
    // for this package.
    if (!name.starts_with("BIX_")) continue;
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    if (std::find(std::begin(kBackupSettings), std::end(kBackupSettings), name) !=
        std::end(kBackupSettings)) {
      continue;
    }
    // The list is never empty, since the table has fixed entries, so front() is valid.
    const std::string* nearest = &known.front();
    size_t best = SIZE_MAX;
    for (const std::string& k : known) {
      const size_t d = EditDistance(name, k);
      // Strictly less, so on a tie the earlier name stays. BIX_NCIK is one swap from BIX_NICK.
      // There is no upper limit: even a name unlike all others gets a suggestion.
      if (d < best) {
        best = d;
        nearest = &k;
      }
    }
    // The name comes from the environment and may hold control bytes; escaped, the note stays on
    // one line.
    notes.push_back(
        fmt::format("{} is not a setting; did you mean {}?", EscapeControls(name), *nearest));
  }
  return notes;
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
