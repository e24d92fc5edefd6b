// bixbot-web: the players' web page beside the bot. Serves the bix.db of
// its working directory read-only over HTTP on BIX_WEB_LISTEN until SIGTERM
// or SIGINT, always the file at that path now (a replaced one is opened
// anew, a missing one answered 503). Status 2: a bad argument or setting;
// 1: the file or the address could not be opened at the start; 0: stopped
// by a signal.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>

#include "bix/core/clock.h"
#include "bix/core/settings_table.h"
#include "bix/web/board_cache.h"
#include "bix/web/http_server.h"
#include "bix/web/live_file.h"
#include "bix/web/site.h"
#include "bix/web/web_settings.h"

int main(int argc, char** argv) {
  using namespace bix;
  if (argc > 1) {
    std::cerr << "Usage of " << argv[0] << ":\n  (no options)\n"
              << "Serves ./bix.db read-only; settings: environment variables BIX_WEB_LISTEN, "
                 "BIX_NICK, BIX_SERVER_ADDRESS, BIX_PERMITTED_CHANNELS, BIX_WEB_JOIN_TEXT, see "
                 "man bixbot-web\n";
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
  web::LiveFile file("bix.db", settings->BotNick, std::cerr);
  if (auto opened = file.OpenNow(); !opened) {
    std::cerr << "bixbot-web: " << opened.error() << "\n";
    return 1;
  }
  // Room for every connection the server keeps and the ones it takes in to
  // replace slow ones.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  SystemClock clock;
  web::Site site(file, {settings->BotNick, web::JoinLine(*settings)}, clock);
  web::BoardCache boards(site, [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });

  // The signals wait for sigwait below; the server's threads, started after
  // this, inherit the mask and never see them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = web::HttpServer::Start(
      settings->Listen,
      {[&](const web::Request& r) { return boards.AtOnce(r); },
       [&](const web::Request& r) { return boards.Slow(r); }, [&] { boards.Idle(); },
       [&](const web::Request& r) { return boards.Waiting(r); }});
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
