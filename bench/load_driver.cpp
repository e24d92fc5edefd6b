// bix_load: the end-to-end load benchmark. This program is the IRC server:
// inside a network namespace of its own it listens with TLS on
// 127.0.0.1:6697 (a test CA made for the run), starts the real bixbot in a
// work directory holding a copy of the N-player file, waits for its CAP LS,
// NICK and USER lines, and then plays the fixed command mix of workload.h:
//
//   closed loop  each command is sent when the previous one has been
//                answered: the latency of one command, end to end;
//   pipelined    `window` commands in flight at any time: the throughput.
//
// Every command must be answered by exactly one line that fits it (a
// missing, extra or foreign reply stops the run with an error; a reply that
// does not come within the timeout too). At the end it reads the bot's peak
// resident memory (VmHWM) from /proc, closes the connection and checks that
// the bot exits with status 0.
//
// Prints one line of results, "load key=value ...", for scripts/bench.sh.
//
//   bix_load --bot build-bench/bixbot --db players-10000.db --players 10000
//            --closed 600 --pipelined 1400 --window 32 --work /tmp/run
#include <fcntl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bix/store/online_backup.h"
#include "support/tls_test_server.h"
#include "workload.h"

extern char** environ;

namespace bix::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string bot, db, work;
  std::string bot_out;  // the bot's standard output; default <work>/bot-N/bot.out
  int64_t players = 0;
  size_t closed = 500, pipelined = 1500, window = 32;
  int timeout_ms = 30000;
  int starts = 5;
  // Trust the system's roots besides the test CA, as a bot started with the
  // OpenSSL defaults does (they are all parsed at start-up).
  bool system_roots = false;
  std::string journal;  // BIX_JOURNAL_MODE for the bot; empty: its default
  // --backup: instead of the mix, a steady load of "#send" at `rate` a
  // second, `seconds` long without a backup and then while this
  // bixbot-backup copies the file.
  std::string backup;
  int rate = 20;
  int seconds = 20;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bix_load: %s\n", why.c_str());
  std::exit(1);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--system-roots") {
      a.system_roots = true;
      continue;
    }
    if (i + 1 >= argc) Die("missing value after " + k);
    const std::string v = argv[++i];
    if (k == "--bot") {
      a.bot = v;
    } else if (k == "--db") {
      a.db = v;
    } else if (k == "--work") {
      a.work = v;
    } else if (k == "--players") {
      a.players = std::stoll(v);
    } else if (k == "--closed") {
      a.closed = std::stoul(v);
    } else if (k == "--pipelined") {
      a.pipelined = std::stoul(v);
    } else if (k == "--window") {
      a.window = std::stoul(v);
    } else if (k == "--bot-out") {
      a.bot_out = v;
    } else if (k == "--starts") {
      a.starts = std::stoi(v);
    } else if (k == "--timeout-ms") {
      a.timeout_ms = std::stoi(v);
    } else if (k == "--journal") {
      a.journal = v;
    } else if (k == "--backup") {
      a.backup = v;
    } else if (k == "--rate") {
      a.rate = std::stoi(v);
    } else if (k == "--seconds") {
      a.seconds = std::stoi(v);
    } else {
      Die("unknown option " + k);
    }
  }
  if (a.bot.empty() || a.db.empty() || a.work.empty() || a.players <= 0 || a.window == 0) {
    Die("usage: bix_load --bot PATH --db FILE --players N --work DIR [--closed C] "
        "[--pipelined P] [--window W] [--starts S] [--bot-out FILE] [--system-roots] "
        "[--timeout-ms T] [--journal delete|wal] [--backup PATH [--rate R] [--seconds S]]");
  }
  return a;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The bot process: started in `dir` with its output in bot.out / bot.err,
// SSL_CERT_FILE pointing at the test CA and pacing off. Inherited BIX_*
// settings are dropped, so the bot measured is this build's (a caller's
// BIX_AUTOJOIN or BIX_NICK would change the conversation).
pid_t StartBot(const Args& a, const std::string& dir, const std::string& ca_file) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (key != "PASS" && key != "SSL_CERT_FILE" && key != "SSL_CERT_DIR" &&
        !key.starts_with("BIX_")) {
      env.push_back(kv);
    }
  }
  env.push_back("SSL_CERT_FILE=" + ca_file);
  env.push_back("BIX_SEND_INTERVAL_MS=0");  // the bot's own speed, not the pacing's
  env.push_back("BIX_FLOOD_BURST=0");       // nor the command budget's
  if (!a.journal.empty()) env.push_back("BIX_JOURNAL_MODE=" + a.journal);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string path = fs::absolute(a.bot);
  char* argv[] = {path.data(), nullptr};

  const std::string out = a.bot_out.empty() ? dir + "/bot.out" : a.bot_out;
  const std::string err = dir + "/bot.err";
  const pid_t pid = fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (o < 0 || e < 0 || n < 0 || ::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    ::execve(argv[0], argv, cenv.data());
    _exit(127);
  }
  return pid;
}

// The "Vm...:" and "Rss...:" lines of /proc/<pid>/status, in kB.
std::map<std::string, long> ProcStatus(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !line.ends_with(" kB")) continue;
    out[line.substr(0, colon)] = std::strtol(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

// The time the process has run on a CPU, from /proc/<pid>/schedstat (ns).
double CpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  if (!(f >> ns)) Die("cannot read the schedstat of the bot");
  return ns / 1e6;
}

double TvMs(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1000 + static_cast<double>(tv.tv_usec) / 1000;
}

long Get(const std::map<std::string, long>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second;
}

class Run {
 public:
  Run(const Args& a, testing::TlsTestServer& server) : a_(a), server_(server) {}

  void Send(const std::string& line) {
    if (!server_.SendLine(line)) Die("sending \"" + line + "\": " + server_.error());
  }

  // The next line from the bot, which must be the reply to `c`.
  void ExpectReply(const Command& c) {
    std::optional<std::string> line = server_.ReadLine();
    if (!line) {
      Die("no reply to \"" + c.Line() + "\" within " + std::to_string(a_.timeout_ms) +
          " ms: " + server_.error());
    }
    const std::string head = "PRIVMSG " + std::string(kChannel) + " ";
    if (!line->starts_with(head)) Die("unexpected line \"" + *line + "\" for \"" + c.text + "\"");
    std::string_view text = std::string_view(*line).substr(head.size());
    if (text.starts_with(":")) text.remove_prefix(1);
    if (!ReplyFits(c.kind, text)) {
      Die("reply \"" + std::string(text) + "\" does not answer \"" + c.text + "\"");
    }
    ++answered_[static_cast<int>(c.kind)];
  }

  // Closed loop: the latency of every command, in microseconds.
  std::vector<double> Closed(const std::vector<Command>& cmds) {
    std::vector<double> us;
    us.reserve(cmds.size());
    for (const Command& c : cmds) {
      const auto t0 = Clock::now();
      Send(c.Line());
      ExpectReply(c);
      us.push_back(Us(Clock::now() - t0));
    }
    return us;
  }

  // Pipelined: `window` commands in flight; the elapsed time of them all.
  Clock::duration Pipelined(const std::vector<Command>& cmds) {
    const auto t0 = Clock::now();
    size_t sent = 0;
    std::string batch;
    while (sent < cmds.size() && sent < a_.window) {
      batch += cmds[sent++].Line();
      batch += "\r\n";
    }
    if (!server_.SendRaw(batch)) Die("sending: " + server_.error());
    for (size_t got = 0; got < cmds.size(); ++got) {
      ExpectReply(cmds[got]);
      if (sent < cmds.size()) Send(cmds[sent++].Line());
    }
    return Clock::now() - t0;
  }

  const std::array<size_t, kKinds>& answered() const { return answered_; }

 private:
  const Args& a_;
  testing::TlsTestServer& server_;
  std::array<size_t, kKinds> answered_{};
};

// Every player's coins in the file at `path`, by player number (row id - 1).
std::vector<int64_t> CoinsByPlayer(const std::string& path, int64_t players) {
  std::vector<int64_t> coins(static_cast<size_t>(players) + 1, -1);
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT id, coins FROM players", -1, &st, nullptr) != SQLITE_OK) {
    Die("reading " + path + ": " + sqlite3_errmsg(db));
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int64_t n = sqlite3_column_int64(st, 0) - 1;
    if (n >= 1 && n <= players) coins[static_cast<size_t>(n)] = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return coins;
}

// The backup benchmark: a steady load of "#send <p> 1" (each one commit of two
// rows), 10 s unmeasured, `seconds` long without a backup, then while
// bixbot-backup copies the live file; the latencies of both phases, the backup's own line, and the
// proof that the copy is the file after some whole number of the sends.
void BackupUnderLoad(const Args& a, Run& run, const std::string& dir) {
  std::vector<Command> sends;
  for (Command& c : MakeWorkload(a.players, static_cast<size_t>(a.rate) * 600 * kKinds)) {
    if (c.kind == Kind::Send) sends.push_back(std::move(c));
  }
  const auto period = std::chrono::microseconds(1000000 / std::max(1, a.rate));
  size_t next = 0;
  auto slot = Clock::now();
  // Each command's latency counts from its slot, not from when it could be
  // sent: a command that waited behind a stalled one waited as long.
  auto one = [&]() -> double {
    if (next >= sends.size()) Die("the steady load ran out of commands");
    const auto due = slot;
    std::this_thread::sleep_until(due);
    slot += period;
    run.Send(sends[next].Line());
    run.ExpectReply(sends[next]);
    ++next;
    return Us(Clock::now() - due);
  };
  std::vector<double> without, during;
  // First the same load unmeasured, until the fresh copy's first commits and
  // checkpoints are behind it.
  for (const auto warm = Clock::now() + std::chrono::seconds(10); Clock::now() < warm;) one();
  const auto until = Clock::now() + std::chrono::seconds(a.seconds);
  while (Clock::now() < until) without.push_back(one());

  const std::string out = dir + "/backup.out";
  const size_t sent_before = next;
  const auto b0 = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
    ::setenv("BIX_BACKUP_DIR", "backups", 1);
    ::setenv("BIX_BACKUP_KEEP", "1", 1);
    std::string path = fs::absolute(a.backup);
    char* argv[] = {path.data(), nullptr};
    ::execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) during.push_back(one());
  const double backup_ms = Ms(Clock::now() - b0);
  const size_t sent_after = next;
  std::string line;
  std::getline(std::ifstream(out) >> std::ws, line);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("bixbot-backup failed: " + line);

  // The copy: checked again here, and compared with the file after each
  // number of sends: one must match every player's coins exactly.
  std::string copy;
  for (const auto& e : fs::directory_iterator(dir + "/backups")) copy = e.path().string();
  const std::string integrity = store::CheckIntegrity(copy);
  std::vector<int64_t> want = CoinsByPlayer(a.db, a.players);
  const std::vector<int64_t> got = CoinsByPlayer(copy, a.players);
  long boundary = -1;
  for (size_t k = 0; k <= sent_after && boundary < 0; ++k) {
    if (k > 0) {
      --want[static_cast<size_t>(sends[k - 1].sender)];
      ++want[static_cast<size_t>(sends[k - 1].target)];
    }
    if (k >= sent_before && want == got) boundary = static_cast<long>(k);
  }
  const Percentiles p0 = Summarize(without), p1 = Summarize(during);
  std::printf(
      "backup players=%lld journal=%s rate=%d without=%zu without_median_us=%.1f "
      "without_p99_us=%.1f without_max_us=%.1f during=%zu during_median_us=%.1f "
      "during_p99_us=%.1f during_max_us=%.1f p99_ratio=%.2f backup_ms=%.0f sends_before=%zu "
      "sends_after=%zu copy_at_send=%ld integrity=%s\n",
      static_cast<long long>(a.players), a.journal.empty() ? "delete" : a.journal.c_str(), a.rate,
      without.size(), p0.median, p0.p99, p0.max, during.size(), p1.median, p1.p99, p1.max,
      p1.p99 / p0.p99, backup_ms, sent_before, sent_after, boundary, integrity.c_str());
  std::printf("backup-line %s\n", line.c_str());
  if (integrity != "ok" || boundary < 0) Die("the copy is not the file at a command boundary");
}

int Main(int argc, char** argv) {
  const Args a = Parse(argc, argv);
  std::string err;
  if (!testing::EnterPrivateNetwork(err)) Die("private network: " + err);
  ::signal(SIGPIPE, SIG_IGN);

  testing::TlsTestServerOptions so;
  so.port = 6697;
  so.timeout_ms = a.timeout_ms;
  testing::TlsTestServer server(so);
  if (!server.ok()) Die("test server: " + server.error());

  const std::string dir = fs::absolute(a.work) / ("bot-" + std::to_string(a.players));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(a.db, dir + "/bix.db");
  WarmUp(dir + "/bix.db");

  std::string trust = server.ca_file();
  if (a.system_roots) {
    trust = dir + "/trusted.pem";
    std::ofstream out(trust);
    out << std::ifstream(X509_get_default_cert_file()).rdbuf()
        << std::ifstream(server.ca_file()).rdbuf();
    if (!out.flush()) Die("writing " + trust);
  }

  const std::vector<Command> all = MakeWorkload(a.players, a.closed + a.pipelined);
  const std::vector<Command> closed(all.begin(), all.begin() + static_cast<long>(a.closed));
  const std::vector<Command> piped(all.begin() + static_cast<long>(a.closed), all.end());

  // Start-up: from the fork to the first registration line, over and over on the same
  // (already migrated) file; the last start stays for the play.
  std::vector<double> startup_ms;
  std::vector<double>
      store_ms;  // from the handshake to that line: the store opened, the game built
  pid_t pid = -1;
  for (int n = 0; n < std::max(1, a.starts); ++n) {
    if (pid > 0) {
      server.Close();
      int st = 0;
      if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        Die("the bot did not exit with status 0 after start " + std::to_string(n));
      }
    }
    const auto start = Clock::now();
    pid = StartBot(a, dir, trust);
    if (!server.Accept()) Die("the bot did not connect: " + server.error());
    const auto connected = Clock::now();
    // The first registration line (CAP LS, with NICK and USER right after).
    const std::optional<std::string> first = server.ReadLine();
    startup_ms.push_back(Ms(Clock::now() - start));
    store_ms.push_back(Ms(Clock::now() - connected));
    if (first != "CAP LS 302") Die("first line \"" + first.value_or(server.error()) + "\"");
    if (server.ReadLine() != "NICK :vudo") Die("no NICK line: " + server.error());
    if (!server.ReadLine()) Die("no USER line: " + server.error());
  }
  // Memory before the first command: libraries, TLS, an opened store.
  const auto at_start = ProcStatus(pid);
  Run run(a, server);
  run.Send(":irc.bench 001 vudo :Welcome to the bench");
  if (!a.backup.empty()) {
    BackupUnderLoad(a, run, dir);
    server.Close();
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      Die("the bot did not exit with status 0");
    }
    return 0;
  }

  const std::vector<double> lat = run.Closed(closed);
  double closed_ms = 0;
  for (double us : lat) closed_ms += us / 1000;
  const double cpu_before = CpuMs(pid);
  const Clock::duration piped_time = run.Pipelined(piped);
  const double piped_cpu_ms = CpuMs(pid) - cpu_before;

  // Nothing may follow: the next line after a last "#ping" is its ",beef".
  run.Send(":" + PlayerNick(1) + "!u@" + PlayerHost(1) + " PRIVMSG #bix :#ping");
  const std::optional<std::string> beef = server.ReadLine();
  if (beef != "PRIVMSG #bix ,beef") Die("after the mix: \"" + beef.value_or(server.error()) + "\"");

  const auto status = ProcStatus(pid);
  // Where the memory is, mapping by mapping, for a look afterwards.
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream(dir + "/bot.smaps") << in.rdbuf();
  }
  server.Close();
  int wstatus = 0;
  rusage ru{};
  if (wait4(pid, &wstatus, 0, &ru) != pid) Die("wait4 failed");
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) Die("the bot did not exit with status 0");

  const Percentiles p = Summarize(lat);
  const double piped_cps = static_cast<double>(piped.size()) / (Ms(piped_time) / 1000);
  std::printf(
      "load players=%lld journal=%s startup_ms=%.2f startup_min_ms=%.2f startup_after_tls_ms=%.2f "
      "closed=%zu "
      "closed_cps=%.1f "
      "lat_median_us=%.1f "
      "lat_p95_us=%.1f lat_p99_us=%.1f lat_max_us=%.1f pipelined=%zu window=%zu "
      "pipelined_cps=%.1f pipelined_cpu_us=%.1f vmhwm_start_kb=%ld rss_anon_start_kb=%ld "
      "vmhwm_kb=%ld vmrss_kb=%ld "
      "rss_anon_kb=%ld rss_file_kb=%ld maxrss_kb=%ld cpu_user_ms=%.0f cpu_sys_ms=%.0f",
      static_cast<long long>(a.players), a.journal.empty() ? "delete" : a.journal.c_str(),
      Summarize(startup_ms).median, *std::min_element(startup_ms.begin(), startup_ms.end()),
      Summarize(store_ms).median, closed.size(),
      static_cast<double>(closed.size()) / (closed_ms / 1000), p.median, p.p95, p.p99, p.max,
      piped.size(), a.window, piped_cps, piped_cpu_ms * 1000 / static_cast<double>(piped.size()),
      Get(at_start, "VmHWM"), Get(at_start, "RssAnon"), Get(status, "VmHWM"), Get(status, "VmRSS"),
      Get(status, "RssAnon"), Get(status, "RssFile"), ru.ru_maxrss, TvMs(ru.ru_utime),
      TvMs(ru.ru_stime));
  for (int k = 0; k < kKinds; ++k) {
    std::printf(" %s=%zu", std::string(KindName(static_cast<Kind>(k))).c_str(),
                run.answered()[static_cast<size_t>(k)]);
  }
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace bix::bench

int main(int argc, char** argv) { return bix::bench::Main(argc, argv); }
