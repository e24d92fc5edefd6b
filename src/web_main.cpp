// bixbot-web: the players' web page beside the bot. Serves the bix.db of
// its working directory read-only over HTTP on BIX_WEB_LISTEN until SIGTERM
// or SIGINT. Status 2: a bad argument or setting; 1: the file or the address
// could not be opened; 0: stopped by a signal.
#include <signal.h>

#include <chrono>
#include <iostream>

#include "bix/core/clock.h"
#include "bix/core/settings_table.h"
#include "bix/store/read_only.h"
#include "bix/web/board_cache.h"
#include "bix/web/http_server.h"
#include "bix/web/site.h"
#include "bix/web/web_settings.h"

int main(int argc, char** argv) {
  using namespace bix;
  if (argc > 1) {
    std::cerr << "Usage of " << argv[0] << ":\n  (no options)\n"
              << "Serves ./bix.db read-only; settings: environment variables BIX_WEB_LISTEN, "
                 "BIX_NICK, see man bixbot-web\n";
    return 2;
  }
  auto settings = web::MakeWebSettings(ProcessEnvironment());
  if (!settings) {
    std::cerr << "bixbot-web: " << settings.error() << "\n";
    return 2;
  }
  // A BIX_ variable that is no program's setting is most likely a typo.
  for (const std::string& note : UnknownSettingNotes(ProcessEnvironmentNames())) {
    std::cerr << "bixbot-web: " << note << "\n";
  }
  auto db = store::ReadOnlyDb::Open("bix.db", settings->BotNick);
  if (!db) {
    std::cerr << "bixbot-web: " << db.error() << "\n";
    return 1;
  }
  SystemClock clock;
  web::Site site(**db, {settings->BotNick}, clock);
  web::BoardCache boards(site, [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });

  // The signals wait for sigwait below; the server's thread, started after
  // this, inherits the mask and never sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = web::HttpServer::Start(settings->Listen,
                                       [&](std::string_view path) { return boards.Get(path); });
  if (!server) {
    std::cerr << "bixbot-web: " << server.error() << "\n";
    return 1;
  }
  std::cout << "bixbot-web: serving bix.db on " << settings->Listen.Text << " (port "
            << (*server)->Port() << ")" << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  std::cout << "bixbot-web: stopped" << std::endl;
  return 0;
}
