// bixbot: options, built-in settings, the TLS connection, the bot, run.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bix/bot/bix_bot.h"
#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/options/options.h"
#include "bix/tls/tls_connection.h"

int main(int argc, char** argv) {
  // A write to a connection the server has closed must come back as an error
  // that ends the conversation cleanly, not as a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> env_pass;
  if (const char* p = std::getenv("PASS")) env_pass = p;
  bix::OptionsResult opts = bix::ParseOptions(args, env_pass);
  if (!opts.Ok) {
    std::cerr << opts.ErrorText << std::flush;
    return opts.ExitStatus;
  }

  std::cout << "PASS len " << opts.Pass.size() << "\n" << std::flush;

  bix::BotSettings settings = bix::BuiltInSettings(opts.Pass);
  std::string err;
  auto conn = bix::TlsConnection::Connect(settings.ServerAddress, err);
  if (!conn) {
    std::cout << "err " << err << "\n" << std::flush;
    return 0;
  }

  bix::SystemClock clock;
  bix::OsRandom random;
  auto bot = bix::BixBot::NewBixBot(std::move(settings), std::move(conn), clock, random, std::cout);
  if (!bot) {
    std::cerr << bot.error() << "\n" << std::flush;
    return 1;
  }
  (*bot)->Run();
  return 0;
}
