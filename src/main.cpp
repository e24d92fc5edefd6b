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
#include "bix/net/stop_signal.h"
#include "bix/options/options.h"
#include "bix/tls/tls_connection.h"

namespace {

// The client's pacing and idle settings from BIX_SEND_BURST,
// BIX_SEND_INTERVAL_MS and BIX_IDLE_SECONDS: a whole number from 0 to
// 1000000 replaces the default; unset or empty keeps it. False (with `err`)
// for anything else.
// TODO(settings): fold into the environment settings reader.
bool ReadPacingEnv(bix::irc::IrcSettings& irc, std::string& err) {
  const struct {
    const char* name;
    int* field;
  } vars[] = {{"BIX_SEND_BURST", &irc.SendBurst},
              {"BIX_SEND_INTERVAL_MS", &irc.SendIntervalMs},
              {"BIX_IDLE_SECONDS", &irc.IdleSeconds}};
  for (const auto& v : vars) {
    const char* text = std::getenv(v.name);
    if (text == nullptr || *text == '\0') continue;
    long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= 1000000; ++p) value = value * 10 + (*p - '0');
    if (*p != '\0' || value > 1000000) {
      err = std::string(v.name) + ": not a whole number from 0 to 1000000: " + text;
      return false;
    }
    *v.field = static_cast<int>(value);
  }
  return true;
}

}  // namespace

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

  bix::BotSettings settings = bix::BuiltInSettings(opts.Pass);
  std::string err;
  // Refused like an option error: before anything is printed or opened.
  if (!ReadPacingEnv(settings.Irc, err)) {
    std::cerr << err << "\n" << std::flush;
    return 2;
  }

  std::cout << "PASS len " << opts.Pass.size() << "\n" << std::flush;
  auto conn = bix::TlsConnection::Connect(settings.ServerAddress, err);
  if (!conn) {
    std::cout << "err " << err << "\n" << std::flush;
    return 0;
  }
  // From here SIGTERM and SIGINT end the conversation cleanly (QUIT, the end
  // line, status 0) once the message in hand is done; before, they end the
  // process at once, as nothing is open yet.
  if (!bix::StopSignal::Install(err)) {
    std::cerr << err << "\n" << std::flush;
    return 1;
  }

  bix::SystemClock clock;
  bix::OsRandom random;
  auto bot = bix::BixBot::NewBixBot(std::move(settings), std::move(conn), clock, random, std::cout);
  if (!bot) {
    std::cerr << bot.error() << "\n" << std::flush;
    return 1;
  }
  (*bot)->client().SetRuntime(bix::irc::IrcRuntime{
      .Clock = nullptr,
      .Console = &std::cout,
      .Errors = &std::cerr,
      .StopRequested = [] { return bix::StopSignal::Requested(); },
      .WakeFd = bix::StopSignal::WakeFd(),
  });
  (*bot)->Run();
  return 0;
}
