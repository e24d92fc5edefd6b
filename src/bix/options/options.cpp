/*
 * Walks the arguments once from left to right and splits each flag into name and value. An error
 * or a help request returns at once with the usage text; otherwise the last pass flag wins, and
 * the environment value counts only when there was none.
 */
#include "bix/options/options.h"

namespace bix {
namespace {

constexpr const char* kName = "pass";

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -pass=\"\": password\n";
}

// After the usage text of -h only: where the other settings are described.
constexpr const char* kSettingsPointer = "Settings: environment variables BIX_*, see man bixbot\n";

OptionsResult Fail(const std::string& message, const std::string& program) {
  OptionsResult r;
  r.ExitStatus = 2;
  r.ErrorText = message + "\n" + Usage(program);
  return r;
}

}  // namespace

OptionsResult ParseOptions(const std::vector<std::string>& args,
                           const std::optional<std::string>& env_pass) {
  const std::string program = args.empty() ? std::string() : args.front();
  std::optional<std::string> pass;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, or "-" alone
    // One dash or two mean the same: "-pass=x" and "--pass=x" both leave "pass=x", while "---pass"
    // leaves "-pass" and fails below.
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg, program);
    }
    ++i;
    std::optional<std::string> value;
    // Only the first "=" splits, so "-pass=a=b" gives "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != kName) {
      if (name == "h" || name == "help") {
        OptionsResult r;
        r.ExitStatus = 2;
        r.ErrorText = Usage(program) + kSettingsPointer;
        return r;
      }
      return Fail("flag provided but not defined: -" + name, program);
    }
    if (!value) {
      if (i == args.size()) return Fail("flag needs an argument: -" + name, program);
      // The next argument is taken whatever it looks like: "-pass -h" makes "-h" the password.
      value = args[i++];
    }
    pass = std::move(value);
  }
  OptionsResult r;
  r.Ok = true;
  // An empty value given by flag still overrides the environment.
  r.Pass = pass ? *pass : env_pass.value_or("");
  return r;
}

}  // namespace bix
