// The option parser on any command line: never crashes; every refusal exits
// with 2 and explains itself on standard error; a password other than PASS's
// came from the command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bix/options/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL bytes; the first byte picks whether PASS is set.
  std::vector<std::string> args{"bixbot"};
  std::optional<std::string> env;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  if (size > 0 && (data[0] & 1)) env = "from-env";
  bix::OptionsResult r = bix::ParseOptions(args, env);
  if (!r.Ok && (r.ExitStatus != 2 || r.ErrorText.find("Usage of bixbot:\n") == std::string::npos))
    std::abort();
  if (r.Ok && r.Pass != env.value_or("")) {
    bool given = false;
    for (size_t i = 1; i < args.size() && !given; ++i)
      given = args[i].find(r.Pass) != std::string::npos;
    if (!given) std::abort();
  }
  return 0;
}
