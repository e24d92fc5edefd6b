// bix_web_load: the web page beside the bot. In a network namespace of its
// own this program is the IRC server (the TLS test server, as in bix_load),
// starts the real bixbot on a copy of the N-player file and the real
// bixbot-web on the same file, and measures:
//
//   site         the work of GET / in process (bixbot-web's Site: the read
//                transaction, the queries, the page), one after another;
//   page         GET / over HTTP, one request after another on one client
//                (the boards are kept a second, so this is mostly HTTP);
//   bot, quiet   "#ping" and "#send p… 1" (a command that writes two rows
//                and commits), in turn, closed loop: each sent when the
//                previous one is answered;
//   bot, loaded  the same while `clients` HTTP clients fetch GET / as fast
//                as the server answers them (the page loaded at full speed),
//                with the pages per second they got.
//
// Prints "webload key=value ...", for scripts/bench.sh.
//
//   bix_web_load --bot build-bench/bixbot --web build-bench/bixbot-web
//                --db players-1000000.db --players 1000000 --work /tmp/run
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bix/core/clock.h"
#include "bix/store/read_only.h"
#include "bix/web/live_file.h"
#include "bix/web/site.h"
#include "support/tls_test_server.h"
#include "workload.h"

extern char** environ;

namespace bix::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kWebPort = 18080;

struct Args {
  std::string bot, web, db, work;
  int64_t players = 0;
  size_t count = 1000;
  size_t pages = 1000;
  int clients = 4;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bix_web_load: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(1);
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

pid_t Start(const std::string& program, const std::string& dir,
            const std::vector<std::string>& extra_env, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (key != "PASS" && key != "SSL_CERT_FILE" && key != "SSL_CERT_DIR" &&
        !key.starts_with("BIX_")) {
      env.push_back(kv);
    }
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string path = fs::absolute(program);
  char* argv[] = {path.data(), nullptr};
  const pid_t pid = fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int o = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    ::execve(argv[0], argv, cenv.data());
    _exit(127);
  }
  return pid;
}

// One HTTP client on loopback, keeping its connection while the server does.
class PageClient {
 public:
  ~PageClient() { Close(); }
  // GET / whole; false when the server could not be reached.
  bool Get() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Connect()) return false;
      static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
      if (::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(kRequest.size()) &&
          ReadResponse()) {
        return true;
      }
      Close();
    }
    return false;
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kWebPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  // The status line and header fields, then Content-Length bytes of body.
  bool ReadResponse() {
    size_t head_end = std::string::npos;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return false;
    }
    if (!buf_.starts_with("HTTP/1.1 200")) Die("GET / answered " + buf_.substr(0, 40));
    const size_t cl = buf_.find("Content-Length: ");
    if (cl == std::string::npos || cl > head_end) Die("GET / without Content-Length");
    const size_t length = std::strtoull(buf_.c_str() + cl + 16, nullptr, 10);
    const bool closes = buf_.find("Connection: close") < head_end;
    while (buf_.size() < head_end + 4 + length) {
      if (!More()) return false;
    }
    buf_.erase(0, head_end + 4 + length);
    if (closes) Close();
    return true;
  }
  bool More() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

struct BotLatency {
  std::vector<double> ping, send;
};

// `count` of each, in turn: "#ping" from one player, "#send" from the next.
BotLatency PlayBot(testing::TlsTestServer& server, const Args& a, int64_t first) {
  BotLatency out;
  for (size_t i = 0; i < a.count; ++i) {
    const int64_t who = 1 + (first + static_cast<int64_t>(2 * i)) % a.players;
    const int64_t to = 1 + who % a.players;
    const std::string prefix = ":" + PlayerNick(who) + "!u@" + PlayerHost(who) + " PRIVMSG #bix :";
    for (int k = 0; k < 2; ++k) {
      const std::string line = prefix + (k == 0 ? "#ping" : "#send " + PlayerNick(to) + " 1");
      const auto t0 = Clock::now();
      if (!server.SendLine(line)) Die("sending: " + server.error());
      const std::optional<std::string> reply = server.ReadLine();
      const double us = Us(Clock::now() - t0);
      if (!reply || !reply->starts_with("PRIVMSG #bix ")) {
        Die("no reply to \"" + line + "\": " + reply.value_or(server.error()));
      }
      if (k == 0 && *reply != "PRIVMSG #bix ,beef") Die("ping answered " + *reply);
      if (k == 1 && !ReplyFits(Kind::Send, std::string_view(*reply).substr(13))) {
        Die("send answered " + *reply);
      }
      (k == 0 ? out.ping : out.send).push_back(us);
    }
  }
  return out;
}

void Report(const char* phase, const BotLatency& b) {
  std::printf(" %s_ping_p50_us=%.1f %s_ping_p99_us=%.1f %s_send_p50_us=%.1f %s_send_p99_us=%.1f",
              phase, Pct(b.ping, 0.5), phase, Pct(b.ping, 0.99), phase, Pct(b.send, 0.5), phase,
              Pct(b.send, 0.99));
}

int Main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--bot") {
      a.bot = v;
    } else if (k == "--web") {
      a.web = v;
    } else if (k == "--db") {
      a.db = v;
    } else if (k == "--work") {
      a.work = v;
    } else if (k == "--players") {
      a.players = std::atoll(v.c_str());
    } else if (k == "--count") {
      a.count = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--pages") {
      a.pages = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--clients") {
      a.clients = std::atoi(v.c_str());
    } else {
      Die("unknown option " + k);
    }
  }
  if (a.bot.empty() || a.web.empty() || a.db.empty() || a.work.empty() || a.players < 2) {
    Die("usage: bix_web_load --bot PATH --web PATH --db FILE --players N --work DIR "
        "[--count C] [--pages P] [--clients K]");
  }
  std::string err;
  if (!testing::EnterPrivateNetwork(err)) Die("private network: " + err);
  signal(SIGPIPE, SIG_IGN);

  testing::TlsTestServerOptions so;
  so.port = 6697;
  so.timeout_ms = 30000;
  testing::TlsTestServer server(so);
  if (!server.ok()) Die("test server: " + server.error());
  const std::string dir = fs::absolute(a.work) / ("web-" + std::to_string(a.players));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(a.db, dir + "/bix.db");
  WarmUp(dir + "/bix.db");

  // The page's own work, on the file the bot is about to use.
  std::vector<double> site_us;
  {
    web::LiveFile file(dir + "/bix.db", "vudo", std::cerr);
    if (auto opened = file.OpenNow(); !opened) Die(opened.error());
    SystemClock clock;
    web::Site site(file, {"vudo", ""}, clock);
    for (size_t i = 0; i < a.pages; ++i) {
      const auto t0 = Clock::now();
      if (site.Get("/").Status != 200) Die("the site did not answer 200");
      site_us.push_back(Us(Clock::now() - t0));
    }
  }

  // Unpaced and without a command budget, as bix_load runs it: the figures
  // are the bot's own, not the pacing's or the budget's (at 100 players each
  // sender comes round again within milliseconds).
  const pid_t bot =
      Start(a.bot, dir,
            {"SSL_CERT_FILE=" + server.ca_file(), "BIX_SEND_INTERVAL_MS=0", "BIX_FLOOD_BURST=0"},
            dir + "/bot.out");
  if (!server.Accept()) Die("the bot did not connect: " + server.error());
  // The registration: CAP LS, then NICK and USER right after it.
  if (const std::optional<std::string> first = server.ReadLine(); first != "CAP LS 302") {
    Die("first line \"" + first.value_or(server.error()) + "\"");
  }
  if (server.ReadLine() != "NICK :vudo") Die("no NICK line: " + server.error());
  if (!server.ReadLine()) Die("no USER line: " + server.error());
  server.SendLine(":irc.bench 001 vudo :Welcome to the bench");
  const pid_t web =
      Start(a.web, dir, {"BIX_WEB_LISTEN=127.0.0.1:" + std::to_string(kWebPort)}, dir + "/web.out");

  // The page alone, one request after another.
  PageClient one;
  for (int tries = 0; !one.Get(); ++tries) {
    if (tries > 200) Die("bixbot-web does not answer; see " + dir + "/web.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> page;
  for (size_t i = 0; i < a.pages; ++i) {
    const auto t0 = Clock::now();
    if (!one.Get()) Die("GET / failed");
    page.push_back(Us(Clock::now() - t0));
  }

  // The bot, quiet, then with the page loaded; then quiet again, so a drift
  // of the machine shows.
  const BotLatency quiet = PlayBot(server, a, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> served{0};
  std::vector<std::thread> loaders;
  for (int c = 0; c < a.clients; ++c) {
    loaders.emplace_back([&] {
      PageClient client;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!client.Get()) Die("GET / failed under load");
        served.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t served_before = served.load();
  const auto load_start = Clock::now();
  const BotLatency loaded = PlayBot(server, a, 1);
  const double load_s = Us(Clock::now() - load_start) / 1e6;
  const uint64_t pages_loaded = served.load() - served_before;
  stop = true;
  for (auto& t : loaders) t.join();
  const BotLatency quiet_again = PlayBot(server, a, 2);

  kill(web, SIGTERM);
  server.Close();
  int st = 0;
  waitpid(web, &st, 0);
  waitpid(bot, &st, 0);

  std::printf(
      "webload players=%lld site_p50_us=%.1f site_p99_us=%.1f page_p50_us=%.1f "
      "page_p99_us=%.1f clients=%d loaded_pages_per_s=%.0f",
      static_cast<long long>(a.players), Pct(site_us, 0.5), Pct(site_us, 0.99), Pct(page, 0.5),
      Pct(page, 0.99), a.clients, static_cast<double>(pages_loaded) / load_s);
  Report("quiet", quiet);
  Report("loaded", loaded);
  Report("quiet_again", quiet_again);
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace bix::bench

int main(int argc, char** argv) { return bix::bench::Main(argc, argv); }
