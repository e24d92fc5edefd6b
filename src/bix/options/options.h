// The command line: one string option, "pass" (default empty, usage
// "password"), with the environment variable PASS as fallback.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bix {

struct OptionsResult {
  bool ok = false;         // false: exit now with `exit_status`
  std::string pass;        // the password, when ok
  int exit_status = 0;     // 2 after an option error or -h / -help
  std::string error_text;  // what to write on standard error when !ok
};

// `args` is the whole command line, program path first. `env_pass` is the
// value of PASS, or nullopt when it is not set.
OptionsResult ParseOptions(const std::vector<std::string>& args,
                           const std::optional<std::string>& env_pass);

}  // namespace bix
