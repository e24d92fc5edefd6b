// bixbot-admin: the operator's commands on the coin ledger of bix.db, beside
// the running bot or without it (bix/admin/admin.h).
//
// Exit status 0 when done, 1 when refused or failed (the reason on standard
// error), 2 after a usage error, -h or a refused setting.
#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "bix/admin/admin.h"
#include "bix/core/clock.h"
#include "bix/core/settings_table.h"

namespace {

// The name of the user running the program, or its number.
std::string UserName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(::getuid());
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = "bixbot-admin";
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto what = bix::admin::ParseArguments(args);
  if (!what) {
    if (!what.error().empty()) std::cerr << name << ": " << what.error() << "\n";
    std::cerr << bix::admin::UsageText(name) << std::flush;
    return 2;
  }
  auto settings = bix::admin::MakeAdminSettings(bix::ProcessEnvironment(), UserName());
  if (!settings) {
    std::cerr << settings.error() << "\n" << std::flush;
    return 2;
  }
  // A BIX_ variable that is no program's setting is most likely a typo.
  for (const std::string& note : bix::UnknownSettingNotes(bix::ProcessEnvironmentNames())) {
    std::cerr << name << ": " << note << "\n";
  }
  bix::SystemClock clock;
  const bix::admin::Outcome done = bix::admin::Run(*what, *settings, clock);
  std::cout << done.Out << std::flush;
  if (!done.Err.empty()) std::cerr << name << ": " << done.Err << "\n" << std::flush;
  return done.Status;
}
