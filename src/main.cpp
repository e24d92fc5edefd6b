// bixbot: options, the settings (built in, overridden by BIX_* environment
// variables), the database file claimed, the TLS connection, the bot, run.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bix/bot/bix_bot.h"
#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/net/notify_socket.h"
#include "bix/net/stop_signal.h"
#include "bix/options/options.h"
#include "bix/tls/tls_connection.h"

extern char** environ;

int main(int argc, char** argv) {
  // A write to a connection the server has closed must come back as an error
  // that ends the conversation cleanly, not as a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  // USR1 and USR2 mean nothing to the bot: a stray one must not end it.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::string> env_pass;
  if (const char* p = std::getenv("PASS")) env_pass = p;
  bix::OptionsResult opts = bix::ParseOptions(args, env_pass);
  if (!opts.Ok) {
    std::cerr << opts.ErrorText << std::flush;
    return opts.ExitStatus;
  }

  // A setting that cannot work ends the process here, like an option error,
  // before anything is printed or opened: a restart would not mend it.
  auto made = bix::MakeSettings(opts.Pass, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  if (!made) {
    std::cerr << made.error() << "\n" << std::flush;
    return 2;
  }
  bix::BotSettings settings = std::move(*made);
  bix::TlsOptions tls;
  tls.CertFile = settings.ClientCert;
  tls.KeyFile = settings.ClientKey;
  if (!tls.CertFile.empty()) {
    bool key_at_fault = false;
    std::string problem = bix::TlsConnection::ClientCertificateProblem(tls, key_at_fault);
    if (!problem.empty()) {
      std::cerr << (key_at_fault ? "BIX_CLIENT_KEY=\"" + tls.KeyFile
                                 : "BIX_CLIENT_CERT=\"" + tls.CertFile)
                << "\": " << problem << "\n"
                << std::flush;
      return 2;
    }
  }
  std::cout << "PASS len " << opts.Pass.size() << "\n"
            << bix::SettingsLine(settings) << "\n"
            << std::flush;
  // A variable that looks like a setting but is none is most likely a typo:
  // say so, and start all the same.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv = *e;
    names.emplace_back(kv.substr(0, kv.find('=')));
  }
  for (const std::string& note : bix::UnknownSettingNotes(names)) std::cerr << note << "\n";
  std::cerr << std::flush;

  // The database file is claimed and checked before anything connects, so a
  // second bot on the file, or a file this bot cannot use, ends here, and
  // nothing is written to it until the connection is open.
  bix::SystemClock clock;
  auto file = bix::store::BixDb::Claim(settings.DbPath, clock, std::cout, settings.ConsoleLog);
  if (!file) {
    std::cerr << file.error() << "\n" << std::flush;
    return 1;
  }
  for (const std::string& note : (*file)->notes()) std::cerr << note << "\n";
  std::cerr << std::flush;

  // From here SIGTERM, SIGINT, SIGHUP and SIGQUIT end the process cleanly:
  // a connect or handshake in progress ends ("err ..."), a conversation
  // ends with QUIT once the message in hand is done; status 0 either way.
  std::string err;
  if (!bix::StopSignal::Install(err)) {
    std::cerr << err << "\n" << std::flush;
    return 1;
  }
  // Under a service manager: its notification socket and watchdog.
  bix::NotifySocket notify;
  if (const char* address = std::getenv("NOTIFY_SOCKET"); address && !notify.Open(address, err)) {
    std::cerr << err << "\n" << std::flush;
  }
  const int64_t watchdog_ms =
      bix::WatchdogIntervalMs(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid())
          .value_or(0);

  tls.ConnectTimeoutMs = settings.ConnectTimeoutSeconds * 1000;
  tls.WakeFd = bix::StopSignal::WakeFd();
  auto conn = bix::TlsConnection::Connect(settings.ServerAddress, err, tls);
  if (!conn) {
    std::cout << "err " << err << "\n" << std::flush;
    return 0;
  }

  bix::OsRandom random;
  auto bot = bix::BixBot::NewBixBot(std::move(settings), std::move(conn), std::move(*file), clock,
                                    random, std::cout);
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
  (*bot)->SetService(bix::ServiceHooks{.Notify = &notify, .WatchdogMs = watchdog_ms});
  (*bot)->Run();
  return 0;
}
