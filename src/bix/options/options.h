// The command line: one string option, "pass" (default empty, usage
// "password"), with the environment variable PASS as fallback.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace bix {

struct OptionsResult {
  bool Ok = false;        // false: exit now with `ExitStatus`
  std::string Pass;       // the password, when Ok
  int ExitStatus = 0;     // 2 after an option error or -h / -help
  std::string ErrorText;  // what to write on standard error when !Ok
};

// `args` is the whole command line, program path first. `env_pass` is the
// value of PASS, or nullopt when it is not set.
OptionsResult ParseOptions(const std::vector<std::string>& args,
                           const std::optional<std::string>& env_pass);

}  // namespace bix
