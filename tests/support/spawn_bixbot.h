// Starts the real bixbot executable (the path in $BIXBOT) for the tests that
// play against the program itself.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace bix::testing {

struct SpawnedBixbot {
  pid_t pid = -1;   // -1 when it could not be started (then `error` says why)
  int out_fd = -1;  // its standard output, to read; the caller closes it
  int err_fd = -1;  // its standard error, likewise
  std::string error;
};

// Starts bixbot as "bixbot" (so the usage text names it thus) in `dir`, with
// standard input from /dev/null, the caller's environment less PASS, BIX_* and the
// OpenSSL trust variables, plus `env`.
SpawnedBixbot SpawnBixbot(const std::string& dir, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env);

}  // namespace bix::testing
