// MakeSettings: the BIX_* environment variables over the built-in settings,
// what each one accepts, what it refuses and with which message.
#include "bix/bot/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"
#include "support/test_env.h"

namespace bix {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// MakeSettings over `env`; `refused` gets its error text (empty when ok).
BotSettings Apply(const std::map<std::string, std::string>& env, std::string& refused) {
  // The lambda stands in for the process environment, so a test sees exactly the variables it
  // lists and nothing from the shell it runs in. "pw" is the password argument in every call,
  // which is why the tests below expect or search for that text.
  auto made = MakeSettings("pw", [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Unset and set-but-empty stay distinct here: a missing name gives nullopt, a name mapped to
    // "" gives an empty string. The first test needs both forms to show that they are treated
    // alike.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  // The error is read whether or not the call succeeded, and the tests rely on it being "" for
  // accepted input; comparing `refused` with "" is how they check acceptance.
  refused = made.error();
  // After a refusal the caller gets default-constructed settings, not the built-in ones, so the
  // fields mean nothing until `refused` has been found empty.
  return made ? *made : BotSettings{};
}

// Runs the same expectations over two environments, one with no variables and one where the listed
// names are present but empty. An empty value must not count as half a login either: an empty
// SASL_PASS beside an empty BIX_SASL_USER is accepted, where a real password without a user is
// refused.
TEST(SettingsTest, NothingSetOrEmptyKeepsTheBuiltInValues) {
  // Built with the same password that Apply passes, so both sides start from the same input.
  const BotSettings built_in = BuiltInSettings("pw");
  std::map<std::string, std::string> empty;
  for (const char* name : {"BIX_SERVER_ADDRESS",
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
                           "BIX_SEND_BURST",
                           "BIX_SEND_INTERVAL_MS",
                           "BIX_IDLE_SECONDS",
                           "BIX_CONSOLE_LOG",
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
                           "SASL_PASS"}) {
    empty[name] = "";
  }
  for (const auto& env : {std::map<std::string, std::string>{}, empty}) {
    std::string refused;
    BotSettings o = Apply(env, refused);
    // Checked first because a refusal would hand back default-constructed settings and make the
    // comparisons below misleading.
    EXPECT_EQ(refused, "");
    // The texts and lists are compared with BuiltInSettings, so changing such a default needs no
    // edit here. The numbers, modes and switches further down are written out, so changing one of
    // those defaults fails this test until it is updated as well.
    EXPECT_EQ(o.ServerAddress, built_in.ServerAddress);
    EXPECT_EQ(o.Irc.Nick, built_in.Irc.Nick);
    EXPECT_EQ(o.Irc.User, built_in.Irc.User);
    EXPECT_EQ(o.Irc.Realname, built_in.Irc.Realname);
    // The server password comes from the argument of MakeSettings, not from a variable; SASL_PASS
    // fills the separate Irc.Sasl.Pass, which stays empty here.
    EXPECT_EQ(o.Irc.Pass, "pw");
    EXPECT_EQ(o.Config.PermittedChannels, built_in.Config.PermittedChannels);
    EXPECT_EQ(o.Config.IgnoredHosts, built_in.Config.IgnoredHosts);
    EXPECT_EQ(o.AdminHost, built_in.AdminHost);
    EXPECT_EQ(o.Game.BotHost, built_in.Game.BotHost);
    EXPECT_EQ(o.Game.SourceAddress, built_in.Game.SourceAddress);
    EXPECT_FALSE(o.AutoJoin);
    EXPECT_EQ(o.Journal, store::JournalMode::Delete);
    EXPECT_EQ(o.Irc.SendBurst, 5);
    EXPECT_EQ(o.Irc.SendIntervalMs, 1000);
    EXPECT_EQ(o.Irc.IdleSeconds, 240);
    EXPECT_EQ(o.ConsoleLog, store::ConsoleStyle::Full);
    EXPECT_EQ(o.ConnectTimeoutSeconds, 30);
    EXPECT_EQ(o.MetricsFile, "");
    // Zero is reachable only by leaving the variable unset or empty: an explicit
    // BIX_LEDGER_KEEP_DAYS=0 is refused in the table of bad values below.
    EXPECT_EQ(o.LedgerKeepDays, 0);
    EXPECT_EQ(o.Flood.Burst, 12);
    EXPECT_EQ(o.Flood.IntervalMs, 2500);
    EXPECT_EQ(o.Flood.IgnoreSeconds, 300);
    EXPECT_TRUE(o.Irc.NegotiateCaps);
    EXPECT_EQ(o.Irc.Sasl.User, "");
    EXPECT_EQ(o.Irc.Sasl.Pass, "");
    EXPECT_FALSE(o.Irc.Sasl.External);
    EXPECT_EQ(o.ClientCert, "");
    EXPECT_FALSE(o.RequireAccount);
  }
}

// The numbers all differ from the defaults pinned in the test above (burst 3 against 5, idle 90
// against 240, flood interval 800 against 2500), so a variable that was read but not stored would
// show. The client certificate and key are left to the login test, since they must name readable
// files.
TEST(SettingsTest, EveryVariableSetsItsSetting) {
  std::string refused;
  // Some values are also chosen for their form: "Yes", "WAL" and "Quiet" show that case is
  // ignored, and the channel list mixes both separators with a blank and a trailing comma.
  BotSettings o = Apply({{"BIX_SERVER_ADDRESS", "irc.example.net:6697"},
                         {"BIX_NICK", "gamebot"},
                         {"BIX_USER_NAME", "gb"},
                         {"BIX_REALNAME", "the game bot"},
                         {"BIX_PERMITTED_CHANNELS", "#games, &local;#casino,"},
                         {"BIX_IGNORED_HOSTS", "a.example.net;b.example.net"},
                         {"BIX_ADMIN_HOST", "op.users.example.net"},
                         {"BIX_BOT_HOST", "bot.users.example.net"},
                         {"BIX_SOURCE_ADDRESS", "https://git.example.net/bixbot"},
                         {"BIX_AUTOJOIN", "Yes"},
                         {"BIX_JOURNAL_MODE", "WAL"},
                         {"BIX_SEND_BURST", "3"},
                         {"BIX_SEND_INTERVAL_MS", "0"},
                         {"BIX_IDLE_SECONDS", "90"},
                         {"BIX_CONSOLE_LOG", "Quiet"},
                         {"BIX_CONNECT_TIMEOUT_SECONDS", "5"},
                         {"BIX_METRICS_FILE", "/run/bixbot/bixbot.prom"},
                         {"BIX_LEDGER_KEEP_DAYS", "90"},
                         {"BIX_FLOOD_BURST", "0"},
                         {"BIX_FLOOD_INTERVAL_MS", "800"},
                         {"BIX_FLOOD_IGNORE_SECONDS", "30"},
                         {"BIX_SASL_USER", "gamebot"},
                         {"SASL_PASS", "pass word"},
                         {"BIX_REQUIRE_ACCOUNT", "yes"}},
                        refused);
  // ASSERT rather than EXPECT: after a refusal the fields hold defaults, and the checks below
  // would bury the one message that matters under unrelated failures.
  ASSERT_EQ(refused, "");
  EXPECT_EQ(o.ServerAddress, "irc.example.net:6697");
  EXPECT_EQ(o.Irc.Nick, "gamebot");
  EXPECT_EQ(o.Irc.User, "gb");
  EXPECT_EQ(o.Irc.Realname, "the game bot");
  // "#games, &local;#casino," splits at commas and semicolons, the blank before "&local" is
  // dropped, and the trailing comma adds no empty fourth entry.
  EXPECT_THAT(o.Config.PermittedChannels, ElementsAre("#games", "&local", "#casino"));
  EXPECT_THAT(o.Config.IgnoredHosts, ElementsAre("a.example.net", "b.example.net"));
  EXPECT_EQ(o.AdminHost, "op.users.example.net");
  EXPECT_EQ(o.Game.BotHost, "bot.users.example.net");
  EXPECT_EQ(o.Game.SourceAddress, "https://git.example.net/bixbot");
  EXPECT_TRUE(o.AutoJoin);
  EXPECT_EQ(o.Journal, store::JournalMode::Wal);
  EXPECT_EQ(o.Irc.SendBurst, 3);
  // Zero is a legal interval and must be stored as such, not taken for "not set", which would give
  // 1000.
  EXPECT_EQ(o.Irc.SendIntervalMs, 0);
  EXPECT_EQ(o.Irc.IdleSeconds, 90);
  EXPECT_EQ(o.ConsoleLog, store::ConsoleStyle::Quiet);
  EXPECT_EQ(o.ConnectTimeoutSeconds, 5);
  EXPECT_EQ(o.MetricsFile, "/run/bixbot/bixbot.prom");
  EXPECT_EQ(o.LedgerKeepDays, 90);
  // Zero must survive here too: it turns the command budget off, while the default would be 12.
  EXPECT_EQ(o.Flood.Burst, 0);
  EXPECT_EQ(o.Flood.IntervalMs, 800);
  EXPECT_EQ(o.Flood.IgnoreSeconds, 30);
  EXPECT_EQ(o.Irc.Sasl.User, "gamebot");
  // The blank inside the password is kept; it is not split or cut like a list value.
  EXPECT_EQ(o.Irc.Sasl.Pass, "pass word");
  EXPECT_TRUE(o.RequireAccount);
}

// The bot's own login: a half-given one is refused, a certificate that cannot
// be read is refused naming its variable, and the password is never shown.
TEST(SettingsTest, TheLoginIsWholeOrRefused) {
  // The directory has to outlive the loop below, because MakeSettings looks at the files when each
  // case is applied.
  testing::TempDir dir;
  const std::string cert = dir.File("bot.pem"), key = dir.File("bot.key");
  // Each temporary stream is closed at the end of its statement, so the content is on disk before
  // the first case runs. "PEM" is no real certificate, and the accepted cases show that
  // MakeSettings asks only for a readable file, not for a valid one.
  for (const std::string& f : {cert, key}) std::ofstream(f) << "PEM\n";
  // Only the path is made, never the file, so opening it fails with the "No such file or
  // directory" text that the messages end in.
  const std::string missing = dir.File("nothing.pem");
  // An empty `refused` marks an accepted case, which then also gives the expected paths and flag.
  // Refused cases leave those at their defaults, since they are not compared.
  const struct {
    std::map<std::string, std::string> env;
    std::string refused;
    std::string cert = {}, key = {};  // as set when accepted
    bool external = false;
  } cases[] = {
      {{{"BIX_CLIENT_CERT", cert}, {"BIX_CLIENT_KEY", key}}, "", cert, key, true},
      {{{"BIX_CLIENT_CERT", cert}}, "", cert, cert, true},  // the key in the same file
      {{{"BIX_CLIENT_CERT", cert}, {"BIX_SASL_USER", "vudo"}}, "", cert, cert, true},
      {{{"BIX_CLIENT_CERT", missing}},
       "BIX_CLIENT_CERT=\"" + missing + "\": cannot be read: No such file or directory"},
      {{{"BIX_CLIENT_CERT", cert}, {"BIX_CLIENT_KEY", missing}},
       "BIX_CLIENT_KEY=\"" + missing + "\": cannot be read: No such file or directory"},
      {{{"BIX_CLIENT_KEY", key}},
       "BIX_CLIENT_KEY=\"" + key + "\": BIX_CLIENT_CERT is needed with it"},
      {{{"BIX_SASL_USER", "vudo"}},
       "BIX_SASL_USER=\"vudo\": SASL_PASS (in the environment) or BIX_CLIENT_CERT is needed to "
       "log in"},
      {{{"SASL_PASS", "hunter2"}},
       "SASL_PASS is set, but BIX_SASL_USER, the account it logs in to, is not"},
      {{{"BIX_REQUIRE_ACCOUNT", "maybe"}},
       "BIX_REQUIRE_ACCOUNT=\"maybe\": yes, 1 or true turns it on; no, 0 or false off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    std::string refused;
    BotSettings o = Apply(c.env, refused);
    EXPECT_EQ(refused, c.refused);
    // Most messages quote the refused value, but the one for SASL_PASS may give only the
    // variable's name. This check holds for every case, even if an expected text is later edited
    // to include the password.
    EXPECT_EQ(refused.find("hunter2"), std::string::npos);
    // A refused case has no settings worth comparing: Apply returned a default-constructed object.
    if (!c.refused.empty()) continue;
    EXPECT_EQ(o.ClientCert, c.cert);
    // Without BIX_CLIENT_KEY the key path takes the certificate's path, so the second and third
    // cases expect `cert` in both fields.
    EXPECT_EQ(o.ClientKey, c.key);
    // A certificate alone switches this on, and naming a SASL user beside it changes nothing; that
    // user then needs no password.
    EXPECT_EQ(o.Irc.Sasl.External, c.external);
  }
}

// Applies one variable at a time and compares the whole message, which has the form NAME="value"
// followed by the reason. Inside the quotes, control characters appear as \x and two hex digits
// and a double quote gets a backslash, so a value with a line break cannot split the message:
// "x\r\nJOIN" is shown as x\x0d\x0aJOIN.
TEST(SettingsTest, ValuesThatCannotWorkAreRefused) {
  // The port must be plain digits in range: 65535 passes, while 0, 65536, "+1" and the service
  // name "ircs" do not. An IPv6 address needs its brackets, as "::1:6697" would not show where the
  // host ends.
  const std::string kAddress =
      ": an address is host:port, or [v6addr]:port, with a port from 1 to 65535";
  // For a list, the message quotes the whole value and then the entry at fault: "#bix,bix" is
  // followed by "bix", because the first entry is fine.
  const std::string kChannel =
      " is no channel: a channel starts with \"#\" or \"&\" and holds no blank, comma or "
      "control character";
  // This check comes before the rule of the single variable: "vu\tdo" is also a bad nick, yet it
  // gets this message. Bytes such as \xff are not control characters, so they reach the nick rule
  // and are quoted unchanged.
  const std::string kControl = ": a control character is not allowed";
  // For settings where zero has a meaning, such as an interval or timeout; kPositive below is for
  // those where it is refused. Signs, fractions and units ("+5", "1.5", "30s") are refused under
  // both.
  const std::string kNumber = ": a whole number from 0 to 1000000";
  // The limit counts bytes: 32 letters pass and 33 do not. A letter means an ASCII one, so a nick
  // starting with an accented letter is refused at its first byte.
  const std::string kNick =
      ": a nick starts with a letter or one of []\\`_^{|} and goes on with those, digits and "
      "\"-\", at most 32 bytes";
  const std::string kUser = ": a user name must not contain a blank, \":\" or \"@\"";
  // The upper end is tested at 1000000 and 1000001. A value too long for a 64-bit integer must
  // give the same message, not wrap round into the range.
  const std::string kPositive = ": a whole number from 1 to 1000000";
  const struct {
    std::string name, value;
    std::string refused;  // empty: accepted
  } cases[] = {
      {"BIX_SERVER_ADDRESS", "[::1]:6697", ""},
      {"BIX_SERVER_ADDRESS", "127.0.0.1:65535", ""},
      {"BIX_SERVER_ADDRESS", "irc.example.net",
       "BIX_SERVER_ADDRESS=\"irc.example.net\"" + kAddress},
      {"BIX_SERVER_ADDRESS",
       "irc.example.net:", "BIX_SERVER_ADDRESS=\"irc.example.net:\"" + kAddress},
      {"BIX_SERVER_ADDRESS", "h:0", "BIX_SERVER_ADDRESS=\"h:0\"" + kAddress},
      {"BIX_SERVER_ADDRESS", "h:65536", "BIX_SERVER_ADDRESS=\"h:65536\"" + kAddress},
      {"BIX_SERVER_ADDRESS", "h:+1", "BIX_SERVER_ADDRESS=\"h:+1\"" + kAddress},
      {"BIX_SERVER_ADDRESS", "h:ircs", "BIX_SERVER_ADDRESS=\"h:ircs\"" + kAddress},
      {"BIX_SERVER_ADDRESS", "::1:6697", "BIX_SERVER_ADDRESS=\"::1:6697\"" + kAddress},
      {"BIX_SERVER_ADDRESS", "[::1:6697", "BIX_SERVER_ADDRESS=\"[::1:6697\"" + kAddress},
      {"BIX_SERVER_ADDRESS", ":6697", "BIX_SERVER_ADDRESS=\":6697\"" + kAddress},
      {"BIX_SERVER_ADDRESS", "a b:6697", "BIX_SERVER_ADDRESS=\"a b:6697\"" + kAddress},
      {"BIX_NICK", "vu do", "BIX_NICK=\"vu do\"" + kNick},
      {"BIX_NICK", "vu\tdo", "BIX_NICK=\"vu\\x09do\"" + kControl},
      {"BIX_NICK", "[v]u_do-2`^{|}\\", ""},
      {"BIX_NICK", std::string(32, 'v'), ""},
      {"BIX_NICK", "#chan", "BIX_NICK=\"#chan\"" + kNick},
      {"BIX_NICK", ":x", "BIX_NICK=\":x\"" + kNick},
      {"BIX_NICK", "a!b@c", "BIX_NICK=\"a!b@c\"" + kNick},
      {"BIX_NICK", "2vudo", "BIX_NICK=\"2vudo\"" + kNick},
      {"BIX_NICK", "-vudo", "BIX_NICK=\"-vudo\"" + kNick},
      {"BIX_NICK", "vudo,x", "BIX_NICK=\"vudo,x\"" + kNick},
      {"BIX_NICK", std::string(33, 'v'), "BIX_NICK=\"" + std::string(33, 'v') + "\"" + kNick},
      {"BIX_NICK", std::string(1000, 'v'), "BIX_NICK=\"" + std::string(1000, 'v') + "\"" + kNick},
      {"BIX_NICK", "v\xff\xfe", "BIX_NICK=\"v\xff\xfe\"" + kNick},
      {"BIX_NICK", "\xC3\xA9mile", "BIX_NICK=\"\xC3\xA9mile\"" + kNick},
      {"BIX_USER_NAME", "b ix", "BIX_USER_NAME=\"b ix\"" + kUser},
      {"BIX_USER_NAME", "b:ix", "BIX_USER_NAME=\"b:ix\"" + kUser},
      {"BIX_USER_NAME", "b@ix", "BIX_USER_NAME=\"b@ix\"" + kUser},
      {"BIX_USER_NAME", "~bix.1", ""},
      {"BIX_REALNAME", "with blanks", ""},
      {"BIX_REALNAME", "a\x7f", "BIX_REALNAME=\"a\\x7f\"" + kControl},
      {"BIX_PERMITTED_CHANNELS", "#bix,bix",
       "BIX_PERMITTED_CHANNELS=\"#bix,bix\": \"bix\"" + kChannel},
      {"BIX_PERMITTED_CHANNELS", "#a b", "BIX_PERMITTED_CHANNELS=\"#a b\": \"#a b\"" + kChannel},
      {"BIX_PERMITTED_CHANNELS", " , ;", "BIX_PERMITTED_CHANNELS=\" , ;\": names no channel"},
      {"BIX_PERMITTED_CHANNELS", "#a\x07", "BIX_PERMITTED_CHANNELS=\"#a\\x07\"" + kControl},
      {"BIX_IGNORED_HOSTS", ",", ""},  // a lone separator: nobody is ignored
      {"BIX_IGNORED_HOSTS", "a b.example.net",
       "BIX_IGNORED_HOSTS=\"a b.example.net\": a host must not contain a blank"},
      {"BIX_ADMIN_HOST", "x y", "BIX_ADMIN_HOST=\"x y\": a host must not contain a blank"},
      {"BIX_ADMIN_HOST", "x\r\nJOIN #evil", "BIX_ADMIN_HOST=\"x\\x0d\\x0aJOIN #evil\"" + kControl},
      {"BIX_BOT_HOST", "x y", "BIX_BOT_HOST=\"x y\": a host must not contain a blank"},
      {"BIX_SOURCE_ADDRESS", "see \"x\"\n", "BIX_SOURCE_ADDRESS=\"see \\\"x\\\"\\x0a\"" + kControl},
      {"BIX_AUTOJOIN", "1", ""},
      {"BIX_AUTOJOIN", "TRUE", ""},
      {"BIX_AUTOJOIN", "off",
       "BIX_AUTOJOIN=\"off\": yes, 1 or true turns it on; no, 0 or false off"},
      {"BIX_JOURNAL_MODE", "delete", ""},
      {"BIX_JOURNAL_MODE", "Wal", ""},
      {"BIX_JOURNAL_MODE", "truncate",
       "BIX_JOURNAL_MODE=\"truncate\": delete (the rollback journal) or wal (the write-ahead log)"},
      {"BIX_JOURNAL_MODE", "wal2",
       "BIX_JOURNAL_MODE=\"wal2\": delete (the rollback journal) or wal (the write-ahead log)"},
      // A burst of 0 would send nothing: the pacing is off by its interval.
      {"BIX_SEND_BURST", "0", "BIX_SEND_BURST=\"0\"" + kPositive},
      {"BIX_SEND_BURST", "1", ""},
      {"BIX_SEND_BURST", "1000000", ""},
      {"BIX_SEND_BURST", "1000001", "BIX_SEND_BURST=\"1000001\"" + kPositive},
      {"BIX_SEND_BURST", "99999999999999999999",
       "BIX_SEND_BURST=\"99999999999999999999\"" + kPositive},
      {"BIX_SEND_INTERVAL_MS", "-1", "BIX_SEND_INTERVAL_MS=\"-1\"" + kNumber},
      {"BIX_SEND_INTERVAL_MS", "1.5", "BIX_SEND_INTERVAL_MS=\"1.5\"" + kNumber},
      {"BIX_IDLE_SECONDS", "+5", "BIX_IDLE_SECONDS=\"+5\"" + kNumber},
      {"BIX_IDLE_SECONDS", "0", ""},
      {"BIX_CONNECT_TIMEOUT_SECONDS", "30s", "BIX_CONNECT_TIMEOUT_SECONDS=\"30s\"" + kNumber},
      {"BIX_METRICS_FILE", "/run/x\n.prom", "BIX_METRICS_FILE=\"/run/x\\x0a.prom\"" + kControl},
      {"BIX_LEDGER_KEEP_DAYS", "0", "BIX_LEDGER_KEEP_DAYS=\"0\"" + kPositive},
      {"BIX_CONSOLE_LOG", "full", ""},
      {"BIX_CONSOLE_LOG", "plain", ""},
      {"BIX_CONSOLE_LOG", "PLAIN", ""},
      {"BIX_CONSOLE_LOG", "loud", "BIX_CONSOLE_LOG=\"loud\": full, plain or quiet"},
      {"BIX_FLOOD_BURST", "x", "BIX_FLOOD_BURST=\"x\"" + kNumber},
      // A budget refilled at once (burst 0 is the way to turn it off), or
      // an ignoring that ends at once, cannot work.
      {"BIX_FLOOD_INTERVAL_MS", "0", "BIX_FLOOD_INTERVAL_MS=\"0\"" + kPositive},
      {"BIX_FLOOD_INTERVAL_MS", "1000000", ""},
      {"BIX_FLOOD_IGNORE_SECONDS", "0", "BIX_FLOOD_IGNORE_SECONDS=\"0\"" + kPositive},
      {"BIX_FLOOD_IGNORE_SECONDS", "1000001", "BIX_FLOOD_IGNORE_SECONDS=\"1000001\"" + kPositive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    std::string refused;
    // The returned settings are dropped: this table checks acceptance and wording only, so an
    // accepted row does not show what was stored.
    Apply({{c.name, c.value}}, refused);
    EXPECT_EQ(refused, c.refused);
  }
}

// The order is that of MakeSettings, not of the environment: the map sorts BIX_NICK before
// BIX_SERVER_ADDRESS, yet the address is reported. Both values are bad, "a b" for its blank and
// "nowhere" for its missing port.
TEST(SettingsTest, TheFirstRefusedVariableIsNamed) {
  std::string refused;
  Apply({{"BIX_NICK", "a b"}, {"BIX_SERVER_ADDRESS", "nowhere"}}, refused);
  EXPECT_TRUE(refused.starts_with("BIX_SERVER_ADDRESS=")) << refused;
}

// The names known are every variable MakeSettings reads, the ones without a
// built-in value (autojoin, pacing, the console log) included, and in its
// order: the bot's list in core is its table; a BIX_ name that is none is
// named with the nearest one, other names are not looked at.
TEST(SettingsTest, UnknownBixVariablesAreNamedWithTheNearestSetting) {
  // The names are gathered by running MakeSettings itself, so the list cannot drift from the code.
  // The call must succeed, since a refusal could end it before the later variables are asked for.
  const std::vector<std::string> known =
      testing::NamesAsked([](const EnvLookup& env) { EXPECT_TRUE(MakeSettings("", env)); });
  // Compares order and count as well as names, so a new variable has to be added to
  // kBotSettingNames at the same place where MakeSettings reads it.
  EXPECT_THAT(known, ElementsAreArray(kBotSettingNames));
  // Notes follow the order of the input. Known settings and names without the BIX_ prefix give
  // none, and neither do the two BIX_BACKUP_ names. A name that resembles no setting still gets a
  // suggestion, with its control bytes escaped so that they cannot act on a terminal.
  EXPECT_THAT(
      UnknownSettingNotes({"BIX_PERMITED_CHANNELS", "BIX_NICK", "HOME", "PASS", "BIX_AUTOJION",
                           "BIX_CONSOLELOG", "BIX_SEND_BRUST", "BIX_\x1b]0;x\x07", "BIX_BACKUP_DIR",
                           "BIX_BACKUP_KEEP", "BIX_JOURNAL_MODE"}),
      ElementsAre("BIX_PERMITED_CHANNELS is not a setting; did you mean BIX_PERMITTED_CHANNELS?",
                  "BIX_AUTOJION is not a setting; did you mean BIX_AUTOJOIN?",
                  "BIX_CONSOLELOG is not a setting; did you mean BIX_CONSOLE_LOG?",
                  "BIX_SEND_BRUST is not a setting; did you mean BIX_SEND_BURST?",
                  "BIX_\\x1b]0;x\\x07 is not a setting; did you mean BIX_NICK?"));
}

TEST(SettingsTest, TheSettingsLineNamesWhatIsInEffectButNeverThePassword) {
  std::string refused;
  BotSettings o = Apply({{"BIX_SERVER_ADDRESS", "irc.example.net:6697"},
                         {"BIX_PERMITTED_CHANNELS", "#a,#b"},
                         {"BIX_SEND_BURST", "1"},
                         {"BIX_SEND_INTERVAL_MS", "1500"},
                         {"BIX_FLOOD_BURST", "4"},
                         {"BIX_FLOOD_INTERVAL_MS", "800"},
                         {"BIX_FLOOD_IGNORE_SECONDS", "90"}},
                        refused);
  // Nick, autojoin and admin host are not set above, so the line must show values in effect and
  // not just those from the environment. The channels are joined with a bare comma, and both
  // budgets give burst and interval.
  EXPECT_EQ(SettingsLine(o),
            "settings: server irc.example.net:6697, nick vudo, channels #a,#b, autojoin no, admin "
            "host admin.example.org, pacing 1 lines, then one every 1500 ms, command budget 4 "
            "commands, then one every 800 ms, ignoring for 90 s");
  // Works because "pw" occurs nowhere in the expected text; a nick or host containing those
  // letters would make it fail without any password being shown.
  EXPECT_EQ(SettingsLine(o).find("pw"), std::string::npos);
}

}  // namespace
}  // namespace bix
