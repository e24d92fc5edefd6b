// The command line: every rule of the one option "pass" and its PASS fallback.
#include "bix/options/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bix {
namespace {

const std::string kUsage = "Usage of ./bixbot:\n  -pass=\"\": password\n";
const std::string kHelp = kUsage + "Settings: environment variables BIX_*, see man bixbot\n";

struct Case {
  std::vector<std::string> args;  // after the program path
  std::optional<std::string> env;
  // Expected: the password when parsing succeeds, else the text on stderr.
  std::optional<std::string> pass;
  std::string stderr_text;
};

TEST(OptionsTest, Table) {
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"-pass=x"}, std::nullopt, "x", ""},
      {{"--pass=x"}, std::nullopt, "x", ""},
      {{"-pass", "x"}, std::nullopt, "x", ""},
      {{"--pass", "a b"}, std::nullopt, "a b", ""},
      {{"-pass="}, "env", "", ""},                // an empty value is a value
      {{"-pass=a=b"}, std::nullopt, "a=b", ""},   // only the first "=" separates
      {{"-pass", "-x"}, std::nullopt, "-x", ""},  // the next argument, whatever it is
      {{"-pass=1", "-pass=2"}, std::nullopt, "2", ""},
      // Parsing stops at the first non-option, at "-" alone and after "--".
      {{"word", "-x"}, std::nullopt, "", ""},
      {{"-pass=a", "word", "-pass=b"}, std::nullopt, "a", ""},
      {{"-", "-x"}, std::nullopt, "", ""},
      {{"--", "-pass=b"}, "env", "env", ""},
      // The environment is the fallback; the command line wins.
      {{}, "from env", "from env", ""},
      {{}, "", "", ""},
      {{"-pass", "cli"}, "env", "cli", ""},
      // Errors: message, line break, usage.
      {{"-x"}, std::nullopt, std::nullopt, "flag provided but not defined: -x\n" + kUsage},
      {{"--x=1"}, std::nullopt, std::nullopt, "flag provided but not defined: -x\n" + kUsage},
      {{"-Pass=1"}, std::nullopt, std::nullopt, "flag provided but not defined: -Pass\n" + kUsage},
      {{"-pass=ok", "-y"},
       std::nullopt,
       std::nullopt,
       "flag provided but not defined: -y\n" + kUsage},
      {{"-pass"}, "env", std::nullopt, "flag needs an argument: -pass\n" + kUsage},
      {{"--pass"}, std::nullopt, std::nullopt, "flag needs an argument: -pass\n" + kUsage},
      {{"---x"}, std::nullopt, std::nullopt, "bad flag syntax: ---x\n" + kUsage},
      {{"---pass=x"}, std::nullopt, std::nullopt, "bad flag syntax: ---pass=x\n" + kUsage},
      {{"-=x"}, std::nullopt, std::nullopt, "bad flag syntax: -=x\n" + kUsage},
      {{"--=x"}, std::nullopt, std::nullopt, "bad flag syntax: --=x\n" + kUsage},
      // Help: the usage text alone.
      {{"-h"}, std::nullopt, std::nullopt, kHelp},
      {{"--h"}, std::nullopt, std::nullopt, kHelp},
      {{"-help"}, std::nullopt, std::nullopt, kHelp},
      {{"--help"}, std::nullopt, std::nullopt, kHelp},
      {{"-help=1", "-pass=x"}, std::nullopt, std::nullopt, kHelp},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"./bixbot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    OptionsResult r = ParseOptions(args, c.env);
    if (c.pass) {
      EXPECT_TRUE(r.Ok);
      EXPECT_EQ(r.Pass, *c.pass);
      EXPECT_EQ(r.ErrorText, "");
    } else {
      EXPECT_FALSE(r.Ok);
      EXPECT_EQ(r.ExitStatus, 2);
      EXPECT_EQ(r.ErrorText, c.stderr_text);
    }
  }
}

TEST(OptionsTest, UsageNamesTheProgramAsCalled) {
  OptionsResult r = ParseOptions({"/opt/bin/bixbot", "-h"}, std::nullopt);
  EXPECT_TRUE(r.ErrorText.starts_with("Usage of /opt/bin/bixbot:\n  -pass=\"\": password\n"))
      << r.ErrorText;
  // No arguments at all (argc 0 is possible): no program name, no crash.
  EXPECT_TRUE(ParseOptions({}, "e").Ok);
  EXPECT_EQ(ParseOptions({}, "e").Pass, "e");
}

}  // namespace
}  // namespace bix
