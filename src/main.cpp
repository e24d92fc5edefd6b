// bixbot: options, the settings (built in, overridden by BIX_* environment
// variables), the database file claimed, the TLS connection, the bot, run.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bix/bot/bix_bot.h"
#include "bix/core/clock.h"
#include "bix/core/random.h"
#include "bix/core/settings_table.h"
#include "bix/net/notify_socket.h"
#include "bix/net/stop_signal.h"
#include "bix/options/options.h"
#include "bix/tls/tls_connection.h"

namespace {

// Exit statuses: a start that no restart would mend (an option or a
// setting), and a start that failed (the database file, the bot's own
// record, the signals).
constexpr int kRefused = 2;
constexpr int kFailed = 1;

void IgnoreStraySignals() {
  // A write to a connection the server has closed must come back as an error
  // that ends the conversation cleanly, not as a signal that kills the process.
  std::signal(SIGPIPE, SIG_IGN);
  // USR1 and USR2 mean nothing to the bot: a stray one must not end it.
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
}

// The settings and the TLS options they give, or nothing once the refusal
// is on standard error. A setting that cannot work ends the process here,
// like an option error, before anything is printed or opened: a restart
// would not mend it.
struct Configured {
  bix::BotSettings Settings;
  bix::TlsOptions Tls;
};
std::optional<Configured> Configure(const std::string& pass) {
  auto made = bix::MakeSettings(pass, bix::ProcessEnvironment());
  if (!made) {
    std::cerr << made.error() << "\n" << std::flush;
    return std::nullopt;
  }
  Configured start{std::move(*made), {}};
  start.Tls.CertFile = start.Settings.ClientCert;
  start.Tls.KeyFile = start.Settings.ClientKey;
  if (!start.Tls.CertFile.empty()) {
    bool key_at_fault = false;
    const std::string problem =
        bix::TlsConnection::ClientCertificateProblem(start.Tls, key_at_fault);
    if (!problem.empty()) {
      std::cerr << bix::SettingRefusal(key_at_fault ? "BIX_CLIENT_KEY" : "BIX_CLIENT_CERT",
                                       key_at_fault ? start.Tls.KeyFile : start.Tls.CertFile,
                                       problem)
                << "\n"
                << std::flush;
      return std::nullopt;
    }
  }
  return start;
}

// "PASS len" and the settings in effect on standard output; on standard
// error each variable that looks like a setting but is none, most likely a
// typo: the bot starts all the same.
void PrintStart(const std::string& pass, const bix::BotSettings& settings) {
  std::cout << "PASS len " << pass.size() << "\n"
            << bix::SettingsLine(settings) << "\n"
            << std::flush;
  for (const std::string& note : bix::UnknownSettingNotes(bix::ProcessEnvironmentNames())) {
    std::cerr << note << "\n";
  }
  std::cerr << std::flush;
}

// The database file is claimed and checked before anything connects, so a
// second bot on the file, or a file this bot cannot use, ends here, and
// nothing is written to it until the connection is open. Nothing once the
// refusal is on standard error; the claim's notes go there too.
std::unique_ptr<bix::store::ClaimedFile> ClaimDatabase(const bix::BotSettings& settings,
                                                       bix::Clock& clock) {
  auto file = bix::store::BixDb::Claim(settings.DbPath, clock, std::cout, settings.ConsoleLog,
                                       {settings.Irc.Nick, settings.Game.BotHost});
  if (!file) {
    std::cerr << file.error() << "\n" << std::flush;
    return nullptr;
  }
  for (const std::string& note : (*file)->notes()) std::cerr << note << "\n";
  std::cerr << std::flush;
  return std::move(*file);
}

// Under a service manager: its notification socket (a socket that cannot be
// opened is said and sends nothing) and the watchdog interval (0: none).
int64_t OpenServiceManager(bix::NotifySocket& notify) {
  std::string err;
  if (const char* address = std::getenv("NOTIFY_SOCKET"); address && !notify.Open(address, err)) {
    std::cerr << err << "\n" << std::flush;
  }
  return bix::WatchdogIntervalMs(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                                 ::getpid())
      .value_or(0);
}

// The bot over `conn` until the conversation ends; the exit status.
int RunBot(bix::BotSettings settings, std::unique_ptr<bix::TlsConnection> conn,
           std::unique_ptr<bix::store::ClaimedFile> file, bix::Clock& clock,
           const bix::ServiceHooks& service) {
  bix::OsRandom random;
  auto bot = bix::BixBot::NewBixBot(std::move(settings), std::move(conn), std::move(file), clock,
                                    random, std::cout);
  if (!bot) {
    std::cerr << bot.error() << "\n" << std::flush;
    return kFailed;
  }
  (*bot)->client().SetRuntime(bix::irc::IrcRuntime{
      .Clock = nullptr,
      .Console = &std::cout,
      .Errors = &std::cerr,
      .StopRequested = [] { return bix::StopSignal::Requested(); },
      .WakeFd = bix::StopSignal::WakeFd(),
  });
  (*bot)->SetService(service);
  (*bot)->Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreStraySignals();
  std::optional<std::string> env_pass;
  if (const char* p = std::getenv("PASS")) env_pass = p;
  const bix::OptionsResult opts =
      bix::ParseOptions(std::vector<std::string>(argv, argv + argc), env_pass);
  if (!opts.Ok) {
    std::cerr << opts.ErrorText << std::flush;
    return opts.ExitStatus;
  }
  std::optional<Configured> start = Configure(opts.Pass);
  if (!start) return kRefused;
  PrintStart(opts.Pass, start->Settings);

  bix::SystemClock clock;
  std::unique_ptr<bix::store::ClaimedFile> file = ClaimDatabase(start->Settings, clock);
  if (!file) return kFailed;

  // From here SIGTERM, SIGINT, SIGHUP and SIGQUIT end the process cleanly:
  // a connect or handshake in progress ends ("err ..."), a conversation
  // ends with QUIT once the message in hand is done; status 0 either way.
  std::string err;
  if (!bix::StopSignal::Install(err)) {
    std::cerr << err << "\n" << std::flush;
    return kFailed;
  }
  bix::NotifySocket notify;
  const int64_t watchdog_ms = OpenServiceManager(notify);

  start->Tls.ConnectTimeoutMs = start->Settings.ConnectTimeoutSeconds * 1000;
  start->Tls.WakeFd = bix::StopSignal::WakeFd();
  auto conn = bix::TlsConnection::Connect(start->Settings.ServerAddress, err, start->Tls);
  if (!conn) {
    // Not connected is the conversation's end: the service manager tries again.
    std::cout << "err " << err << "\n" << std::flush;
    return 0;
  }
  return RunBot(std::move(start->Settings), std::move(conn), std::move(file), clock,
                {.Notify = &notify, .WatchdogMs = watchdog_ms});
}
