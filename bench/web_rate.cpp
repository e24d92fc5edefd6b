// bix_web_rate: the rate of bixbot-web's pages beside a static server
// serving the same bytes, with keep-alive and with a connection per
// request.
//
//   bix_web_rate --web build/bixbot-web --nginx /usr/sbin/nginx --db FILE --work DIR
//                [--clients 4] [--seconds 3] [--rounds 3]
//
// In a private network namespace (loopback only), on a copy of FILE: starts
// bixbot-web, takes its GET / answer, lays that body out as a static file
// for nginx (one worker, the page's own headers, no access log), then for
// each server and each way of connecting runs `clients` closed-loop clients
// for `seconds` and counts the whole answers. One line per round:
//   round 1: web_keepalive=... nginx_keepalive=... web_close=... nginx_close=...
// (pages a second), and the medians at the end.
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_test_server.h"

// Starts both servers as child processes, waits until each answers, checks that they send the same
// body, and then times each with the same client code, so the rates differ by server and not by
// client. Start and Stop own the children; WaitFor uses the same Client that Rate runs in its
// threads. All paths go under one work directory that is emptied first. Failures the program
// detects itself end in Die, and a figure is printed only after all its clients got whole answers.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Uses _exit, so it can be called from a client thread while others still run: no destructors or
// exit handlers run. That also skips stdio's own flush, hence the explicit one for stderr.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bix_web_rate: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Forks and execs argv[0], which must be a path since execve does not search PATH, with dir as its
// working directory and its output in log. A failed exec is not reported here; it shows up later
// as WaitFor running out of tries.
pid_t Start(const std::vector<std::string>& argv, const std::string& dir,
            const std::vector<std::string>& extra_env, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // BIX_ settings of the calling shell are dropped, so the server sees only those in extra_env.
    if (!std::string_view(*e).starts_with("BIX_")) env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // These arrays point into the strings of env and args, so neither vector may change once they
  // are filled. Everything is built before the fork, leaving the child only system calls to make.
  std::vector<char*> cenv, cargv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Both files are opened before the chdir. O_CLOEXEC closes these two descriptors at exec,
    // while the copies made by dup2 do not carry the flag and stay open as 0, 1 and 2.
    const int o = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

// Waits without a time limit, so the server has fully exited, and is reaped, on return.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// One client: GET / and the whole answer, on a kept connection or on a new
// one each time.
class Client {
 public:
  Client(int port, bool keep) : port_(port), keep_(keep) {}
  ~Client() { Close(); }
  // The body; empty on failure. A kept connection the server has closed
  // is opened again once.
  std::string Get() {
    // Only a reused connection earns a second attempt, since the server may have closed it between
    // requests. A failure on a fresh connection is returned at once, and the second attempt always
    // starts on a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (fd_ < 0 && !Connect()) return {};
      const std::string_view request =
          keep_ ? "GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
                : "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
      std::string body;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the program. A partial send counts as a failure too.
      if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        body = Read();
      }
      // After a failure the stream may stand in the middle of an answer, so the connection cannot
      // be kept; Close also drops the buffered bytes.
      if (!keep_ || body.empty()) Close();
      if (!body.empty() || !reused) return body;
    }
    return {};
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
    // acknowledged.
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
  bool More() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Reads one answer framed by Content-Length. An answer without that field, with a status other
  // than 200, or cut short gives an empty string, which Get treats as failure.
  std::string Read() {
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return {};
    }
    if (!buf_.starts_with("HTTP/1.1 200")) return {};
    std::string head = buf_.substr(0, head_end);
    // Field names are case-insensitive in HTTP and the two servers may spell them differently, so
    // the search runs on a lower-cased copy.
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    const size_t at = head.find("content-length:");
    if (at == std::string::npos) return {};
    // 15 is the length of "content-length:"; stoul skips the space after it. With a 200-byte head
    // and "content-length: 5000", the loop below reads until 5,204 bytes are buffered, 4 of them
    // the blank line's.
    const size_t length = std::stoul(head.substr(at + 15));
    while (buf_.size() < head_end + 4 + length) {
      if (!More()) return {};
    }
    std::string body = buf_.substr(head_end + 4, length);
    // Removes just this answer, so the next one on a kept connection starts at the front of the
    // buffer.
    buf_.erase(0, head_end + 4 + length);
    return body;
  }
  int port_;
  bool keep_;
  int fd_ = -1;
  std::string buf_;
};

// Pages per second over all clients. Each request in flight when stop is set is finished and
// counted, and the time is read after the joins, so it covers those too: 60,000 pages in 3.0 s
// give 20,000.
double Rate(int port, bool keep, int clients, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> served{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Client client(port, keep);
      // Counted locally and added once at the end, so the threads do not contend for a shared
      // counter on every page.
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (client.Get().empty()) Die("a GET / failed");
        ++n;
      }
      served.fetch_add(n);
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(served.load()) /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

// Binds with port 0, left by the zeroed address, so the kernel picks a port, then reads it back.
// The socket is closed again so that the server can bind the port itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Up to 250 tries 20 ms apart, so about 5 s when connections are refused at once.
void WaitFor(int port, const std::string& what) {
  for (int tries = 0; tries < 250; ++tries) {
    Client c(port, false);
    if (!c.Get().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Die(what + " does not answer");
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a = {
      {"--clients", "4"}, {"--seconds", "3"}, {"--rounds", "3"}, {"--nginx", "/usr/sbin/nginx"}};
  // Options come in pairs and override the defaults above; a repeated one takes its last value.
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  for (const char* need : {"--web", "--db", "--work"}) {
    if (!a.count(need))
      Die(std::string("usage: ") + argv[0] +
          " --web BIN --db FILE --work DIR [--nginx BIN] [--clients N] "
          "[--seconds S] [--rounds R]");
  }
  std::string err;
  // Must come before the ports are picked and the servers started, as child processes inherit the
  // network namespace.
  if (!bix::testing::EnterPrivateNetwork(err)) Die(err);
  const int clients = std::stoi(a["--clients"]), rounds = std::stoi(a["--rounds"]);
  const double seconds = std::stod(a["--seconds"]);
  // Absolute, because the children change directory and the nginx configuration repeats this path.
  const std::string dir = fs::absolute(a["--work"]) / "web-rate";
  fs::remove_all(dir);
  fs::create_directories(dir + "/static");
  fs::copy_file(a["--db"], dir + "/bix.db");

  const int web_port = FreePort(), nginx_port = FreePort();
  const pid_t web =
      Start({fs::absolute(a["--web"])}, dir,
            {"BIX_WEB_LISTEN=127.0.0.1:" + std::to_string(web_port)}, dir + "/web.out");
  WaitFor(web_port, "bixbot-web");
  const std::string page = Client(web_port, false).Get();
  // The temporary stream is destroyed at the end of the statement, so the file is complete on disk
  // before nginx starts; the same holds for the configuration below.
  std::ofstream(dir + "/static/index.html", std::ios::binary) << page;
  // "daemon off" keeps nginx's master as the process Start returned, the one Stop signals. The
  // large keepalive_requests stops nginx from closing kept connections during a run, and the temp
  // paths keep its scratch files in the work directory.
  std::ofstream(dir + "/nginx.conf")
      << "worker_processes 1;\ndaemon off;\nerror_log " << dir << "/nginx.err;\npid " << dir
      << "/nginx.pid;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
      << "  keepalive_requests 100000000;\n  client_body_temp_path " << dir << ";\n"
      << "  proxy_temp_path " << dir << ";\n  fastcgi_temp_path " << dir << ";\n"
      << "  uwsgi_temp_path " << dir << ";\n  scgi_temp_path " << dir << ";\n"
      << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    root " << dir
      << "/static;\n    etag off;\n    location = / {\n"
      << "      default_type \"text/html; charset=utf-8\";\n"
      << "      add_header Content-Security-Policy \"default-src 'none'\";\n"
      << "      add_header X-Content-Type-Options nosniff;\n"
      << "      add_header Referrer-Policy no-referrer;\n"
      << "      add_header X-Frame-Options DENY;\n"
      << "      add_header Cache-Control no-cache;\n"
      << "      try_files /index.html =404;\n    }\n  }\n}\n";
  const pid_t nginx =
      Start({a["--nginx"], "-c", dir + "/nginx.conf", "-p", dir}, dir, {}, dir + "/nginx.out");
  WaitFor(nginx_port, "nginx");
  if (Client(nginx_port, false).Get() != page) Die("nginx serves other bytes");

  std::printf("page: %zu bytes; %d clients, %.1f s each\n", page.size(), clients, seconds);
  std::map<std::string, std::vector<double>> all;
  for (int r = 1; r <= rounds; ++r) {
    std::printf("round %d:", r);
    for (bool keep : {true, false}) {
      for (const auto& [name, port] :
           {std::pair{"web", web_port}, std::pair{"nginx", nginx_port}}) {
        // These keys must match the four names looked up for the medians below.
        const std::string key = std::string(name) + (keep ? "_keepalive" : "_close");
        const double rate = Rate(port, keep, clients, seconds);
        all[key].push_back(rate);
        std::printf(" %s=%.0f", key.c_str(), rate);
        // The line has no newline yet, so the flush is what shows each figure as soon as it is
        // measured.
        std::fflush(stdout);
      }
    }
    std::printf("\n");
  }
  // Sorts its own copy. Three rounds give v[1], the middle one; four give v[2], the upper of the
  // middle two.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double wk = median(all["web_keepalive"]), nk = median(all["nginx_keepalive"]),
               wc = median(all["web_close"]), nc = median(all["nginx_close"]);
  // The ratios are web over nginx: 12,000 against 16,000 prints 0.75 x.
  std::printf(
      "median: keep-alive web %.0f nginx %.0f (%.2f x); per connection web %.0f nginx %.0f "
      "(%.2f x)\n",
      wk, nk, wk / nk, wc, nc, wc / nc);
  Stop(nginx);
  Stop(web);
  return 0;
}
